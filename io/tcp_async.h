// Asynchronous TCP connections and servers: records driven by the Heap's event loop, each
// with at most one read and one write (connections) or one accept (servers) pending, moving
// at most ASYNC_BUFFER_SIZE bytes per operation through buffers of their own.
#pragma once

#include "runtime/oriel.h"

struct Heap;
struct AsyncLoop;

constexpr int ASYNC_BUFFER_SIZE = 1024;

// Wraps a connected non-blocking socket in an async stream handle of the loop. None when
// memory runs out; the socket is closed then.
Value make_async_connection(Heap* heap, AsyncLoop* loop, int fd);

// The async_tcp natives; false when memory runs out.
[[nodiscard]] bool register_tcp_async_natives(Heap* heap);
