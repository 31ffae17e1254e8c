// The natives that drive the event loop from scripts: async_process, async_run_later and
// async_quit, and the registration of the whole loop and TCP part.

#include <new>

#include "io/async_library.h"
#include "io/async_loop.h"
#include "io/tcp_async.h"
#include "io/tcp_blocking.h"
#include "runtime/oriel.h"

namespace {

// The loop for async_process and async_quit, which refuse to drive an integrated loop.
AsyncLoop* driving_loop(Heap* heap, Value* error, const char* message) {
    AsyncLoop* loop = require_async_loop(heap, error);
    if (loop && loop->notify) {
        native_fail(heap, error, message);
        return nullptr;
    }
    return loop;
}

void store_quit_value(AsyncLoop* loop, Value value) {
    unref_value(loop->heap, loop->quit_value);
    loop->quit_value = NONE_VALUE;
    if (ref_value(loop->heap, value) == OK) loop->quit_value = value;
}

Value take_quit_value(AsyncLoop* loop) {
    Value value = loop->quit_value;
    loop->quit_value = NONE_VALUE;
    unref_value(loop->heap, value);  // nothing allocates before it reaches the caller
    return value;
}

// Passes until the quit flag is set; limit >= 0 makes it a single pass of at most that wait.
Value process_loop(Heap* heap, Value* error, int limit) {
    AsyncLoop* loop =
        driving_loop(heap, error, "can't use async_process when integrated with other event loop");
    if (!loop) return NONE_VALUE;
    take_quit_value(loop);
    loop->quit = limit >= 0;
    do {
        int wait = compute_wait(loop, limit);
        int count = loop->queue.dequeue(wait, loop->batch);
        if (process_batch(loop, loop->batch, count, error) != OK) return NONE_VALUE;
    } while (!loop->quit);
    return take_quit_value(loop);
}

Value native_async_process_0(Heap* heap, Value* error, int32_t, Value*, void*) {
    return process_loop(heap, error, -1);
}

Value native_async_process_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t timeout = params[0].value;
    return process_loop(heap, error, timeout >= 0 ? timeout : -1);
}

Value native_async_run_later_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    AsyncLoop* loop = require_async_loop(heap, error);
    if (!loop) return NONE_VALUE;
    auto* timer = new (std::nothrow) AsyncTimer;
    if (!timer || ref_value(heap, params[1]) != OK) {
        delete timer;
        return native_fail(heap, error, "out of memory");
    }
    if (ref_value(heap, params[2]) != OK) {
        unref_value(heap, params[1]);
        delete timer;
        return native_fail(heap, error, "out of memory");
    }
    int32_t delay = params[0].value;
    timer->immediate = delay == 0;
    timer->due = tick_counter() + uint32_t(delay);
    timer->callback = params[1];
    timer->data = params[2];
    {
        std::lock_guard<std::mutex> guard(loop->lock);
        insert_timer(loop, timer);
    }
    // An integrated loop's waiting thread must recompute its wait for the new timer.
    if (loop->notify) loop->queue.post();
    return NONE_VALUE;
}

Value quit_with(Heap* heap, Value* error, Value value) {
    AsyncLoop* loop =
        driving_loop(heap, error, "can't use async_quit when integrated with other event loop");
    if (!loop) return NONE_VALUE;
    store_quit_value(loop, value);
    loop->quit = true;
    return NONE_VALUE;
}

Value native_async_quit_0(Heap* heap, Value* error, int32_t, Value*, void*) {
    return quit_with(heap, error, NONE_VALUE);
}

Value native_async_quit_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return quit_with(heap, error, params[0]);
}

const NativeEntry LOOP_NATIVES[] = {
    {"async_process#0", native_async_process_0},
    {"async_process#1", native_async_process_1},
    {"async_run_later#3", native_async_run_later_3},
    {"async_quit#0", native_async_quit_0},
    {"async_quit#1", native_async_quit_1},
};

}  // namespace

bool register_async_library(Heap* heap) {
    if (!register_natives(heap, LOOP_NATIVES)) return false;
    return register_tcp_blocking_natives(heap) && register_tcp_async_natives(heap);
}
