// Run-time state of the execution engine inside a Heap: the chain of script frames, the
// error landings that two-result calls and host calls install, and the time-limit state.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/value.h"

struct Insn;
struct TranslatedFunction;

// One active script function.
struct Frame {
    const TranslatedFunction* function;
    const Insn* return_to;  // the caller's next instruction; nullptr returns to the host
    int32_t base;           // stack position of the result slot
    int32_t marker;         // stack position of the caller's return marker for this call
    bool two_results;       // entered by a two-result call, which owns the top landing
};

// Where a failing or two-result exit delivers its two values.
struct Landing {
    int32_t error_base;   // stack position receiving (value, error)
    size_t frame_count;   // frames that stay; the ones above are abandoned
    const Insn* resume;   // instruction to continue at; nullptr: back to the host
};

// A call queued for the next safe point; the argument holds one external reference.
struct DeferredCall {
    Value function;
    Value argument;
};

struct CodeRegion;

struct ExecutionState {
    // Which engine runs this Heap's functions: machine code, or the interpreter that stays
    // as the reference. Chosen when the Heap is created, before any script loads.
    bool machine_code = false;
    CodeRegion* code_region = nullptr;  // the machine code of loaded functions
    std::vector<Frame> frames;
    std::vector<Landing> landings;
    std::vector<DeferredCall> deferred;
    bool running_deferred = false;
    int32_t time_check_counter = 0;
    int32_t resume_base = 0;  // machine code: the frame base where a step continues
    std::atomic<bool> stop_requested{false};
};
