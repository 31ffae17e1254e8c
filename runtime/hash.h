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
#include "runtime/oriel.h"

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

// Where the probe for a key of this value hash starts, before masking to the table size.
inline uint32_t probe_start(uint32_t hash) { return mix_hash(hash) << 1; }

// An insertion now would rebuild the table first.
inline bool hash_rebuild_due(const ObjectSlot* slot) {
    return int64_t(slot->type) >= (int64_t(1) << slot->capacity) / 4;
}

// The entry number at a position of the insertion-order list.
uint32_t hash_order_entry(const ObjectSlot* slot, uint32_t position);

// Key word of the live entry equal to `key` (which lives in key_heap), or -1.
int64_t hash_find(Heap* heap, const ObjectSlot* slot, Heap* key_heap, Value key, int budget);

// Removes the entry with an equal key; HASH_KEY_NOT_FOUND when there is none.
[[nodiscard]] int hash_remove(Heap* heap, ObjectSlot* slot, Value key, Value* old_value);

// ---- Constant keys ----
//
// Code that reads or writes a hash through a literal key (`h{"x"}`, `h{3}`) knows the key's
// probe start when it is translated, and most keys met on the probe are told apart from it
// without the general equality: an integer key equals only the same integer, and a constant
// string only itself, because constant strings are interned (one per content) and no other
// kind of key but a plain string or array can equal one. The short probe below walks the
// table exactly as hash_find does and gives up (HASH_PROBE_UNSURE) at the first live key it
// cannot tell apart that way; there is no cached state to go stale.

constexpr int64_t HASH_PROBE_ABSENT = -1;
constexpr int64_t HASH_PROBE_UNSURE = -2;

// True when `key` is an integer or a constant string that loaded code keeps alive (so its
// content never changes); *probe is then the key's probe start.
bool constant_key_probe(Heap* heap, Value key, uint32_t* probe);

// The short probe for a constant key: its key word, HASH_PROBE_ABSENT, or HASH_PROBE_UNSURE.
inline int64_t hash_probe_constant(const Heap* heap, const ObjectSlot* slot, Value key,
                                   uint32_t probe) {
    const uint32_t* bits = slot->bits;
    const int32_t* data = static_cast<const int32_t*>(slot->data);
    uint32_t size = 1u << slot->capacity, mask = size - 1;
    for (uint32_t w = probe & mask;; w = (w + 2) & mask) {
        int32_t word = data[w];
        int32_t is_ref = int32_t((bits[w >> 5] >> (w & 31)) & 1);
        bool same = word == key.value && is_ref == key.is_ref;
        // Removed and never-used entries hold the integer 0, so any other key found in a key
        // word is a live entry's: the entry's state bits are needed only for the key 0.
        if (same && key.value != 0) return w;
        // w is even, so its used bit and live bit (w + 1) sit in the same bitmap word.
        uint32_t state = bits[(size + w) >> 5] >> ((size + w) & 31);
        if (!(state & 1)) return HASH_PROBE_ABSENT;
        if (!(state & 2)) continue;
        if (same) return w;
        // An integer key differs from everything but itself; a constant string from integers
        // and from every other constant string.
        if (!key.is_ref || !is_ref) continue;
        if (word >= 1 && uint32_t(word) < heap->size) {
            const ObjectSlot* other = &heap->slots[word];
            if (other->length >= 0 && (other->flags & SLOT_CONST)) continue;
        }
        return HASH_PROBE_UNSURE;
    }
}

// Key word of `key`, a constant key of this probe start, or -1 when absent.
int64_t hash_find_constant(Heap* heap, const ObjectSlot* slot, Value key, uint32_t probe);

// set_hash_elem on a live hash slot for a constant key of this probe start.
[[nodiscard]] int hash_set_constant(Heap* heap, ObjectSlot* slot, Value key, uint32_t probe,
                                    Value v);

// ---- Equality (equality.cpp) ----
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
