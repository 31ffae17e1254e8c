// The blocking TCP natives. A timeout of 0 or more waits for readiness with poll() and then
// runs the call non-blocking; a negative timeout runs it blocking. A connection switches
// its socket's mode only when the needed mode differs from the one last set.

#include "io/tcp_blocking.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "io/async_library.h"
#include "io/shared_record.h"
#include "io/tcp_socket.h"
#include "runtime/oriel.h"

namespace {

// Several Heaps may hold this record, so it is freed by count. An explicit close only sets
// `closed` and gives up the descriptor; the record itself lives on so that the remaining handles
// can still report that state.
struct TcpConnection {
    // Starts at 1 for the first handle. A copy into another Heap makes it 2, and the two frees
    // take it to 1 and then 0, where the record is released.
    std::atomic<int32_t> count{1};
    bool closed = false;
    int fd;
    // Starting at 0 relies on new sockets being blocking, so one wrapped here must not already be
    // in non-blocking mode.
    int mode = 0;  // 0 blocking, 1 non-blocking, as last set on the socket
    bool ready = false;  // a poll reported readiness; cleared by every read or write
};

struct TcpServer {
    std::atomic<int32_t> count{1};
    bool closed = false;
    int fd;
};

// The last handle closes the socket unless it was closed explicitly.
template <typename Record>
void release_record(Record* record) {
    // The test prevents a second close of a number the system may have given to another file by
    // then. shared_record_callback finds this template through its argument's namespace, so it
    // must stay beside the record types.
    if (!record->closed) close(record->fd);
    delete record;
}

// Takes over the descriptor on success and on failure, so callers simply return its result. Record
// can be any type here with an fd member and a count that starts at 1.
template <typename Record>
Value wrap_record(Heap* heap, Value* error, int fd, TcpHandleKind kind) {
    auto* record = new (std::nothrow) Record;
    if (!record) {
        close(fd);
        return native_fail(heap, error, "out of memory");
    }
    // Must be set before the handle is created, because a failed creation closes this descriptor.
    record->fd = fd;
    // A failed handle releases the record through the callback, closing the socket.
    Value handle = create_value_handle(heap, tcp_handle_type(kind), record,
                                       shared_record_callback<Record>);
    if (!handle.value) return native_fail(heap, error, "out of memory");
    return handle;
}

// The open connection behind a handle, or nullptr with the error stored.
TcpConnection* open_connection(Heap* heap, Value* error, Value handle) {
    auto* connection = static_cast<TcpConnection*>(
        get_handle(heap, handle, tcp_handle_type(TCP_CONNECTION_HANDLE), nullptr));
    // A record can be found and still be closed, so both states are tested and each has its own
    // message. Callers only have to return when they get nullptr.
    if (!connection) native_fail(heap, error, "invalid TCP connection handle");
    else if (connection->closed) native_fail(heap, error, "TCP connection is already closed");
    else return connection;
    return nullptr;
}

TcpServer* open_server(Heap* heap, Value* error, Value handle) {
    auto* server = static_cast<TcpServer*>(
        get_handle(heap, handle, tcp_handle_type(TCP_SERVER_HANDLE), nullptr));
    if (!server) native_fail(heap, error, "invalid TCP server handle");
    else if (server->closed) native_fail(heap, error, "TCP server is already closed");
    else return server;
    return nullptr;
}

// Waits up to timeout ms for the events: 1 ready, 0 timed out, -1 failed.
int wait_ready(int fd, short events, int32_t timeout) {
    // poll() also reports errors and hang-ups as ready, whatever events were asked for. They count
    // as 1 here, and the read or write that follows meets the actual condition.
    pollfd entry{fd, events, 0};
    int result;
    do {
        result = poll(&entry, 1, timeout);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// Readiness wait and mode switch before a read or write: 1 go on, 0 timed out, -1 failed.
int prepare_transfer(TcpConnection* connection, short events, int32_t timeout) {
    int mode = 0;
    if (timeout >= 0) {
        int ready = wait_ready(connection->fd, events, timeout);
        // Passes on 0 or -1 before the mode is touched, so a timeout leaves the socket as it was.
        if (ready <= 0) return ready;
        connection->ready = true;
        mode = 1;
    }
    // A first read with timeout 100 needs mode 1 while 0 is recorded, so it switches; a second one
    // makes no system call for this. A later call with timeout -1 switches back to 0. The new mode
    // is recorded only after the switch worked.
    if (mode != connection->mode) {
        if (!set_non_blocking(connection->fd, mode == 1)) return -1;
        connection->mode = mode;
        connection->ready = false;
    }
    return 1;
}

// Looks at errno, so call it before anything else can change that. POSIX allows the two codes to
// differ.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

Value native_tcp_connection_open_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char* host = nullptr;
    if (int code = get_string(heap, params[0], 0, -1, &host, nullptr)) {
        return error_from_code(heap, error, code);
    }
    int port = params[1].value;
    int fd = tcp_connect(host, port);
    if (fd < 0) {
        char message[128];
        // snprintf cuts a long host name to fit the buffer. The host is freed only after it has
        // been formatted.
        std::snprintf(message, sizeof message, "can't connect to %s:%d", host, port);
        std::free(host);
        return native_fail(heap, error, message);
    }
    std::free(host);
    return wrap_record<TcpConnection>(heap, error, fd, TCP_CONNECTION_HANDLE);
}

Value native_tcp_connection_close_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpConnection* connection = open_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    // Set before close(), so that even a failed close is never repeated by a second call or by
    // release_record.
    connection->closed = true;
    if (close(connection->fd) != 0) return native_fail(heap, error, "I/O error");
    return NONE_VALUE;
}

Value native_tcp_connection_read_5(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpConnection* connection = open_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    int prepared = prepare_transfer(connection, POLLIN, params[4].value);
    if (prepared < 0) return native_fail(heap, error, "I/O error");
    // A timeout returns 0, which keeps it apart from the -1 for the end of the stream.
    if (prepared == 0) return int_value(0);
    int32_t offset = params[2].value, length = params[3].value;
    void* bytes = nullptr;
    if (int code = lock_array(heap, params[1], offset, length, &bytes, 1, LOCK_WRITE))
        return error_from_code(heap, error, code);
    ssize_t received = recv(connection->fd, bytes, size_t(length), 0);
    // Evaluated before unlock_array, which could change errno.
    bool blocked = received < 0 && would_block();
    // Every path after a successful lock passes through here before it returns. The count given is
    // that of the bytes received, or 0 when there were none.
    int code = unlock_array(heap, params[1], offset, received > 0 ? int32_t(received) : 0,
                            &bytes, 1, LOCK_WRITE);
    connection->ready = false;
    if (received == 0) return int_value(-1);
    if (blocked) return int_value(0);  // readiness went away before the call
    if (received < 0) return native_fail(heap, error, "I/O error");
    if (code) return error_from_code(heap, error, code);
    return int_value(int32_t(received));
}

Value native_tcp_connection_write_5(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpConnection* connection = open_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    int prepared = prepare_transfer(connection, POLLOUT, params[4].value);
    if (prepared < 0) return native_fail(heap, error, "I/O error");
    if (prepared == 0) return int_value(0);
    int32_t offset = params[2].value, length = params[3].value;
    void* bytes = nullptr;
    if (int code = lock_array(heap, params[1], offset, length, &bytes, 1, LOCK_READ))
        return error_from_code(heap, error, code);
    // May send fewer bytes than asked, and the result tells how many. MSG_NOSIGNAL makes a closed
    // peer an error instead of a SIGPIPE.
    ssize_t sent = send(connection->fd, bytes, size_t(length), MSG_NOSIGNAL);
    bool blocked = sent < 0 && would_block();
    // Unlocks the full length that was locked, as the array was only read. A socket error is
    // reported ahead of an unlock error.
    int code = unlock_array(heap, params[1], offset, length, &bytes, 1, LOCK_READ);
    connection->ready = false;
    if (blocked) return int_value(0);
    if (sent < 0) return native_fail(heap, error, "I/O error");
    if (code) return error_from_code(heap, error, code);
    return int_value(int32_t(sent));
}

// [address, port] of the peer or of this end; null once the peer is gone.
template <bool peer>
Value native_tcp_connection_address_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpConnection* connection = open_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    return socket_address_value(heap, error, connection->fd, peer);
}

Value create_server(Heap* heap, Value* error, int32_t port, bool local_only) {
    int fd = tcp_listen(port, local_only);
    if (fd < 0) return native_fail(heap, error, "I/O error");
    return wrap_record<TcpServer>(heap, error, fd, TCP_SERVER_HANDLE);
}

Value native_tcp_server_create_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_server(heap, error, params[0].value, false);
}

Value native_tcp_server_create_local_1(Heap* heap, Value* error, int32_t, Value* params,
                                       void*) {
    return create_server(heap, error, params[0].value, true);
}

Value native_tcp_server_close_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpServer* server = open_server(heap, error, params[0]);
    if (!server) return NONE_VALUE;
    // As with a connection, the flag goes first so the descriptor is closed only once.
    server->closed = true;
    if (close(server->fd) != 0) return native_fail(heap, error, "I/O error");
    return NONE_VALUE;
}

Value native_tcp_server_accept_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    TcpServer* server = open_server(heap, error, params[0]);
    if (!server) return NONE_VALUE;
    int32_t timeout = params[1].value;
    if (timeout >= 0) {
        int ready = wait_ready(server->fd, POLLIN, timeout);
        if (ready < 0) return native_fail(heap, error, "I/O error");
        // A timeout gives null without an error, so a script can tell it from a failure.
        if (ready == 0) return NONE_VALUE;
    }
    // The new socket is left blocking, which matches the mode 0 that a fresh TcpConnection
    // records.
    int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return would_block() ? NONE_VALUE : native_fail(heap, error, "I/O error");
    set_no_delay(fd);
    return wrap_record<TcpConnection>(heap, error, fd, TCP_CONNECTION_HANDLE);
}

// The address native is one template entered twice, with true for the peer and false for this end.
const NativeEntry TCP_BLOCKING_NATIVES[] = {
    {"tcp_connection_open#2", native_tcp_connection_open_2},
    {"tcp_connection_close#1", native_tcp_connection_close_1},
    {"tcp_connection_read#5", native_tcp_connection_read_5},
    {"tcp_connection_write#5", native_tcp_connection_write_5},
    {"tcp_connection_get_remote_address#1", native_tcp_connection_address_1<true>},
    {"tcp_connection_get_local_address#1", native_tcp_connection_address_1<false>},
    {"tcp_server_create#1", native_tcp_server_create_1},
    {"tcp_server_create_local#1", native_tcp_server_create_local_1},
    {"tcp_server_close#1", native_tcp_server_close_1},
    {"tcp_server_accept#2", native_tcp_server_accept_2},
};

}  // namespace

bool register_tcp_blocking_natives(Heap* heap) {
    return register_natives(heap, TCP_BLOCKING_NATIVES);
}
