// Values as bytes and as copies. The byte format is a sequence of items, each a tag byte
// (kind in the low four bits, a small count in the high four) and a little-endian payload;
// arrays, strings and hashes are numbered in the order their tags appear, so a later item
// can refer back to one and shared parts and cycles survive. The writer produces exactly
// one canonical form per value and the reader accepts nothing else.
//
// Copies follow the same idea: a map from source objects to their copies makes an object
// reached twice copied once. Writing, reading and copying all keep their pending work on
// explicit stacks, so no depth of nesting can exhaust the machine stack.
#pragma once

#include <cstdint>

#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

// The loader's callback (the same type as in loader/load_script.h): the Script of a name
// without extension, or nullptr with an error in *error.
using LoadScriptCallback = Script* (*)(Heap* heap, const char* name, Value* error, void* data);

// Appends the serialisation of `value` to the 1-byte array in *buffer; a *buffer of 0 gets a
// new array. INVALID_BYTE_ARRAY for a wider array, INVALID_ARRAY_ACCESS for a non-array,
// UNSERIALIZABLE_REFERENCE for function references and handles; on failure the array keeps
// its old length.
[[nodiscard]] int serialize_value(Heap* heap, Value* buffer, Value value);

// Reads one value from the 1-byte array starting at *offset. With length >= 0 exactly that
// many bytes must form the value; with a negative length the rest of the array is available
// and may remain unread. On success *offset moves past the value. BAD_FORMAT for anything
// the writer would not have produced, OUT_OF_BOUNDS for a range outside the array.
[[nodiscard]] int unserialize_value(Heap* heap, Value buffer, int32_t* offset, int32_t length,
                                    Value* out);

// A copy within one Heap: one level (deep = false) or the whole structure (deep = true).
[[nodiscard]] int clone_value(Heap* heap, Value value, bool deep, Value* out);

// A deep copy of a value of `source` into `destination` (which may be the same Heap).
// Function references are resolved through the callback when one is given (a failed load
// gives FUNCREF_LOAD_ERROR with the loader's error in *error), and otherwise become
// unresolved function references.
[[nodiscard]] int clone_between(Heap* destination, Heap* source, Value value, Value* out,
                                LoadScriptCallback callback, void* callback_data, Value* error);

// What a value handle's HANDLE_OP_COPY_REFS receives: through it the handle replaces the
// source values its new pointer still holds with their copies in the destination.
struct CloneContext;
[[nodiscard]] int clone_context_copy(CloneContext* context, Value source_value, Value* copy);
Heap* clone_context_source(const CloneContext* context);
Heap* clone_context_destination(const CloneContext* context);
