// The machine-code engine (x86-64 Linux): each pre-decoded function is translated once, at
// load, into native code that works on the Heap's stack in place, exactly as the
// interpreter does. Instructions with a short common case (arithmetic, comparisons, jumps,
// moves, globals, array elements, stack and time checks) run inline; the others, and every
// uncommon case, run through the interpreter's code for that one instruction
// (interpret_step), so both engines share one definition of the rare paths, their errors
// and their traces.
#pragma once

#include <cstddef>
#include <cstdint>

struct Heap;
struct Insn;

// Translates the functions with ids [first, end), already in pre-decoded form, into the
// Heap's code region. Returns nullptr, or "out of memory" when the region would exceed its
// limit or memory cannot be had; nothing of the batch is kept then.
const char* emit_machine_code(Heap* heap, size_t first, size_t end);

// Runs from `start` (translated) in the current top frame: as interpret().
int run_machine_code(Heap* heap, const Insn* start);

// Makes calls of function id `from` (compiled ones and those through references) enter the
// machine code of function id `to`, as a reload does when it points an old id at a new version.
void redirect_machine_code(Heap* heap, size_t from, size_t to);

// Frees the Heap's code region (when the Heap is destroyed).
void release_machine_code(Heap* heap);

// The most bytes of machine code a Heap may hold (1 GiB unless lowered, as tests do).
void set_code_region_limit(Heap* heap, size_t bytes);
