// The task library's shared-memory half: compute pools with their jobs and parallel loops,
// parent references, atomics on shared arrays, barriers and the process-wide globals.
#pragma once

#include "runtime/oriel.h"

struct Heap;
struct TaskLibraryCallbacks;

// compute_task_* and parent_ref_*; the compute natives get the callbacks as data.
[[nodiscard]] bool register_compute_natives(Heap* heap, TaskLibraryCallbacks* callbacks);

// global_*, atomic_* and barrier_*, in that order; global_get#1 and global_add#2 get the
// callbacks as data.
[[nodiscard]] bool register_shared_memory_natives(Heap* heap, TaskLibraryCallbacks* callbacks);

// The pieces registered by the two functions above, one per file.
[[nodiscard]] bool register_parent_ref_natives(Heap* heap);
[[nodiscard]] bool register_global_natives(Heap* heap, TaskLibraryCallbacks* callbacks);
[[nodiscard]] bool register_atomic_natives(Heap* heap);
[[nodiscard]] bool register_barrier_natives(Heap* heap);

// Where the parent_ref_* natives of a Heap read. Inside a worker running a chunk of a
// parallel loop that is the loop's calling Heap, blocked until every chunk has ended;
// elsewhere the Heap itself. `cache` (a hash of word -> clone in the reading Heap, or null)
// is set only while a loop runs, because outside one a word may name a different object by
// the next call.
struct ParentAccess {
    Heap* source;
    Value* cache;
};
ParentAccess parent_access(Heap* heap);
