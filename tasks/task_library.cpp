// Registration of the task library: the process-wide ids, the per-heap callbacks record, and
// the natives in their fixed order (native indices must match in every Heap).

#include "tasks/task_library.h"

#include <mutex>
#include <new>

#include "runtime/oriel.h"
#include "tasks/async_integration.h"
#include "tasks/channel.h"
#include "tasks/channel_set.h"
#include "tasks/compute.h"
#include "tasks/heap_natives.h"
#include "tasks/task.h"

namespace {

TaskLibraryIds ids;
std::once_flag ids_reserved;

void reserve_ids() {
    int first = 0;
    alloc_handle_types(&first, 7);
    ids.task_type = first;
    ids.heap_type = first + 1;
    ids.async_heap_type = first + 2;
    ids.heap_object_type = first + 3;
    ids.barrier_type = first + 4;
    ids.channel_type = first + 5;
    ids.channel_set_type = first + 6;
    alloc_heap_key(&ids.callbacks_key);
    alloc_heap_key(&ids.current_task_key);
    alloc_heap_key(&ids.compute_pool_key);
    alloc_heap_key(&ids.queue_heap_key);
    alloc_heap_key(&ids.parent_heap_key);
    alloc_heap_key(&ids.async_integration_key);
}

void free_callbacks(void* data) { delete static_cast<TaskLibraryCallbacks*>(data); }

}  // namespace

const TaskLibraryIds& task_library_ids() {
    std::call_once(ids_reserved, reserve_ids);
    return ids;
}

bool register_task_library(Heap* heap, CreateHeapFunction create_heap_func,
                           void* create_heap_data, LoadScriptCallback load_func,
                           void* load_data) {
    const TaskLibraryIds& library = task_library_ids();
    auto* callbacks = new (std::nothrow)
        TaskLibraryCallbacks{create_heap_func, create_heap_data, load_func, load_data};
    if (!callbacks) return false;
    // Freed with the Heap (set_heap_data frees it at once when it cannot be stored).
    if (set_heap_data(heap, library.callbacks_key, callbacks, free_callbacks)) return false;
    return register_task_natives(heap, callbacks) &&
           register_compute_natives(heap, callbacks) &&
           register_heap_natives(heap, callbacks) &&
           register_shared_memory_natives(heap, callbacks) &&
           register_channel_natives(heap) && register_channel_set_natives(heap) &&
           register_dispatcher_natives(heap);
}
