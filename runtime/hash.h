// Hash internals shared by equality, the collector and weak references.
//
// A hash of power s has 2^s data words (key at even word w, value at w + 1) and a bitmap of:
// 2^s reference bits (one per data word); 2^s state bits (bit w: entry ever used, bit w + 1:
// entry live); the insertion-order list of (s - 1)-bit entry numbers; one spare word so the
// list can be read two words at a time. The slot's type counts insertions since the last
// rebuild, its length the live entries.
#pragma once

#include <cstdint>

#include "runtime/heap.h"

constexpr int INITIAL_HASH_POWER = 3;
constexpr int MAX_HASH_POWER = 29;
constexpr int EQUALITY_BUDGET = 50;

inline uint32_t hash_bitmap_words(uint32_t s) {
    return ((s - 1) * (1u << s) + 31) / 32 + ((1u << (s + 1)) + 31) / 32 + 1;
}
inline int64_t hash_storage_bytes(uint32_t s) {
    return int64_t(hash_bitmap_words(s)) * 4 + (int64_t(1) << s) * 4;
}

inline bool hash_used(const ObjectSlot* slot, uint32_t w) {
    uint32_t bit = (1u << slot->capacity) + w;
    return (slot->bits[bit >> 5] >> (bit & 31)) & 1;
}
inline bool hash_live(const ObjectSlot* slot, uint32_t w) { return hash_used(slot, w + 1); }

inline Value hash_word(const ObjectSlot* slot, uint32_t w) {
    const uint32_t* data = static_cast<const uint32_t*>(slot->data);
    return Value{static_cast<int32_t>(data[w]), int32_t((slot->bits[w >> 5] >> (w & 31)) & 1)};
}

// The entry number at a position of the insertion-order list.
uint32_t hash_order_entry(const ObjectSlot* slot, uint32_t position);

// Key word of the live entry equal to `key` (which lives in key_heap), or -1.
int64_t hash_find(Heap* heap, const ObjectSlot* slot, Heap* key_heap, Value key, int budget);

// Removes the entry with an equal key; HASH_KEY_NOT_FOUND when there is none.
[[nodiscard]] int hash_remove(Heap* heap, ObjectSlot* slot, Value key, Value* old_value);

// ---- Equality (equality.cpp) ----

// Robert Jenkins' 32-bit integer mix, which spreads the value hash over the probe start.
uint32_t mix_hash(uint32_t a);
uint32_t value_hash(Heap* heap, Value v, int budget);
bool values_equal(Heap* heap_a, Value a, Heap* heap_b, Value b, int budget);

// Opened by every outermost equality question (compare_values, hash lookups); nested
// questions share its limit on followed references.
struct EqualityScope {
    EqualityScope();
    ~EqualityScope();
    EqualityScope(const EqualityScope&) = delete;
    EqualityScope& operator=(const EqualityScope&) = delete;
};
