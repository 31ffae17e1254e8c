// Tasks: a script function running on a thread of its own, in a Heap of its own. A task and
// its creator side talk through two bounded queues (inbound to the task, outbound from it)
// kept in a transfer heap that belongs to the shared Task record and is touched only under
// the record's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"
#include "tasks/task_library.h"

struct Heap;

// Messages a queue holds before senders wait.
constexpr int32_t TASK_QUEUE_LIMIT = 100;

struct Task {
    // One per handle in any Heap (the self handle in the transfer heap included) plus one for
    // the running thread; the record is destroyed when it reaches 0.
    std::atomic<int32_t> refs{1};
    TaskLibraryCallbacks callbacks{};
    bool load_scripts = false;
    char* script_name = nullptr;
    char* function_name = nullptr;  // name#arity
    Heap* transfer = nullptr;       // plain Heap holding everything in transit
    Value inbound;                  // creator side to task, externally referenced
    Value outbound;                 // task to creator side, externally referenced
    int32_t queue_limit = TASK_QUEUE_LIMIT;
    Value params;       // referenced until the thread has copied it out
    Value self_handle;  // referenced until the thread ends
    std::mutex lock;    // guards the transfer heap and both queues
    // Announces every change of either queue to every waiter, senders and receivers alike.
    // A single auto-reset event would wake only one of them, and the wrong one (waiting on
    // the other queue) would swallow the wake-up meant for the right one.
    std::condition_variable changed;
};

// Registers the task natives (task_create#2/#3/#4 with the callbacks as data, task_get#0,
// task_send#1/#2, task_receive#0/#1, task_receive_wait#1/#2, task_sleep#1). False when memory
// runs out.
[[nodiscard]] bool register_task_natives(Heap* heap, TaskLibraryCallbacks* callbacks);
