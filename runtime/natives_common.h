// Helpers shared by the core natives: the registration table, argument checks and the two
// ways a native fails (a fixed message, or the message of an ErrorCode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/native.h"
#include "runtime/oriel.h"

struct NativeEntry {
    const char* key;
    NativeFunction function;
};

// Registers a family's natives in table order.
void register_native_table(Heap* heap, const NativeEntry* entries, size_t count);

// Each family registers its table; register_core_natives calls them in this order.
void register_array_natives(Heap* heap);
void register_string_natives(Heap* heap);
void register_hash_natives(Heap* heap);
void register_reference_natives(Heap* heap);

// Stores an error value with the message; returns null so a native can end with it.
inline Value native_fail(Heap* heap, Value* error, const char* message) {
    *error = create_error_string(heap, message);
    return NONE_VALUE;
}

// Stores the error value of a non-zero ErrorCode; returns null.
inline Value native_code(Heap* heap, Value* error, int code) {
    return error_from_code(heap, error, code);
}

inline bool is_integer(Value v) { return v.is_ref == 0; }

// The live array (string, shared array) a value refers to, or nullptr.
inline ObjectSlot* array_slot_of(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) ? slot : nullptr;
}
