// Helpers shared by the core natives: the families' registration and argument checks. The
// entry table and the ways a native fails are the kit of native.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/native.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Each family registers its table; register_core_natives calls them in this order. False
// when memory runs out.
[[nodiscard]] bool register_array_natives(Heap* heap);
[[nodiscard]] bool register_string_natives(Heap* heap);
[[nodiscard]] bool register_hash_natives(Heap* heap);
[[nodiscard]] bool register_reference_natives(Heap* heap);

inline bool is_integer(Value v) { return v.is_ref == 0; }

// The live array (string, shared array) a value refers to, or nullptr.
inline ObjectSlot* array_slot_of(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) ? slot : nullptr;
}
