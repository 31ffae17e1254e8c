// Wall-clock and monotonic time. 64-bit results return their low word as the result and
// their high word, as a plain integer, in the error position; the monotonic readings are
// the low 32 bits only, compared by callers with wrapping subtraction; so is the calling
// thread's processor time.

#include <time.h>

#include <cstdint>

#include "io/system_natives.h"
#include "runtime/oriel.h"

namespace {

int64_t microseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000 + (now.tv_nsec + 500) / 1000;
}

Value split64(Value* error, int64_t value) {
    *error = int_value(int32_t(uint64_t(value) >> 32));
    return int_value(int32_t(uint32_t(uint64_t(value))));
}

Value native_clock_get_time(Heap*, Value* error, int32_t, Value*, void*) {
    return split64(error, (microseconds(CLOCK_REALTIME) + 500) / 1000);
}

Value native_clock_get_micro_time(Heap*, Value* error, int32_t, Value*, void*) {
    return split64(error, microseconds(CLOCK_REALTIME));
}

Value native_monotonic_get_time(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(int32_t(uint32_t((microseconds(CLOCK_MONOTONIC) + 500) / 1000)));
}

Value native_monotonic_get_micro_time(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(int32_t(uint32_t(microseconds(CLOCK_MONOTONIC))));
}

// Processor time of the calling thread, for a task that measures what its own work costs
// while other tasks share the process.
Value native_thread_get_cpu_micro_time(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(int32_t(uint32_t(microseconds(CLOCK_THREAD_CPUTIME_ID))));
}

const NativeEntry CLOCK_NATIVES[] = {
    {"clock_get_time#0", native_clock_get_time},
    {"clock_get_micro_time#0", native_clock_get_micro_time},
    {"monotonic_get_time#0", native_monotonic_get_time},
    {"monotonic_get_micro_time#0", native_monotonic_get_micro_time},
    {"thread_get_cpu_micro_time#0", native_thread_get_cpu_micro_time},
};

}  // namespace

bool register_clock_natives(Heap* heap) {
    return register_natives(heap, CLOCK_NATIVES);
}
