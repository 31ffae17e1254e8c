// Callbacks: native entry points (libffi closures) that call a script function on the
// creating Heap's thread, with the data value first and the native arguments converted by
// the callback's signature.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "native/native_handles.h"
#include "native/native_library.h"
#include "native/signature.h"

namespace {

// The state behind one callback handle. libffi keeps the addresses of this record (as user data)
// and of the cif inside its signature, so a record must stay at one address from the preparation
// of its closure until release_callback.
struct CallbackRecord {
    Heap* heap = nullptr;
    Value function = NONE_VALUE;  // both referenced externally while the callback lives
    Value data = NONE_VALUE;
    Signature signature;
    // libffi may give the writable closure and its executable address different values:
    // ffi_closure_free takes this one, native callers use `code`.
    ffi_closure* closure = nullptr;
    void* code = nullptr;  // the entry point native code calls
};

// Native code cannot receive a script error: it is dumped and the result is 0.
void run_callback(ffi_cif*, void* result, void** arguments, void* user_data) {
    auto* record = static_cast<CallbackRecord*>(user_data);
    Heap* heap = record->heap;
    // The script function receives the data value first, then the converted native arguments in
    // signature order.
    std::vector<Value> values{record->data};
    for (size_t k = 0; k < record->signature.parameters.size(); ++k) {
        // One native argument may become two script values, as a 64-bit one needs two words;
        // `count` says how many slots were filled.
        Value converted[2];
        int32_t count = script_values_of(heap, record->signature.parameters[k], arguments[k], converted);
        values.insert(values.end(), converted, converted + count);
    }
    Value error = NONE_VALUE;
    Value value = call_function(heap, record->function, int32_t(values.size()), &error, values.data());
    // Only a reference in `error` counts as a failure. Any other content is kept and passed on to
    // store_callback_result next to the value, since a script result can consist of two words.
    if (error.is_ref) {
        dump_value(heap, error, true);
        value = NONE_VALUE;
        error = NONE_VALUE;
    }
    store_callback_result(heap, record->signature.result, value, error, result);
}

// Serves the freeing of the handle as well as every failure of the creation after `heap` is set,
// hence the test for a closure that was never allocated. Native code must not call the entry point
// afterwards.
void release_callback(CallbackRecord* record) {
    unref_value(record->heap, record->function);
    unref_value(record->heap, record->data);
    if (record->closure) ffi_closure_free(record->closure);
    delete record;
}

void* callback_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* record = static_cast<CallbackRecord*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_callback(record);
            return nullptr;
        // Two callbacks are equal only when they are the same record; the truth value travels as a
        // null or non-null pointer.
        case HANDLE_OP_COMPARE: return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_TO_STRING: {
            std::string text = "callback(" + std::to_string(reinterpret_cast<uintptr_t>(record->code)) + ")";
            char* copy = static_cast<char*>(std::malloc(text.size() + 1));
            if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
            return copy;
        }
        default: return nullptr;  // bound to its Heap: never copied
    }
}

// Builds the record in steps, each failure undoing what came before: parse the signature, prepare
// the closure, reference the function and the data, then wrap the record in a handle.
Value native_callback_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char* text = nullptr;
    int32_t length = 0;
    if (int code = get_string(heap, params[0], 0, -1, &text, &length)) return error_from_code(heap, error, code);
    std::string signature_text(text, size_t(length));
    std::free(text);
    auto* record = new (std::nothrow) CallbackRecord;
    if (!record) return error_from_code(heap, error, OUT_OF_MEMORY);
    const char* message = nullptr;
    // Nothing but the record exists yet, and its `heap` is still null, so it is deleted directly
    // and not through release_callback.
    if (!parse_signature(signature_text, &record->signature, &message)) {
        delete record;
        return native_fail(heap, error, message);
    }
    // Set before the first path that ends in release_callback, which needs the heap for its unref
    // calls.
    record->heap = heap;
    record->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &record->code));
    if (!record->closure ||
        ffi_prep_closure_loc(record->closure, &record->signature.cif, run_callback, record,
                             record->code) != FFI_OK) {
        release_callback(record);
        return native_fail(heap, error, "can't create callback block");
    }
    // Each field is filled only after its reference was taken, so a release after a failure never
    // gives back a reference that was not obtained.
    if (ref_value(heap, params[1]) != 0) {
        release_callback(record);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    record->function = params[1];
    if (ref_value(heap, params[2]) != 0) {
        release_callback(record);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    record->data = params[2];
    Value handle = create_value_handle(heap, callback_handle_type(), record, callback_callback);
    if (!handle.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return handle;
}

}  // namespace

// The record type is local to this file, so other code gets the entry point through this function.
// `record` must be the pointer stored in a callback handle.
void* callback_entry_point(void* record) { return static_cast<CallbackRecord*>(record)->code; }

bool register_callback_natives(Heap* heap) {
    const NativeEntry entries[] = {{"callback_create#3", native_callback_create}};
    return register_natives(heap, entries);
}
