// Asynchronous TCP records and natives. Overlapped operations are emulated: starting one
// stores its arguments and arms the loop's completion queue; when the socket is reported
// ready the loop makes the non-blocking call, and a call that would still block leaves the
// operation pending for the next report. Only the Heap's thread touches these records.

#include "io/tcp_async.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "io/async_library.h"
#include "io/async_loop.h"
#include "io/service_threads.h"
#include "io/tcp_socket.h"
#include "runtime/oriel.h"

namespace {

// These bits appear in two masks of a connection. In `pending` a bit means the operation holds
// references and bars a second one of its kind; in `started` it means the socket is to be watched
// for it. A read on an open socket sets 1 in both masks, a read on a closed one only in `pending`.
constexpr uint32_t PENDING_READ = 1;
constexpr uint32_t PENDING_WRITE = 2;

// Reads errno, so it must directly follow the failed call. EINTR counts as blocking here, which
// leaves an interrupted operation pending for another try at the next readiness report.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// References the values an operation keeps until its callback ran; false (nothing kept)
// when memory runs out.
bool keep_values(Heap* heap, const Value* values, int count) {
    for (int i = 0; i < count; i++) {
        // A failure at index i gives back the values before it, so the caller has nothing to undo.
        // If the third of three fails, i is 2 and the loop drops values 1 and 0.
        if (ref_value(heap, values[i]) != OK) {
            while (i-- > 0) unref_value(heap, values[i]);
            return false;
        }
    }
    return true;
}

// Undoes keep_values for operations that end without their callback: those cut off by
// release_values, and a connection attempt that got no thread.
void drop_values(Heap* heap, const Value* values, int count) {
    for (int i = 0; i < count; i++) unref_value(heap, values[i]);
}

// A read and a write can be pending side by side because each has its own values, buffer and bit.
// A set `pending` bit means the matching values are referenced; either the finish method or
// release_values clears the bit and drops them, so they must not be dropped anywhere else.
struct AsyncConnection final : AsyncSource {
    uint32_t pending = 0;  // PENDING_* bits
    uint32_t started = 0;  // the pending operations that reached an open socket
    // The array stays referenced for the whole wait because the bytes are copied into it only on
    // completion. A write keeps no array, as its bytes are copied out when it starts.
    Value read_callback, read_data, read_array;
    int32_t read_offset = 0, read_length = 0;
    Value write_callback, write_data;
    int32_t write_length = 0;
    uint8_t read_buffer[ASYNC_BUFFER_SIZE];
    uint8_t write_buffer[ASYNC_BUFFER_SIZE];

    AsyncConnection(AsyncLoop* owner, int socket) : AsyncSource(owner, ASYNC_KIND_CONNECTION, socket) {}

    // Built from `started`, not `pending`, so an operation recorded on a closed socket never asks
    // for readiness.
    uint32_t waiting_operations() const override {
        return ((started & PENDING_READ) ? QUEUE_READABLE : 0) |
               ((started & PENDING_WRITE) ? QUEUE_WRITABLE : 0);
    }

    // Ends the read and passes (data, count) to the callback. A positive count is the bytes
    // stored, 0 covers end of stream, a socket error and an abort, and -1 means the bytes could
    // not be stored in the array.
    void finish_read(int32_t count) {
        Heap* heap = loop->heap;
        // The bit and the fields are cleared before the callback runs, so the callback may start
        // the next read on this connection. The locals carry the old references past whatever that
        // read stores in the fields.
        pending &= ~PENDING_READ;
        started &= ~PENDING_READ;
        Value callback = read_callback, data = read_data, array = read_array;
        read_callback = read_data = read_array = NONE_VALUE;
        // With offset 10 and count 300, buffer bytes 0 to 299 go to the array from offset 10 on. A
        // failed copy changes the count to -1, but the callback still runs.
        if (count > 0 && set_array_bytes(heap, array, read_offset, count, read_buffer) != OK)
            count = -1;
        // The array has served its purpose after the copy. The callback and its data must stay
        // referenced until the call has returned.
        unref_value(heap, array);
        Value arguments[2] = {data, int_value(count)};
        run_callback(heap, callback, 2, arguments);
        unref_value(heap, callback);
        unref_value(heap, data);
    }

    // Same order as finish_read. The count may be smaller than write_length, since one send() can
    // take only part of the bytes; the rest is not sent from here, so the callback's receiver has
    // to start another write for it.
    void finish_write(int32_t count) {
        Heap* heap = loop->heap;
        pending &= ~PENDING_WRITE;
        started &= ~PENDING_WRITE;
        Value callback = write_callback, data = write_data;
        write_callback = write_data = NONE_VALUE;
        Value arguments[2] = {data, int_value(count)};
        run_callback(heap, callback, 2, arguments);
        unref_value(heap, callback);
        unref_value(heap, data);
    }

    void complete(uint32_t ready) override {
        if ((started & PENDING_READ) && (ready & QUEUE_READABLE)) {
            ssize_t received = recv(fd, read_buffer, size_t(read_length), 0);
            // Five bytes received give finish_read(5), while end of stream and a hard error both
            // give 0. If the call would block, nothing is finished and the bits stay set.
            if (received >= 0 || !would_block()) finish_read(received > 0 ? int32_t(received) : 0);
        }
        // A read callback may have closed the socket; the write then ends with the close.
        if (fd >= 0 && (started & PENDING_WRITE) && (ready & QUEUE_WRITABLE)) {
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
            // without it SIGPIPE would by default end the process.
            ssize_t sent = send(fd, write_buffer, size_t(write_length), MSG_NOSIGNAL);
            if (sent >= 0 || !would_block()) finish_write(sent > 0 ? int32_t(sent) : 0);
        }
    }

    // Ends the started operations with count 0, so their callbacks run and their references are
    // dropped. Operations that never started are left for release_values.
    void abort_waiting() override {
        if (started & PENDING_READ) finish_read(0);
        if (started & PENDING_WRITE) finish_write(0);
    }

    void release_values(Heap* heap) override {
        // Tests `pending` rather than `started`, because a read recorded on a closed socket holds
        // references too. No callback runs here, and clearing the mask at the end keeps a second
        // call from dropping the values twice.
        if (pending & PENDING_READ) {
            Value kept[3] = {read_callback, read_data, read_array};
            drop_values(heap, kept, 3);
        }
        if (pending & PENDING_WRITE) {
            Value kept[2] = {write_callback, write_data};
            drop_values(heap, kept, 2);
        }
        pending = 0;
    }
};

// One flag is enough here, unlike the two masks of a connection: the accept native refuses a
// closed socket, so a pending accept has always started on an open one.
struct AsyncServer final : AsyncSource {
    bool accept_pending = false;
    Value accept_callback, accept_data;

    AsyncServer(AsyncLoop* owner, int socket) : AsyncSource(owner, ASYNC_KIND_SERVER, socket) {}

    uint32_t waiting_operations() const override { return accept_pending ? QUEUE_READABLE : 0; }

    // Hands the accepted socket (or -1) to the callback as a new connection (or null).
    void finish_accept(int accepted) {
        Heap* heap = loop->heap;
        // Cleared before the callback, which can therefore ask for the next client at once.
        accept_pending = false;
        Value callback = accept_callback, data = accept_data;
        accept_callback = accept_data = NONE_VALUE;
        Value connection = NONE_VALUE;
        // make_async_connection takes over the socket even when it fails, so nothing is closed
        // here. The callback then gets null, just as for a failed accept.
        if (accepted >= 0) {
            set_no_delay(accepted);
            connection = make_async_connection(heap, loop, accepted);
        }
        Value arguments[2] = {data, connection};
        run_callback(heap, callback, 2, arguments);
        unref_value(heap, callback);
        unref_value(heap, data);
    }

    void complete(uint32_t ready) override {
        if (!accept_pending || !(ready & QUEUE_READABLE)) return;
        // An accepted socket does not inherit the listener's non-blocking mode on Linux, so
        // accept4() sets it, as make_async_connection expects.
        int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A client that gave up before the accept leaves the accept waiting for the next.
        if (accepted < 0 && (would_block() || errno == ECONNABORTED)) return;
        // Errors other than those above arrive here as -1 and end the accept with null.
        finish_accept(accepted);
    }

    void abort_waiting() override {
        if (accept_pending) finish_accept(-1);
    }

    void release_values(Heap* heap) override {
        if (!accept_pending) return;
        Value kept[2] = {accept_callback, accept_data};
        drop_values(heap, kept, 2);
        accept_pending = false;
    }
};

void free_async_source(void* pointer) {
    auto* source = static_cast<AsyncSource*>(pointer);
    // Marks the handle as gone before release() runs, so the order of these two lines matters.
    source->handle_alive = false;
    source->release();
}

// The handle's source of the given kind, or nullptr with the message stored.
template <typename Record>
Record* async_record(Heap* heap, Value* error, Value handle, int kind, const char* message) {
    // The handle's void pointer is read as an AsyncSource before the record type is known, so
    // AsyncSource must remain the first base of both record types.
    auto* source = static_cast<AsyncSource*>(
        get_handle(heap, handle, tcp_handle_type(ASYNC_STREAM_HANDLE), nullptr));
    // Connections and servers share one handle type, and only `kind` tells them apart. It makes
    // the downcast valid: a server handle given to a read fails here with the stream message.
    if (source && source->kind == kind) return static_cast<Record*>(source);
    native_fail(heap, error, message);
    return nullptr;
}

AsyncConnection* async_connection(Heap* heap, Value* error, Value handle) {
    return async_record<AsyncConnection>(heap, error, handle, ASYNC_KIND_CONNECTION,
                                         "invalid async stream handle");
}

AsyncServer* async_server(Heap* heap, Value* error, Value handle) {
    return async_record<AsyncServer>(heap, error, handle, ASYNC_KIND_SERVER,
                                     "invalid async TCP server handle");
}

// Keeps a length within the record's buffers: -5 becomes 0, 300 stays 300 and 5000 becomes 1024.
// The cut is not reported as an error; the callback's count shows how much was moved.
int32_t capped_length(int32_t length) {
    return length < 0 ? 0 : length > ASYNC_BUFFER_SIZE ? ASYNC_BUFFER_SIZE : length;
}

Value native_async_tcp_connection_read_6(Heap* heap, Value* error, int32_t, Value* params,
                                         void*) {
    AsyncConnection* connection = async_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    // Must come before the fields are set, or the values of the running read would be overwritten
    // and their references lost.
    if (connection->pending & PENDING_READ)
        return native_fail(heap, error, "only one read operation can be active at a time");
    Value kept[3] = {params[4], params[5], params[1]};
    // Taken before the record is changed, so running out of memory leaves no half-recorded read
    // behind.
    if (!keep_values(heap, kept, 3)) return native_fail(heap, error, "out of memory");
    connection->pending |= PENDING_READ;
    connection->read_callback = params[4];
    connection->read_data = params[5];
    connection->read_array = params[1];
    connection->read_offset = params[2].value;
    connection->read_length = capped_length(params[3].value);
    // On a closed socket the read never starts, and so never completes.
    if (connection->fd >= 0) {
        connection->started |= PENDING_READ;
        // Arming comes last, when waiting_operations() already reports the read.
        connection->arm();
    }
    return NONE_VALUE;
}

Value native_async_tcp_connection_write_6(Heap* heap, Value* error, int32_t, Value* params,
                                          void*) {
    AsyncConnection* connection = async_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    // Also protects write_buffer, which still holds the bytes of a pending write; the copy below
    // would replace them.
    if (connection->pending & PENDING_WRITE)
        return native_fail(heap, error, "only one write operation can be active at a time");
    int32_t length = capped_length(params[3].value);
    // The bytes are copied now, so later changes to the array do not affect the write. A bad range
    // is reported at once here, whereas a read meets it only on completion.
    if (int code = get_array_bytes(heap, params[1], params[2].value, length,
                                   connection->write_buffer))
        return error_from_code(heap, error, code);
    Value kept[2] = {params[4], params[5]};
    if (!keep_values(heap, kept, 2)) return native_fail(heap, error, "out of memory");
    connection->pending |= PENDING_WRITE;
    connection->write_callback = params[4];
    connection->write_data = params[5];
    connection->write_length = length;
    if (connection->fd >= 0) {
        connection->started |= PENDING_WRITE;
        connection->arm();
    }
    return NONE_VALUE;
}

Value native_async_tcp_connection_close_1(Heap* heap, Value* error, int32_t, Value* params,
                                          void*) {
    if (AsyncConnection* connection = async_connection(heap, error, params[0]))
        connection->close_socket();
    return NONE_VALUE;
}

// [address, port] of the peer; null once the connection is closed or the peer gone.
Value native_async_tcp_connection_get_remote_address_1(Heap* heap, Value* error, int32_t,
                                                       Value* params, void*) {
    AsyncConnection* connection = async_connection(heap, error, params[0]);
    if (!connection) return NONE_VALUE;
    return socket_address_value(heap, error, connection->fd, true);
}

Value create_async_server(Heap* heap, Value* error, int32_t port, bool local_only) {
    AsyncLoop* loop = require_async_loop(heap, error);
    if (!loop) return NONE_VALUE;
    int fd = tcp_listen(port, local_only);
    if (fd < 0) return native_fail(heap, error, "I/O error");
    // A client can vanish between the readiness report and accept4(); on a blocking listener that
    // call would then stall the Heap's thread.
    if (!set_non_blocking(fd, true)) {
        close(fd);
        return native_fail(heap, error, "I/O error");
    }
    // Until this record exists the descriptor has to be closed by hand on failure; from then on
    // the record owns it.
    auto* server = new (std::nothrow) AsyncServer(loop, fd);
    if (!server) {
        close(fd);
        return native_fail(heap, error, "out of memory");
    }
    Value handle =
        create_handle(heap, tcp_handle_type(ASYNC_STREAM_HANDLE), server, free_async_source);
    // Nothing is deleted or closed here, because a failed create_handle has already freed the
    // server through free_async_source.
    if (!handle.value) return native_fail(heap, error, "out of memory");
    return handle;
}

Value native_async_tcp_server_create_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_async_server(heap, error, params[0].value, false);
}

Value native_async_tcp_server_create_local_1(Heap* heap, Value* error, int32_t, Value* params,
                                             void*) {
    return create_async_server(heap, error, params[0].value, true);
}

Value native_async_tcp_server_close_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (AsyncServer* server = async_server(heap, error, params[0])) server->close_socket();
    return NONE_VALUE;
}

Value native_async_tcp_server_accept_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    AsyncServer* server = async_server(heap, error, params[0]);
    if (!server) return NONE_VALUE;
    if (server->accept_pending)
        return native_fail(heap, error, "only one accept operation can be active at a time");
    // Checked before any reference is taken. A closed server reports an error, whereas a read on a
    // closed connection is recorded and stays silent.
    if (server->fd < 0) return native_fail(heap, error, "I/O error");
    Value kept[2] = {params[1], params[2]};
    if (!keep_values(heap, kept, 2)) return native_fail(heap, error, "out of memory");
    server->accept_pending = true;
    server->accept_callback = params[1];
    server->accept_data = params[2];
    server->arm();
    return NONE_VALUE;
}

// ---- Connection attempts on a service thread ----

struct ConnectAttempt {
    AsyncLoop* loop;  // referenced
    char* host;       // malloc'ed UTF-8
    int port;
    ConnectResult* result;  // handed to the loop when the attempt ends
};

// Runs on the service thread, where tcp_connect may block. It uses no Heap function: the callback
// and data travel untouched inside the result, and only the loop's locked list and its queue are
// shared.
void run_connect_attempt(void* argument) {
    auto* attempt = static_cast<ConnectAttempt*>(argument);
    int fd = tcp_connect(attempt->host, attempt->port);
    if (fd >= 0 && !set_non_blocking(fd, true)) {
        close(fd);
        fd = -1;
    }
    AsyncLoop* loop = attempt->loop;
    ConnectResult* result = attempt->result;
    result->fd = fd;
    {
        // The list is shared with other attempts and the loop, hence the lock. Results are pushed
        // at the front, so the latest to finish comes first. Once pushed, the result belongs to
        // the loop and must not be used here.
        std::lock_guard<std::mutex> guard(loop->lock);
        result->next = loop->results;
        loop->results = result;
    }
    // Posted after the push, so a loop woken by it finds the result. A failed attempt is posted
    // too, with fd -1.
    loop->queue.post();
    std::free(attempt->host);
    delete attempt;
    // Comes last because this may be the loop's final reference. The pointer was copied to a local
    // since the attempt is already deleted.
    release_loop(loop);
}

Value native_async_tcp_connection_open_4(Heap* heap, Value* error, int32_t, Value* params,
                                         void*) {
    AsyncLoop* loop = require_async_loop(heap, error);
    if (!loop) return NONE_VALUE;
    char* host = nullptr;
    if (int code = get_string(heap, params[0], 0, -1, &host, nullptr))
        return error_from_code(heap, error, code);
    auto* attempt = new (std::nothrow) ConnectAttempt{loop, host, params[1].value, nullptr};
    auto* result = new (std::nothrow) ConnectResult{params[2], params[3], -1, nullptr};
    Value kept[2] = {params[2], params[3]};
    // The order of the tests matters: references are taken only when both records exist, so this
    // branch has none to drop. Deleting a null pointer does nothing.
    if (!attempt || !result || !keep_values(heap, kept, 2)) {
        delete attempt;
        delete result;
        std::free(host);
        return native_fail(heap, error, "out of memory");
    }
    attempt->result = result;
    // The attempt's reference must exist before the thread starts, as the job may finish and
    // release it before the call below returns.
    retain_loop(loop);
    // On success the job owns the attempt, the host and the result, and may already have freed
    // them. On failure it has not run, so everything is undone here.
    if (!run_on_service_thread(run_connect_attempt, attempt)) {
        drop_values(heap, kept, 2);
        delete result;
        delete attempt;
        std::free(host);
        release_loop(loop);
        return native_fail(heap, error, "can't create thread");
    }
    return NONE_VALUE;
}

// The number after # is the parameter count. The natives index params up to it without looking at
// the count they are passed, so each name must agree with its function.
const NativeEntry TCP_ASYNC_NATIVES[] = {
    {"async_tcp_connection_open#4", native_async_tcp_connection_open_4},
    {"async_tcp_connection_read#6", native_async_tcp_connection_read_6},
    {"async_tcp_connection_write#6", native_async_tcp_connection_write_6},
    {"async_tcp_connection_close#1", native_async_tcp_connection_close_1},
    {"async_tcp_connection_get_remote_address#1",
     native_async_tcp_connection_get_remote_address_1},
    {"async_tcp_server_create#1", native_async_tcp_server_create_1},
    {"async_tcp_server_create_local#1", native_async_tcp_server_create_local_1},
    {"async_tcp_server_close#1", native_async_tcp_server_close_1},
    {"async_tcp_server_accept#3", native_async_tcp_server_accept_3},
};

}  // namespace

// Takes over the descriptor in every case, so callers must not close it after a failure.
Value make_async_connection(Heap* heap, AsyncLoop* loop, int fd) {
    auto* connection = new (std::nothrow) AsyncConnection(loop, fd);
    if (!connection) {
        close(fd);
        return NONE_VALUE;
    }
    // A failed handle frees the record through free_async_source, closing the socket.
    return create_handle(heap, tcp_handle_type(ASYNC_STREAM_HANDLE), connection,
                         free_async_source);
}

bool register_tcp_async_natives(Heap* heap) {
    return register_natives(heap, TCP_ASYNC_NATIVES);
}
