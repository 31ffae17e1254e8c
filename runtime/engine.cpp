// Host calls into script code and the run-time limits of a Heap.

#include "runtime/engine.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/errors.h"
#include "runtime/heap.h"
#include "runtime/interpreter.h"
#include "runtime/interpreter_support.h"
#include "runtime/machine_code.h"
#include "runtime/oriel.h"
#include "runtime/translate.h"

int64_t monotonic_microseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool machine_code_available() {
#if defined(__x86_64__) && defined(__linux__)
    return true;
#else
    return false;
#endif
}

bool machine_code_by_default() {
    static const bool chosen = [] {
        const char* engine = std::getenv("ORIEL_ENGINE");
        return machine_code_available() && !(engine && std::strcmp(engine, "interpreter") == 0);
    }();
    return chosen;
}

bool set_machine_code(Heap* heap, bool on) {
    if (on && !machine_code_available()) return false;
    if (heap->execution.machine_code == on) return true;
    for (const FunctionRecord* function : heap->program.functions) {
        if (function && function->translated) return false;
    }
    heap->execution.machine_code = on;
    return true;
}

const char* translate_functions(Heap* heap, size_t first, size_t end) {
    for (size_t id = first; id < end; ++id) {
        FunctionRecord* function = heap->program.functions[id];
        if (function->translated) continue;
        if (const char* message = translate_function(heap, function)) {
            for (size_t undo = first; undo < id; ++undo) {
                release_translation(heap->program.functions[undo]);
            }
            return message;
        }
    }
    if (heap->execution.machine_code) {
        if (const char* message = emit_machine_code(heap, first, end)) {
            for (size_t undo = first; undo < end; ++undo) {
                release_translation(heap->program.functions[undo]);
            }
            return message;
        }
    }
    return nullptr;
}

void release_translation(FunctionRecord* function) {
    delete static_cast<TranslatedFunction*>(function->translated);
    function->translated = nullptr;
}

void redirect_function(Heap* heap, size_t from, size_t to) {
    heap->program.functions[from] = heap->program.functions[to];
    if (heap->execution.machine_code) redirect_machine_code(heap, from, to);
}

namespace {

// Host calls nest whenever a native calls back into script code (funcref_call, callbacks of
// the event loop and the native interface, token processors, heap handles): each level keeps
// a native call, this function and an interpreter loop on the thread's native stack: about
// half a kilobyte in a release build, some 50 KB in the sanitizer build. The depth is counted
// per thread, across every Heap the thread runs, and a call past the limit fails with "stack
// overflow": the deepest nest then takes about 3 MB of the sanitizer build's 8 MB thread
// stacks, and leaves room for nested loads and a compilation at its deepest nesting on top.
constexpr int32_t MAX_HOST_CALL_DEPTH = 64;
thread_local int32_t host_call_depth = 0;

Value plain_string(Heap* heap, const std::string& text) {
    return create_string(heap, text.data(), int32_t(text.size()));
}

}  // namespace

Value call_function(Heap* heap, Value function, int32_t count, Value* error, const Value* args) {
    Value ignored;
    if (!error) error = &ignored;
    *error = NONE_VALUE;
    FunctionRecord* record = direct_function(heap, function);
    if (!record || !record->translated) {
        *error = plain_string(heap, "invalid function reference");
        return NONE_VALUE;
    }
    if (record->param_count != count) {
        *error = plain_string(heap, "improper number of function parameters");
        return NONE_VALUE;
    }
    int32_t base = heap->stack_length;
    if (host_call_depth >= MAX_HOST_CALL_DEPTH || !grow_stack(heap, base + count + 2)) {
        *error = create_error_string(heap, "stack overflow");
        return NONE_VALUE;
    }
    heap->stack_data[base] = 0;
    heap->stack_flags[base] = 0;
    for (int32_t i = 0; i < count; ++i) {
        heap->stack_data[base + 1 + i] = args[i].value;
        heap->stack_flags[base + 1 + i] = uint8_t(args[i].is_ref);
    }
    heap->stack_data[base + count + 1] = 0;  // where a caller's return marker would be
    heap->stack_flags[base + count + 1] = 0;
    heap->stack_length = base + count + 2;
    if (!heap->collecting) clear_temp_roots(heap);

    ExecutionState& state = heap->execution;
    const auto* callee = static_cast<const TranslatedFunction*>(record->translated);
    size_t frames_before = state.frames.size();
    state.landings.push_back({base, frames_before, nullptr});
    state.frames.push_back({callee, nullptr, base, base + count + 1, false});
    ++host_call_depth;
    int results = state.machine_code ? run_machine_code(heap, callee->code.data())
                                     : interpret(heap, callee->code.data());
    --host_call_depth;
    state.landings.pop_back();
    state.frames.resize(frames_before);
    // The results still sit on the stack: a safe point for what the callee queued last.
    if (!state.deferred.empty()) run_deferred_calls(heap);

    Value result{heap->stack_data[base], heap->stack_flags[base]};
    if (results == 2) *error = Value{heap->stack_data[base + 1], heap->stack_flags[base + 1]};
    heap->stack_length = base;
    // The results now live only in the caller's hands: keep them from the next collection.
    for (Value v : {result, *error}) {
        if (v.is_ref && in_ref_range(v.value) && uint32_t(v.value) < heap->size) {
            (void)root_list_add(heap, &heap->temp_roots, uint32_t(v.value));
        }
    }
    return result;
}

int queue_deferred_call(Heap* heap, Value function, Value argument) {
    try {
        heap->execution.deferred.push_back({function, argument});
    } catch (const std::bad_alloc&) {
        unref_value(heap, argument);
        return OUT_OF_MEMORY;
    }
    return 0;
}

void run_deferred_calls(Heap* heap) {
    ExecutionState& state = heap->execution;
    if (heap->collecting || state.running_deferred) return;
    state.running_deferred = true;
    std::vector<DeferredCall> batch;
    while (!state.deferred.empty()) {
        batch.swap(state.deferred);
        // Each waiting argument keeps its external reference until its own call is done.
        for (const DeferredCall& call : batch) {
            Value error = NONE_VALUE;
            call_function(heap, call.function, 1, &error, &call.argument);
            if (error.value != 0) dump_value(heap, error, true);
            unref_value(heap, call.argument);
        }
        batch.clear();
    }
    state.running_deferred = false;
}

Value run_function(Heap* heap, const Script* script, const char* key, Value* error,
                   int32_t count, const Value* args) {
    Value ignored;
    if (!error) error = &ignored;
    if (!script) {
        if (!heap->collecting) clear_temp_roots(heap);
        *error = plain_string(heap, "script not provided");
        return NONE_VALUE;
    }
    auto found = script->functions.find(key);
    if (found == script->functions.end()) {
        if (!heap->collecting) clear_temp_roots(heap);
        *error = plain_string(heap, std::string("function ") + key + " not found");
        return NONE_VALUE;
    }
    return call_function(heap, Value{FUNCREF_BASE + found->second, 1}, count, error, args);
}

void set_max_stack_size(Heap* heap, int32_t entries) { heap->max_stack_size = entries; }
int32_t get_max_stack_size(Heap* heap) { return heap->max_stack_size; }
int32_t get_stack_size(Heap* heap) { return heap->stack_capacity; }

void set_time_limit(Heap* heap, int32_t milliseconds) {
    if (milliseconds > 0) {
        int64_t deadline = monotonic_microseconds() + int64_t(milliseconds) * 1000;
        heap->time_deadline = deadline == -1 ? 1 : deadline;
    } else {
        heap->time_deadline = milliseconds == 0 ? 0 : -1;
    }
    heap->execution.stop_requested.store(false);
}

int32_t get_remaining_time(Heap* heap) {
    int64_t deadline = heap->time_deadline;
    if (deadline == 0 || deadline == -1) return -1;
    int64_t left = deadline - monotonic_microseconds();
    if (heap->execution.stop_requested.load() || left <= 0) {
        heap->execution.time_check_counter = 0;
        return 0;
    }
    if (left > (int64_t(1) << 41)) return 2147483647;
    return int32_t(left / 1000);
}

void stop_execution(Heap* heap) { heap->execution.stop_requested.store(true); }
