// The interpreter loop. It runs the top frame of the Heap's frame chain until that frame (or
// a landing installed by the host) hands results back to the host.
#pragma once

#include <cstdint>

struct Heap;
struct Insn;

// Runs from `start` in the current top frame. Returns the number of values the host call
// receives at its frame base: 1 after a normal return, 2 when an error or return2 reached
// the host's landing.
int interpret(Heap* heap, const Insn* start);

// The message of a run-time error code (1 to 15).
const char* runtime_error_message(int code);
