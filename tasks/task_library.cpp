// Registration of the task library: the process-wide ids, the per-heap callbacks record, and
// the natives in their fixed order (native indices must match in every Heap).

#include "tasks/task_library.h"

#include <mutex>

#include "runtime/oriel.h"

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

}  // namespace

const TaskLibraryIds& task_library_ids() {
    std::call_once(ids_reserved, reserve_ids);
    return ids;
}
