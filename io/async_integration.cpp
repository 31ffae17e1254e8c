// Integration of the event loop with channel-set waits. The waiting thread and the Heap's
// thread alternate strictly: the waiting thread fills the batch, calls notify and sleeps
// until the Heap's thread has processed it, so the batch needs no other lock.

#include "io/async_integration.h"

#include <cstdio>
#include <cstdlib>

#include "io/async_loop.h"
#include "io/service_threads.h"
#include "runtime/oriel.h"

namespace {

[[noreturn]] void fail_integration(const char* message) {
    std::fputs(message, stderr);
    std::fflush(stderr);
    std::abort();
}

void wait_for_completions(void* argument) {
    auto* loop = static_cast<AsyncLoop*>(argument);
    for (;;) {
        int wait = compute_wait(loop, -1);
        QueueEntry entries[QUEUE_BATCH_SIZE];
        int count = loop->queue.dequeue(wait, entries);
        std::unique_lock<std::mutex> guard(loop->integration_lock);
        if (loop->stopping) break;
        for (int i = 0; i < count; i++) loop->batch[i] = entries[i];
        loop->batch_count = count;
        loop->processed = false;
        loop->notify(loop->notify_data);
        loop->integration_event.wait(guard, [loop] { return loop->processed || loop->stopping; });
        if (loop->stopping) break;
    }
    release_loop(loop);
}

// Runs when the Heap is destroyed, before its per-heap data (the notify data among it) is
// released: from then on the waiting thread never calls notify again.
void stop_waiting_thread(void* data) {
    auto* loop = static_cast<AsyncLoop*>(data);
    {
        std::lock_guard<std::mutex> guard(loop->integration_lock);
        loop->stopping = true;
        loop->integration_event.notify_all();
    }
    loop->queue.post();
    release_loop(loop);
}

}  // namespace

void async_loop_integrate(Heap* heap, void (*notify)(void* data), void* notify_data) {
    AsyncLoop* loop = get_async_loop(heap);
    if (!loop) fail_integration("can't create IO completion port\n");
    if (loop->notify) fail_integration("foreign event loop already registered!\n");
    retain_loop(loop);  // the waiting thread's
    {
        std::lock_guard<std::mutex> guard(loop->integration_lock);
        loop->notify = notify;
        loop->notify_data = notify_data;
        loop->processed = true;
    }
    retain_loop(loop);  // the cleanup's
    register_cleanup(heap, stop_waiting_thread, loop);
    if (!run_on_service_thread(wait_for_completions, loop))
        fail_integration("can't create thread for foreign event loop integration!\n");
}

void async_loop_process(Heap* heap) {
    AsyncLoop* loop = find_async_loop(heap);
    if (!loop || !loop->notify) fail_integration("foreign event loop not registered!\n");
    QueueEntry entries[QUEUE_BATCH_SIZE];
    int count;
    {
        std::lock_guard<std::mutex> guard(loop->integration_lock);
        count = loop->batch_count;
        loop->batch_count = 0;
        for (int i = 0; i < count; i++) entries[i] = loop->batch[i];
    }
    Value error = NONE_VALUE;
    if (process_batch(loop, entries, count, &error) != OK) dump_value(heap, error, true);
    std::lock_guard<std::mutex> guard(loop->integration_lock);
    loop->processed = true;
    loop->integration_event.notify_all();
}
