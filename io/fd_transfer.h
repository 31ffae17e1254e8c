// One blocking read or write between an operating-system descriptor and a byte range of a
// script array, shared by the file and process natives.
#pragma once

#include "runtime/oriel.h"

enum class Transfer { READ, WRITE };

// `range` points at three arguments: array, offset, length. Moves at most length bytes with
// one system call and returns the count; -1 when nothing was read (end of data) or the call
// failed. Bad offsets or lengths and array errors go to *error as they come from the engine.
Value transfer_array_range(Heap* heap, Value* error, int fd, const Value* range,
                           Transfer direction);

// A native's 64-bit result: the low word is returned, the high word goes out as the second
// result (a plain integer in the error position).
Value io_result64(Value* error, int64_t number);

// The 64-bit number passed as a low and a high word; false unless both are integers.
bool io_argument64(const Value* words, int64_t* number);
