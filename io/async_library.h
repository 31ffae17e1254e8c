// The I/O library's event loop and TCP part: its natives and the two hooks it hands to the
// task library for integrating the loop with channel-set waits.
#pragma once

struct Heap;

// Registers async_process, async_run_later, async_quit and the blocking and asynchronous TCP
// natives. False when memory runs out.
[[nodiscard]] bool register_async_library(Heap* heap);

#include <cstddef>

#include "runtime/natives_common.h"

// Registers a table of natives in order; false when memory runs out.
template <size_t N>
[[nodiscard]] bool register_native_entries(Heap* heap, const NativeEntry (&entries)[N]) {
    for (const NativeEntry& entry : entries)
        if (!register_native_function(heap, entry.key, entry.function, nullptr)) return false;
    return true;
}
