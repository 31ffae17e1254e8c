// Registration and lookup of native functions. A native keeps its index and code position
// for the life of the Heap: registering a key again only swaps the function and data, so
// code compiled against the key reaches the new function.
#pragma once

#include <string>

#include "runtime/program.h"

struct Heap;

// Registers `function` under `key` (name#arity). Returns the record, or nullptr when the key
// has no '#' or memory runs out.
NativeRecord* register_native_function(Heap* heap, const char* key, NativeFunction function,
                                       void* data);

// The function registered under `key`, or nullptr; *data receives its data word.
NativeFunction get_native_function(Heap* heap, const char* key, void** data);

// The record registered under `key`, or nullptr.
const NativeRecord* find_native(const Heap* heap, const std::string& key);
