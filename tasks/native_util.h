// Small helpers shared by the task library's natives: the two ways a native fails, and the
// copy of a value into another Heap with its failure turned into an error value.
#pragma once

#include <cstddef>

#include "runtime/oriel.h"

// Stores an error value with the message; returns null so a native can end with it.
inline Value fail_native(Heap* heap, Value* error, const char* message) {
    *error = create_error_string(heap, message);
    return NONE_VALUE;
}

// Stores the error value of a non-zero ErrorCode; returns null.
inline Value fail_native_code(Heap* heap, Value* error, int code) {
    return error_from_code(heap, error, code);
}

// Clones a value of `source` into `destination`, resolving function references with
// `loader`. On failure *error (a value of `destination`) gets the error value.
[[nodiscard]] int clone_in(Heap* destination, Heap* source, Value value, Value* out,
                           LoadScriptCallback loader, void* loader_data, Value* error);

struct NativeEntry {
    const char* key;
    NativeFunction function;
};

// Registers the natives in table order, all with the same data word; false when memory runs
// out.
template <size_t N>
[[nodiscard]] bool register_natives(Heap* heap, const NativeEntry (&entries)[N], void* data) {
    for (const NativeEntry& entry : entries) {
        if (!register_native_function(heap, entry.key, entry.function, data)) return false;
    }
    return true;
}
