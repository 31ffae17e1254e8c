// Blocking TCP connections and servers. Their records are shared by every Heap that holds a
// handle (a copy into another Heap adds a reference), so a task can hand an accepted
// connection to another task; only the reference count is synchronised.
#pragma once

struct Heap;

// The tcp_connection and tcp_server natives; false when memory runs out.
[[nodiscard]] bool register_tcp_blocking_natives(Heap* heap);
