// Clone failures as error values.

#include "tasks/native_util.h"

namespace {

// The error value for a failed clone into `heap`: the loader's own error when a function
// reference could not be loaded, else the message of the code.
Value clone_failure(Heap* heap, int code, Value loader_error) {
    if (code == FUNCREF_LOAD_ERROR && loader_error.is_ref) {
        // Loaders report plain strings or finished error values.
        return is_string(heap, loader_error) ? create_error(heap, loader_error) : loader_error;
    }
    Value error = NONE_VALUE;
    error_from_code(heap, &error, code);
    return error;
}

}  // namespace

int clone_in(Heap* destination, Heap* source, Value value, Value* out, LoadScriptCallback loader,
             void* loader_data, Value* error) {
    Value loader_error = NONE_VALUE;
    int code = clone_between(destination, source, value, out, loader, loader_data, &loader_error);
    if (code) *error = clone_failure(destination, code, loader_error);
    return code;
}
