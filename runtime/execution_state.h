// Run-time state of the execution engine inside a Heap: the chain of script frames, the
// error landings that two-result calls and host calls install, and the time-limit state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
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

// The frames of running script functions, oldest first: a plain array rather than a
// std::vector, so that machine code can push and pop frames in place (data, count and
// capacity at known places). It only grows; resize only cuts.
class FrameStack {
public:
    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack() { std::free(data_); }

    Frame& back() { return data_[count_ - 1]; }
    size_t size() const { return count_; }
    void push_back(const Frame& frame) {
        if (count_ == capacity_) grow();
        data_[count_++] = frame;
    }
    void pop_back() { --count_; }
    void resize(size_t count) { count_ = uint32_t(count); }

    Frame* data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;

private:
    // Doubles the array; throws std::bad_alloc as a vector would.
    void grow() {
        uint32_t capacity = capacity_ ? capacity_ * 2 : 64;
        void* grown = std::realloc(data_, sizeof(Frame) * capacity);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<Frame*>(grown);
        capacity_ = capacity;
    }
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
struct DynamicTarget;

struct ExecutionState {
    // Which engine runs this Heap's functions: machine code, or the interpreter that stays
    // as the reference. Chosen when the Heap is created, before any script loads.
    bool machine_code = false;
    CodeRegion* code_region = nullptr;  // the machine code of loaded functions
    // Machine code: where a call through a function reference enters each function, by id
    // (the code region owns the table; machine_code_emitter.h).
    const DynamicTarget* dynamic_targets = nullptr;
    uint32_t dynamic_target_count = 0;
    FrameStack frames;
    std::vector<Landing> landings;
    std::vector<DeferredCall> deferred;
    bool running_deferred = false;
    int32_t time_check_counter = 0;
    int32_t resume_base = 0;  // machine code: the frame base where a step continues
    std::atomic<bool> stop_requested{false};
};
