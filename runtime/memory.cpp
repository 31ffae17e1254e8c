// Engine allocation with the failure-injection switch of debug.h.
#include "runtime/memory.h"

#include <cstdlib>

#include "runtime/debug.h"

// Wraps the C allocator so that a countdown can make one chosen allocation return nullptr. The
// switches and the once-only reading of the environment are both per thread.
thread_local DebugSwitches debug_switches;

void debug_read_environment() {
    static thread_local bool read = false;
    if (read) return;
    read = true;
    const char* stress = std::getenv("ORIEL_GC_STRESS");
    if (stress && stress[0] == '1') debug_switches.collect_every_allocation = true;
}

bool engine_allocation_fails() {
    int64_t& countdown = debug_switches.fail_allocation_countdown;
    if (countdown <= 0) return false;
    // A countdown of 3 lets two allocations pass and fails the third. It then rests at zero, which
    // turns it off.
    return --countdown == 0;
}

void* engine_malloc(size_t bytes) {
    if (engine_allocation_fails()) return nullptr;
    // Zero bytes become one, so nullptr can only mean failure.
    return std::malloc(bytes ? bytes : 1);
}

void* engine_calloc(size_t count, size_t size) {
    if (engine_allocation_fails()) return nullptr;
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

void* engine_realloc(void* pointer, size_t bytes) {
    if (engine_allocation_fails()) return nullptr;
    return std::realloc(pointer, bytes ? bytes : 1);
}

void engine_free(void* pointer) { std::free(pointer); }
