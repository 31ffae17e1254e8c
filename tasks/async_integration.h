// How a Heap's asynchronous I/O loop joins the channel-set waits of its thread. The I/O
// library hands over two hooks (registered on the Heap with register_async_integration):
// `integrate` is called once, by dispatcher_integrate_async#0, with the notify procedure and
// its data; from then on the I/O library calls notify (from its own waiting thread) whenever
// I/O work is ready, and the Heap's thread calls `process` at its next channel_set_receive#4
// to run that work (the I/O callbacks) on the Heap's own thread.
#pragma once

#include <atomic>
#include <mutex>

#include "tasks/sync.h"

struct Heap;
struct ChannelSet;

// The notify procedure: data is the Heap's AsyncIntegration. Safe to call from any thread.
using AsyncNotifyFunction = void (*)(void* data);
// Installs the notify procedure in the Heap's I/O loop and starts its waiting side.
using AsyncIntegrateFunction = void (*)(Heap* heap, AsyncNotifyFunction notify,
                                        void* notify_data);
// Runs the pending I/O work on the Heap's own thread.
using AsyncProcessFunction = void (*)(Heap* heap);

// One per Heap, stored under the task library's async-integration key and freed with the Heap.
struct AsyncIntegration {
    AsyncIntegrateFunction integrate = nullptr;
    AsyncProcessFunction process = nullptr;
    bool active = false;  // set by dispatcher_integrate_async#0, for good
    std::mutex lock;      // guards waited_set, waited_event and busy
    AutoResetEvent event;  // signalled when busy is cleared
    ChannelSet* waited_set = nullptr;  // the set this Heap's thread waits on, or none
    AutoResetEvent* waited_event = nullptr;  // that set's ready event
    std::atomic<bool> pending{false};  // I/O work waits for `process`
    bool busy = false;  // a notification is touching the waited set right now
};

// Creates the Heap's AsyncIntegration with the I/O loop's two hooks and stores it under the
// async-integration key. False when memory runs out.
[[nodiscard]] bool register_async_integration(Heap* heap, AsyncIntegrateFunction integrate,
                                              AsyncProcessFunction process);

// The Heap's AsyncIntegration, or nullptr when none was registered.
AsyncIntegration* get_async_integration(Heap* heap);

// The notify procedure handed to `integrate`: marks I/O work as pending and wakes the set the
// Heap's thread is waiting on, if any. `data` is the AsyncIntegration.
void async_integration_notify(void* data);

// Registers dispatcher_get_time#0 and dispatcher_integrate_async#0. False when memory runs out.
[[nodiscard]] bool register_dispatcher_natives(Heap* heap);
