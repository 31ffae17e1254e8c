// The I/O library's event loop and TCP part: its natives and the two hooks it hands to the
// task library for integrating the loop with channel-set waits.
#pragma once

struct Heap;

// Registers async_process, async_run_later, async_quit and the blocking and asynchronous TCP
// natives. False when memory runs out.
[[nodiscard]] bool register_async_library(Heap* heap);
