// Debug and stress switches of the engine, all in one place. They cost one test of a global
// on the paths they touch, so they exist in every build and tests can turn them on.
//
// - collect at every allocation: every slot allocation runs a collection pass first. A layer
//   whose roots are wrong loses objects at once. Also switched on by the environment
//   variable ORIEL_GC_STRESS=1, read when a Heap is created.
// - fail the Nth allocation: the Nth request for engine memory after the counter was set
//   fails, so each out-of-memory path can be driven one by one.
// - cache object blocks: Heaps made while it is on keep freed object storage for reuse
//   (block_cache.h). On by default, except under AddressSanitizer, where freed storage goes
//   straight back so that the sanitizer's quarantine catches late uses; tests of the cache
//   turn it on there, and cached blocks are then poisoned.
// - ORIEL_DEBUG_CHECKS (sanitizer builds) turns on the invariant assertions.
#pragma once

#include <cassert>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define ORIEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORIEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ORIEL_ADDRESS_SANITIZER
#define ORIEL_ADDRESS_SANITIZER 0
#endif

struct DebugSwitches {
    bool collect_every_allocation = false;
    int64_t fail_allocation_countdown = 0;  // 0: off; N > 0: the Nth allocation from now fails
    bool cache_object_blocks = !ORIEL_ADDRESS_SANITIZER;  // read when a Heap is made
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
