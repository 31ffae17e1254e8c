// The event loop record: its creation under the per-heap key, its teardown with the Heap,
// the sources it dispatches to, and one pass over a dequeued batch.

#include "io/async_loop.h"

#include <unistd.h>

#include <ctime>
#include <new>

#include "io/tcp_async.h"
#include "runtime/oriel.h"

namespace {

int loop_key = 0;

void destroy_loop(AsyncLoop* loop) {
    while (ConnectResult* result = loop->results) {
        loop->results = result->next;
        if (result->fd >= 0) close(result->fd);
        delete result;  // the Heap is gone: its values need no release
    }
    free_timers(loop);
    delete loop;
}

// Called when the Heap is destroyed, after all its handles were released: the waiting
// thread of an integration ends, and whatever still waits on a socket is freed without
// touching the Heap's values.
void detach_heap(void* data) {
    auto* loop = static_cast<AsyncLoop*>(data);
    loop->heap = nullptr;
    {
        std::lock_guard<std::mutex> guard(loop->integration_lock);
        loop->stopping = true;
        loop->integration_event.notify_all();
    }
    loop->queue.post();
    loop->closed_sources = nullptr;
    while (AsyncSource* source = loop->sources) delete source;
    {
        std::lock_guard<std::mutex> guard(loop->lock);
        free_timers(loop);
    }
    loop->quit_value = NONE_VALUE;
    release_loop(loop);
}

// Completes the operations of a source that the socket reported ready.
void dispatch(AsyncSource* source, uint32_t ready) {
    if (source->fd < 0) {
        source->abort_waiting();
        return;
    }
    source->complete(ready);
    source->arm();
}

void free_results(Heap* heap, ConnectResult* result) {
    while (result) {
        ConnectResult* next = result->next;
        if (result->fd >= 0) close(result->fd);
        unref_value(heap, result->callback);
        unref_value(heap, result->data);
        delete result;
        result = next;
    }
}

// Hands finished connection attempts to their callbacks, newest first.
int deliver_connect_results(AsyncLoop* loop, Value* error) {
    Heap* heap = loop->heap;
    ConnectResult* result;
    {
        std::lock_guard<std::mutex> guard(loop->lock);
        result = loop->results;
        loop->results = nullptr;
    }
    while (result) {
        ConnectResult* next = result->next;
        Value handle = NONE_VALUE;
        if (result->fd >= 0) {
            handle = make_async_connection(heap, loop, result->fd);
            result->fd = -1;  // consumed either way
            if (!handle.value) {
                free_results(heap, result);
                *error = create_error_string(heap, "out of memory");
                return OUT_OF_MEMORY;
            }
        }
        Value arguments[2] = {result->data, handle};
        run_callback(heap, result->callback, 2, arguments);
        unref_value(heap, result->callback);
        unref_value(heap, result->data);
        delete result;
        result = next;
    }
    return OK;
}

}  // namespace

uint32_t tick_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

AsyncLoop* find_async_loop(Heap* heap) {
    alloc_heap_key(&loop_key);
    return static_cast<AsyncLoop*>(get_heap_data(heap, loop_key));
}

AsyncLoop* get_async_loop(Heap* heap) {
    if (AsyncLoop* loop = find_async_loop(heap)) return loop;
    auto* loop = new (std::nothrow) AsyncLoop;
    if (!loop) return nullptr;
    loop->heap = heap;
    if (!loop->queue.open()) {
        delete loop;
        return nullptr;
    }
    if (set_heap_data(heap, loop_key, loop, detach_heap) != OK) return nullptr;
    return loop;
}

AsyncLoop* require_async_loop(Heap* heap, Value* error) {
    AsyncLoop* loop = get_async_loop(heap);
    if (!loop) *error = create_error_string(heap, "can't create IO completion port");
    return loop;
}

void retain_loop(AsyncLoop* loop) { loop->references.fetch_add(1); }

void release_loop(AsyncLoop* loop) {
    if (loop->references.fetch_sub(1) == 1) destroy_loop(loop);
}

void run_callback(Heap* heap, Value function, int32_t count, const Value* arguments) {
    Value error = NONE_VALUE;
    call_function(heap, function, count, &error, arguments);
    if (error.value != 0) dump_value(heap, error, true);
}

int compute_wait(AsyncLoop* loop, int limit) {
    std::lock_guard<std::mutex> guard(loop->lock);
    AsyncTimer* first = loop->timers;
    if (!first) return limit;
    if (first->immediate) return 0;
    int32_t wait = int32_t(first->due - tick_counter());
    if (wait < 0) wait = 0;
    if (limit >= 0 && wait > limit) wait = limit;
    return wait;
}

int process_batch(AsyncLoop* loop, const QueueEntry* batch, int count, Value* error) {
    // A callback may run a nested pass that refills the batch, so work from a copy, and hold
    // each source so that none is freed while an entry still names it.
    QueueEntry entries[QUEUE_BATCH_SIZE];
    for (int i = 0; i < count; i++) {
        entries[i] = batch[i];
        if (entries[i].source) static_cast<AsyncSource*>(entries[i].source)->holds++;
    }
    for (int i = 0; i < count; i++) {
        auto* source = static_cast<AsyncSource*>(entries[i].source);
        if (!source) continue;  // a posted wake-up
        dispatch(source, entries[i].ready);
        source->holds--;
        source->release();
    }
    AsyncSource* closed = loop->closed_sources;
    loop->closed_sources = nullptr;
    while (closed) {
        AsyncSource* next = closed->next_closed;
        closed->abort_waiting();
        closed->holds--;
        closed->release();
        closed = next;
    }
    if (int code = deliver_connect_results(loop, error)) return code;
    run_due_timers(loop);
    return OK;
}

// ---- Sources ----

AsyncSource::AsyncSource(AsyncLoop* owner, int source_kind, int socket)
    : loop(owner), kind(source_kind), fd(socket) {
    retain_loop(loop);
    next = loop->sources;
    if (next) next->previous = this;
    loop->sources = this;
}

AsyncSource::~AsyncSource() {
    if (fd >= 0) ::close(fd);
    if (previous) previous->next = next;
    else loop->sources = next;
    if (next) next->previous = previous;
    release_loop(loop);
}

void AsyncSource::arm() {
    if (fd >= 0) loop->queue.arm(fd, this, waiting_operations());
}

void AsyncSource::close_socket() {
    if (fd < 0) return;
    bool waiting = waiting_operations() != 0;
    loop->queue.remove(fd);
    ::close(fd);
    fd = -1;
    if (!waiting) return;
    holds++;
    next_closed = loop->closed_sources;
    loop->closed_sources = this;
    loop->queue.post();
}

void AsyncSource::release() {
    if (handle_alive || holds > 0) return;
    if (fd >= 0 && waiting_operations()) return;
    if (loop->heap) release_values(loop->heap);
    delete this;
}
