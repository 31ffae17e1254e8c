// The peephole pass over translated code. Stack bytecode moves every operand into a fresh
// temporary and every result back out of one; the pass lets operations read their operands
// from where they were loaded, write their results where they are stored, and test-and-jump
// in one step. Results, errors and their code positions stay exactly as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/translate.h"

// Rewrites `code` in place and removes the instructions it made redundant. `entered[k]` is
// set where control arrives other than from instruction k - 1 (jump and switch targets).
// Returns the new index of every old index; a removed instruction maps to the next one
// kept, which carries its effect. The heap is the one the code is loaded into (its constant
// strings become hash keys).
std::vector<size_t> run_peephole(Heap* heap, std::vector<Insn>* code,
                                 const std::vector<uint8_t>& entered);

// After linking: a jump to a compare-and-branch whose exit is the instruction after the jump
// becomes the inverted test itself (the loop test moves to the loop's bottom).
void invert_loop_tests(std::vector<Insn>* code);
