// Debug and stress switches of the engine, all in one place. They cost one test of a global
// on the paths they touch, so they exist in every build and tests can turn them on.
//
// - collect at every allocation: every slot allocation runs a collection pass first. A layer
//   whose roots are wrong loses objects at once. Also switched on by the environment
//   variable ORIEL_GC_STRESS=1, read when a Heap is created.
// - fail the Nth allocation: the Nth request for engine memory after the counter was set
//   fails, so each out-of-memory path can be driven one by one.
// - ORIEL_DEBUG_CHECKS (sanitizer builds) turns on the invariant assertions.
#pragma once

#include <cassert>
#include <cstdint>

struct DebugSwitches {
    bool collect_every_allocation = false;
    int64_t fail_allocation_countdown = 0;  // 0: off; N > 0: the Nth allocation from now fails
};

// Per thread, because each Heap runs on its own thread and tests run heaps side by side.
extern thread_local DebugSwitches debug_switches;

// Reads ORIEL_GC_STRESS once per thread.
void debug_read_environment();

#if defined(ORIEL_DEBUG_CHECKS)
#define ORIEL_ASSERT(condition) assert(condition)
#else
#define ORIEL_ASSERT(condition) ((void)0)
#endif
