// The BSD-socket steps that the blocking and asynchronous TCP natives share: IPv4 name
// resolution, connecting, listening, and socket modes. Sends use MSG_NOSIGNAL everywhere,
// so a peer that has gone never raises SIGPIPE.
#pragma once

#include "runtime/oriel.h"

// A connected blocking socket with TCP_NODELAY set: the host (UTF-8) resolved with one IPv4
// lookup, the first address tried on the low 16 bits of `port`. -1 on any failure.
int tcp_connect(const char* host, int port);

// A socket listening with backlog 5 on the low 16 bits of `port`, on every IPv4 interface or
// only on 127.0.0.1, with SO_REUSEADDR set. -1 on any failure.
int tcp_listen(int port, bool local_only);

void set_no_delay(int fd);
// False when the mode cannot be changed.
bool set_non_blocking(int fd, bool non_blocking);

// The part's three handle types, reserved together on first use in the process.
enum TcpHandleKind { TCP_CONNECTION_HANDLE = 0, TCP_SERVER_HANDLE = 1, ASYNC_STREAM_HANDLE = 2 };
int tcp_handle_type(TcpHandleKind kind);

struct Heap;
// [dotted IPv4 address, port] of the socket's peer (peer true) or of its own end: a new
// two-element array, or none when the socket is closed or has no IPv4 address. Sets *error
// only when memory runs out.
Value socket_address_value(Heap* heap, Value* error, int fd, bool peer);
