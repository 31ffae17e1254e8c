// Constant strings: interned, write-protected strings, one per content. The compiler makes
// every string literal one; the table lets equal literals share a slot.
#include "runtime/const_string.h"

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Content hash of a range (the same polynomial as the value hash of a reference-free array).
static uint32_t content_hash(const ObjectSlot* slot, int32_t offset, int32_t length) {
    uint32_t h = 0;
    for (int32_t i = 0; i < length; i++) h = h * 31 + read_raw(slot, uint32_t(offset + i));
    return h;
}

static bool same_content(const ObjectSlot* a, const ObjectSlot* b, int32_t offset,
                         int32_t length) {
    if (a->length != length) return false;
    for (int32_t i = 0; i < length; i++)
        if (read_raw(a, uint32_t(i)) != read_raw(b, uint32_t(offset + i))) return false;
    return true;
}

void forget_const_string(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    auto range = heap->const_strings.equal_range(content_hash(slot, 0, slot->length));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == index) {
            heap->const_strings.erase(it);
            return;
        }
    }
}

static uint32_t find_const_string(Heap* heap, uint32_t hash, const ObjectSlot* source,
                                  int32_t offset, int32_t length) {
    auto range = heap->const_strings.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (same_content(&heap->slots[it->second], source, offset, length)) return it->second;
    return 0;
}

// Copies the range into a new constant string of the narrowest width and enters it.
static int make_const_string(Heap* heap, Heap* source, Value v, int32_t offset, int32_t length,
                             uint32_t hash, Value* out) {
    const ObjectSlot* from = &source->slots[v.value];
    uint32_t largest = 0;
    for (int32_t i = 0; i < length; i++) {
        uint32_t word = read_raw(from, uint32_t(offset + i));
        if (word > largest) largest = word;
    }
    uint32_t index = new_array_slot(heap, uint32_t(length), width_for(largest));
    if (!index) return OUT_OF_MEMORY;
    ObjectSlot* slot = &heap->slots[index];
    from = &source->slots[v.value];  // the allocation may have moved the table
    for (int32_t i = 0; i < length; i++) write_raw(slot, uint32_t(i), read_raw(from, uint32_t(offset + i)));
    slot->length = length;
    slot->flags = SLOT_STRING | SLOT_CONST;
    try {
        heap->const_strings.emplace(hash, index);
    } catch (...) {
        release_object_storage(heap, index);
        release_new_slot(heap, index);
        return OUT_OF_MEMORY;
    }
    *out = finish_new_object(heap, index);
    return out->value ? OK : OUT_OF_MEMORY;
}

int get_const_string(Heap* heap, Heap* source, Value v, int32_t offset, int32_t length,
                     Value* out) {
    ObjectSlot* from = live_slot(source, v);
    if (!from || !slot_is_array(from) || !(from->flags & SLOT_STRING)) return INVALID_ARRAY_ACCESS;
    if (length < 0) {
        if (source == heap && (from->flags & SLOT_CONST)) {
            *out = v;
            return OK;
        }
        offset = 0;
        length = from->length;
    }
    if (offset < 0 || int64_t(offset) + length > from->length) return OUT_OF_BOUNDS;
    for (int32_t i = 0; i < length; i++)
        if (ref_bit(from->bits, uint32_t(offset + i))) return INVALID_ARRAY_ACCESS;
    uint32_t hash = content_hash(from, offset, length);
    uint32_t found = find_const_string(heap, hash, from, offset, length);
    if (!found) return make_const_string(heap, source, v, offset, length, hash, out);
    // An existing string may be unreachable; the caller gets the same guarantee as for a
    // new one.
    int error = root_list_add(heap, &heap->temp_roots, found);
    if (error) return error;
    *out = ref_value_of(int32_t(found));
    return OK;
}
