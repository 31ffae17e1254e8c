// The loop's timer list: immediate timers first (newest first), then delayed timers by due
// time, compared by wrapping 32-bit subtraction, newest first among equal due times. A pass
// only ever looks at the head of the list.

#include "io/async_loop.h"
#include "runtime/oriel.h"

namespace {

// True when due time a is earlier than b on the wrapping tick counter.
bool earlier(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

void insert_timer(AsyncLoop* loop, AsyncTimer* timer) {
    AsyncTimer** link = &loop->timers;
    if (!timer->immediate) {
        // Past the immediate timers and every delayed timer due before this one.
        while (*link && ((*link)->immediate || earlier((*link)->due, timer->due)))
            link = &(*link)->next;
    }
    timer->next = *link;
    *link = timer;
}

void run_due_timers(AsyncLoop* loop) {
    Heap* heap = loop->heap;
    std::unique_lock<std::mutex> guard(loop->lock);
    bool have_now = false;
    uint32_t now = 0;
    while (AsyncTimer* timer = loop->timers) {
        if (!timer->immediate) {
            if (!have_now) {
                now = tick_counter();
                have_now = true;
            }
            if (int32_t(timer->due - now) > 0) break;
        }
        loop->timers = timer->next;
        guard.unlock();
        run_callback(heap, timer->callback, 1, &timer->data);
        unref_value(heap, timer->callback);
        unref_value(heap, timer->data);
        delete timer;
        guard.lock();
    }
}

void free_timers(AsyncLoop* loop) {
    while (AsyncTimer* timer = loop->timers) {
        loop->timers = timer->next;
        delete timer;
    }
}
