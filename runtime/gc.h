// Collector internals used by the object kinds that hold outside resources (handles, shared
// arrays, weak references): their release steps and the marking entry points.
#pragma once

#include <cstdint>

#include "runtime/heap.h"

// Marks a value and everything reachable from it as a root would be; used when a
// weak-reference notification makes a dying object reachable again.
void mark_value_as_root(Heap* heap, Value v);
// Whether a slot is marked in the running pass.
bool is_marked(const Heap* heap, uint32_t slot);

// Takes a handle's pointer out of its slot and runs its release (free function or
// HANDLE_OP_FREE). The slot itself stays as it is.
void release_handle(Heap* heap, uint32_t slot);
// Drops this Heap's reference to a shared array's header and its table entry.
void release_shared_array(Heap* heap, uint32_t slot);

// Notifies the weak references of every unmarked target before the sweep (weakref.cpp).
void notify_weak_targets(Heap* heap);
// Whether a target still has records (so its slot must stay reserved).
bool has_weak_records(const Heap* heap, uint32_t slot);

// The parts of a weak reference, for copying it (weakref.cpp): its target (null once gone),
// its container (none) and its key, when it has one. INVALID_ARRAY_ACCESS for anything else.
[[nodiscard]] int get_weak_ref_parts(Heap* heap, Value weak_ref, Value* target, Value* container,
                                     Value* key, bool* has_key);
// A new weak reference whose target is already gone; none when memory runs out.
Value create_empty_weak_ref(Heap* heap);
