// Shared libraries and calls into them: open, look up a symbol, and call a function through
// libffi with the argument and result conversions of its signature.

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "native/native_handles.h"
#include "native/native_library.h"
#include "native/signature.h"

namespace {

// A string argument as UTF-8, or false (with the error set) for anything else.
bool text_argument(Heap* heap, Value* error, Value argument, std::string* out) {
    // get_string hands over a malloc'd buffer, which is copied into `out` and freed here, so
    // callers own nothing extra. The range 0 to -1 asks for the whole string.
    char* text = nullptr;
    int32_t length = 0;
    if (int code = get_string(heap, argument, 0, -1, &text, &length)) {
        error_from_code(heap, error, code);
        return false;
    }
    // The length is passed explicitly, so the copy does not depend on a terminating zero in the
    // buffer.
    out->assign(text, size_t(length));
    std::free(text);
    return true;
}

// The integer 0 stands for the running program itself, which dlopen opens when given a null name;
// any other argument must be a string. RTLD_NOW resolves all symbols at once, so a library with
// unresolved ones fails here and not at its first call. A failed dlopen sets no error: the script
// gets NONE_VALUE and has to test for it.
Value native_open_library(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::string name;
    bool own_program = !params[0].is_ref && params[0].value == 0;
    if (!own_program && !text_argument(heap, error, params[0], &name)) return NONE_VALUE;
    void* library = dlopen(own_program ? nullptr : name.c_str(), RTLD_NOW);
    return library ? create_pointer_handle(heap, library) : NONE_VALUE;
}

// After dlclose the library may be unmapped, so symbols looked up in it must not be called any
// more. A handle with a null address is accepted and does nothing.
Value native_close_library(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress library;
    if (!read_pointer_argument(heap, error, params[0], &library)) return NONE_VALUE;
    if (library.address) dlclose(library.address);
    return NONE_VALUE;
}

// A null library address searches the global scope through RTLD_DEFAULT. A missing symbol raises
// no error here: dlsym's null goes on to create_pointer_handle, and call_native refuses null
// targets.
Value native_get_symbol(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress library;
    if (!read_pointer_argument(heap, error, params[0], &library)) return NONE_VALUE;
    std::string name;
    if (!text_argument(heap, error, params[1], &name)) return NONE_VALUE;
    void* symbol = dlsym(library.address ? library.address : RTLD_DEFAULT, name.c_str());
    return create_pointer_handle(heap, symbol);
}

// Calls `function` with the script arguments converted by the signature.
Value call_native(Heap* heap, Value* error, Value function, Value signature_text,
                  const Value* arguments, int32_t count) {
    // Everything that can be wrong with the target, signature and arguments is tested before
    // ffi_call, which itself checks none of it.
    NativeAddress target;
    if (!read_pointer_argument(heap, error, function, &target)) return NONE_VALUE;
    if (!target.address) return native_fail(heap, error, "invalid pointer handle");
    std::string text;
    if (!text_argument(heap, error, signature_text, &text)) return NONE_VALUE;
    Signature signature;
    const char* message = nullptr;
    if (!parse_signature(text, &signature, &message)) return native_fail(heap, error, message);
    // The count is in script values, not native parameters: a signature with one 'd' and one
    // single-value parameter needs 3 arguments.
    if (signature.script_arguments() != count) {
        return native_fail(heap, error, "argument count does not match the signature");
    }
    // Both vectors get their final size up front, because `pointers` keeps addresses of elements
    // of `values` and a reallocation would leave them dangling.
    std::vector<NativeValue> values(signature.parameters.size());
    std::vector<void*> pointers(signature.parameters.size());
    const Value* next = arguments;
    for (size_t k = 0; k < signature.parameters.size(); ++k) {
        char letter = signature.parameters[k];
        if (!read_native_argument(heap, error, letter, next, &values[k])) return NONE_VALUE;
        // The letters 'l', 'n' and 'd' are 64-bit values, which a script passes as two 32-bit
        // words, so they use up two arguments.
        next += letter == 'l' || letter == 'n' || letter == 'd' ? 2 : 1;
        pointers[k] = &values[k];
    }
    NativeValue result{};
    ffi_call(&signature.cif, reinterpret_cast<void (*)()>(target.address), &result,
             pointers.empty() ? nullptr : pointers.data());
    return native_result(heap, error, signature.result, result);
}

// `count` includes the function and the signature, so native_call#2 passes 0 arguments and
// native_call#18 passes 16.
Value native_call(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return call_native(heap, error, params[0], params[1], params + 2, count - 2);
}

// Takes the arguments from a script array, so their number is not limited by the arity of a
// native. The elements are copied into a contiguous vector, the form call_native reads; an empty
// array calls the function without arguments.
Value native_call_args(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t length = 0;
    if (int code = get_array_length(heap, params[2], &length)) return error_from_code(heap, error, code);
    // Having a length is not enough: the value must also pass as an array before its elements are
    // read.
    if (!is_array(heap, params[2])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    std::vector<Value> arguments(static_cast<size_t>(length));
    if (length > 0) {
        if (int code = get_array_range(heap, params[2], 0, length, arguments.data())) {
            return error_from_code(heap, error, code);
        }
    }
    return call_native(heap, error, params[0], params[1], arguments.data(), length);
}

const NativeEntry LIBRARY_NATIVES[] = {
    {"native_open_library#1", native_open_library},
    {"native_close_library#1", native_close_library},
    {"native_get_symbol#2", native_get_symbol},
};

}  // namespace

// One function serves all the native_call arities and tells them apart by its count. The first
// registration that fails ends the whole sequence with false.
bool register_call_natives(Heap* heap) {
    if (!register_natives(heap, LIBRARY_NATIVES)) return false;
    // native_call#2 to native_call#18: the function, its signature and up to 16 arguments.
    for (int arguments = 0; arguments <= 16; ++arguments) {
        std::string key = "native_call#" + std::to_string(arguments + 2);
        const NativeEntry call[] = {{key.c_str(), native_call}};
        if (!register_natives(heap, call)) return false;
    }
    const NativeEntry call_args[] = {{"native_call_args#3", native_call_args}};
    return register_natives(heap, call_args);
}
