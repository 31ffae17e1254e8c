// Native functions: registration and lookup, and the kit every native library is written
// with. A library keeps its natives in a table of NativeEntry, registers it with
// register_natives (checking the result), and a native fails in one of two ways:
//
//     return native_fail(heap, error, "invalid argument");   // a message of its own
//     return error_from_code(heap, error, code);             // the message of an ErrorCode
//
// Both store an error value whose trace starts with the native's key and return null.
// A native keeps its index and code position for the life of the Heap: registering a key
// again only swaps the function and data, so code compiled against the key reaches the new
// function.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/program.h"

struct Heap;

// One native of a library's table. `data` is handed to every call; entries that leave it
// out get the data word given to register_natives.
struct NativeEntry {
    const char* key;  // name#arity
    NativeFunction function;
    void* data = nullptr;
};

// Registers the entries in table order. False when memory runs out (or a key has no '#');
// the entries before the failing one stay registered, and the caller gives up the Heap.
[[nodiscard]] bool register_natives(Heap* heap, const NativeEntry* entries, size_t count,
                                    void* data = nullptr);
template <size_t N>
[[nodiscard]] bool register_natives(Heap* heap, const NativeEntry (&entries)[N],
                                    void* data = nullptr) {
    return register_natives(heap, entries, N, data);
}

// Stores an error value with the message into the native's error output; returns null, so
// a native can end with it. (For an ErrorCode: error_from_code, errors.h.)
Value native_fail(Heap* heap, Value* error, const char* message);

// Registers `function` under `key` (name#arity). Returns the record, or nullptr when the key
// has no '#' or memory runs out.
NativeRecord* register_native_function(Heap* heap, const char* key, NativeFunction function,
                                       void* data);

// The function registered under `key`, or nullptr; *data receives its data word.
NativeFunction get_native_function(Heap* heap, const char* key, void** data);

// The record registered under `key`, or nullptr.
const NativeRecord* find_native(const Heap* heap, const std::string& key);
