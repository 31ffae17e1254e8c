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

// Runs the one instruction `insn` of the current top frame, for the machine-code engine.
// Returns 0 to go on with the next instruction, 1 or 2 when that many results reached the
// host call's landing, else the Insn to continue at (a jump target, a callee's first
// instruction, a return address or a landing), whose frame base is then in
// heap->execution.resume_base.
intptr_t interpret_step(Heap* heap, const Insn* insn);

// The message of a run-time error code (1 to 15).
const char* runtime_error_message(int code);
