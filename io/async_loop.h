// The per-heap event loop: a completion queue, a list of timers, the results of connection
// attempts handed over by service threads, and the state for stopping the loop. Script
// callbacks run only on the Heap's thread, inside async_process or (once integrated with
// the channel-set waits of the task library) inside a channel-set wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "io/completion_queue.h"
#include "runtime/oriel.h"

struct Heap;
struct AsyncLoop;

// An asynchronous socket record (connection or server) that completions are dispatched to.
// It lives while its handle exists, while a started operation waits on the socket, and
// while the loop holds it for a pass (`holds`); release() frees it once all three are gone.
// Used only on the Heap's thread.
struct AsyncSource {
    AsyncLoop* loop;  // referenced
    int kind;         // ASYNC_KIND_*
    int fd = -1;      // -1 after close
    bool handle_alive = true;
    int holds = 0;
    AsyncSource* previous = nullptr;  // the loop's list of live sources
    AsyncSource* next = nullptr;
    AsyncSource* next_closed = nullptr;  // the loop's list of closed sources, held

    AsyncSource(AsyncLoop* owner, int source_kind, int socket);
    virtual ~AsyncSource();
    // QUEUE_* bits of the operations waiting on the open socket.
    virtual uint32_t waiting_operations() const = 0;
    // Performs the operations the socket is ready for and calls their callbacks.
    virtual void complete(uint32_t ready) = 0;
    // Completes every waiting operation as failed (the socket was closed under it).
    virtual void abort_waiting() = 0;
    // Releases the values of operations that never started (their socket was closed).
    virtual void release_values(Heap* heap) = 0;

    // Arms the completion queue for the waiting operations.
    void arm();
    // Closes the socket; waiting operations complete as failed at the next pass.
    void close_socket();
    // Frees the record when nothing keeps it any more.
    void release();
};

constexpr int ASYNC_KIND_CONNECTION = 0;
constexpr int ASYNC_KIND_SERVER = 1;

// A finished connection attempt (newest first in the loop's list).
struct ConnectResult {
    Value callback;
    Value data;  // externally referenced
    int fd;      // -1 when the attempt failed
    ConnectResult* next;
};

struct AsyncTimer {
    bool immediate;  // scheduled with delay 0
    uint32_t due;    // tick counter value
    Value callback;  // callback and data externally referenced until the callback ran
    Value data;
    AsyncTimer* next;
};

using AsyncNotify = void (*)(void* data);

struct AsyncLoop {
    // 1 for the Heap, one per source record, per running connection attempt and for an
    // active integration; the record is destroyed at 0.
    std::atomic<int> references{1};
    Heap* heap;  // nullptr once the Heap is being destroyed
    std::mutex lock;  // guards `results` and `timers`
    ConnectResult* results = nullptr;
    CompletionQueue queue;
    QueueEntry batch[QUEUE_BATCH_SIZE];
    int batch_count = 0;
    bool quit = false;
    Value quit_value = NONE_VALUE;  // externally referenced while stored
    AsyncTimer* timers = nullptr;

    // Integration: the waiting thread fills the batch, calls `notify` and sleeps until the
    // Heap's thread has processed the batch (`processed`).
    std::mutex integration_lock;
    std::condition_variable integration_event;
    AsyncNotify notify = nullptr;
    void* notify_data = nullptr;
    bool processed = false;
    bool stopping = false;  // the Heap is going away: the waiting thread ends

    // Heap's thread only.
    AsyncSource* sources = nullptr;
    AsyncSource* closed_sources = nullptr;  // closed with operations waiting
};

// The 32-bit wrapping millisecond tick counter.
uint32_t tick_counter();

// The Heap's loop, created on first use; nullptr when it cannot be created.
AsyncLoop* get_async_loop(Heap* heap);
// The Heap's loop if it exists.
AsyncLoop* find_async_loop(Heap* heap);
// get_async_loop, storing "can't create IO completion port" in *error when it fails.
AsyncLoop* require_async_loop(Heap* heap, Value* error);

void retain_loop(AsyncLoop* loop);
void release_loop(AsyncLoop* loop);

// Calls function(arguments...) and dumps its error to standard error.
void run_callback(Heap* heap, Value function, int32_t count, const Value* arguments);

// Waiting time for the next dequeue: 0 for an immediate timer, the time to the first due
// timer, capped at `limit` when limit >= 0; with no timer, `limit`.
int compute_wait(AsyncLoop* loop, int limit);

// Processes `count` dequeued entries, the closed sources, the connection results and the due
// timers, in that order. 0, or a loop-level failure stored in *error ("out of memory").
[[nodiscard]] int process_batch(AsyncLoop* loop, const QueueEntry* batch, int count,
                                Value* error);

// Timers (async_timers.cpp).
void insert_timer(AsyncLoop* loop, AsyncTimer* timer);
void run_due_timers(AsyncLoop* loop);
// Frees the timers without releasing their values (the Heap is gone).
void free_timers(AsyncLoop* loop);
