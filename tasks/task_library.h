// The task library's face to the program: its registration on a Heap, the callbacks through
// which it makes and fills the heaps of new tasks, and the process-wide handle types and
// per-heap keys that tasks, channels, heap handles, compute pools, barriers and the
// asynchronous integration share.
#pragma once

#include "loader/load_script.h"

struct Heap;

// Makes a Heap with every native library registered (the task library included), or nullptr.
using CreateHeapFunction = Heap* (*)(void* data);

// One per Heap with the library, stored under the callbacks key; tasks copy it.
struct TaskLibraryCallbacks {
    CreateHeapFunction create_heap;
    void* create_heap_data;
    LoadScriptCallback load;
    void* load_data;
};

// Handle types and per-heap keys, reserved together on first use in the process, in this
// order, so every Heap of the process agrees on them.
struct TaskLibraryIds {
    int task_type;
    int heap_type;
    int async_heap_type;
    int heap_object_type;
    int barrier_type;
    int channel_type;
    int channel_set_type;

    int callbacks_key;
    int current_task_key;
    int compute_pool_key;
    int queue_heap_key;  // marks a Heap that is the queue heap of an asynchronous channel
    int parent_heap_key;
    int async_integration_key;
};

// The ids; the first call (from any thread) reserves them.
const TaskLibraryIds& task_library_ids();

// Stores the callbacks on the Heap and registers the library's natives in their fixed order.
// False when memory runs out on the way.
[[nodiscard]] bool register_task_library(Heap* heap, CreateHeapFunction create_heap_func,
                                         void* create_heap_data, LoadScriptCallback load_func,
                                         void* load_data);
