// The slower halves of some instructions, kept out of the interpreter loop: stack growth,
// building arrays, hashes and strings from stack slots, and the type tests.
#pragma once

#include <cstdint>

#include "runtime/heap.h"
#include "runtime/value.h"

// The live object a flagged word names, or nullptr (free slots, numbers beyond the table,
// integers, floats and function references alike).
inline ObjectSlot* live_object(Heap* heap, int32_t word, uint8_t flag) {
    if (!flag || word < 1 || uint32_t(word) >= heap->size) return nullptr;
    ObjectSlot* slot = &heap->slots[word];
    return slot->length < 0 ? nullptr : slot;
}

// The function a direct function reference of this Heap names, or nullptr.
inline FunctionRecord* direct_function(const Heap* heap, Value v) {
    if (!v.is_ref || v.value <= FUNCREF_BASE || v.value > MAX_REF_VALUE ||
        uint32_t(v.value) < heap->size) {
        return nullptr;
    }
    size_t id = size_t(v.value - FUNCREF_BASE);
    return id < heap->program.functions.size() ? heap->program.functions[id] : nullptr;
}

// Makes the stack hold at least `needed` entries, doubling up to the maximum stack size.
[[nodiscard]] bool grow_stack(Heap* heap, int32_t needed);

// A new array of `count` values (narrowest element size); 0 or an ErrorCode.
[[nodiscard]] int make_array_from_slots(Heap* heap, const int32_t* data, const uint8_t* flags,
                                        int32_t count, Value* out);

// A new hash of the `pairs` key/value pairs at stack position `first`; 0 or an ErrorCode.
[[nodiscard]] int make_hash_from_slots(Heap* heap, int32_t first, int32_t pairs, Value* out);

// The text of the `count` values at stack position `first` joined into a new string.
[[nodiscard]] int concat_slots(Heap* heap, int32_t first, int32_t count, Value* out);

// A new string of the code points (narrowest element size); 0 or an ErrorCode.
[[nodiscard]] int make_string_from_code_points(Heap* heap, const uint32_t* code_points,
                                               size_t count, Value* out);
