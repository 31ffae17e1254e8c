// Array internals shared by strings, hashes, the collector and copying. Elements are stored
// at 1, 2 or 4 bytes with one reference bit each in the slot's bitmap; a value that does not
// fit the width widens the array before it is stored.
//
// ObjectSlot pointers stay valid only until the next slot allocation (the table may move);
// none of these helpers allocates a slot.
#pragma once

#include <cstdint>

#include "runtime/heap.h"

constexpr uint32_t MAX_ARRAY_CAPACITY = 0x3FFFFFFF;

inline uint32_t bitmap_words(uint32_t capacity) { return (capacity + 31) / 32; }
inline int64_t array_storage_bytes(uint32_t capacity, int width) {
    return int64_t(capacity) * width + int64_t(bitmap_words(capacity)) * 4;
}

inline uint32_t read_raw(const ObjectSlot* slot, uint32_t index) {
    switch (slot->type) {
        case TYPE_ARRAY8: return static_cast<const uint8_t*>(slot->data)[index];
        case TYPE_ARRAY16: return static_cast<const uint16_t*>(slot->data)[index];
        default: return static_cast<const uint32_t*>(slot->data)[index];
    }
}

// Stores a word that is known to fit the width.
inline void write_raw(ObjectSlot* slot, uint32_t index, uint32_t word) {
    switch (slot->type) {
        case TYPE_ARRAY8: static_cast<uint8_t*>(slot->data)[index] = uint8_t(word); break;
        case TYPE_ARRAY16: static_cast<uint16_t*>(slot->data)[index] = uint16_t(word); break;
        default: static_cast<uint32_t*>(slot->data)[index] = word; break;
    }
}

inline bool ref_bit(const uint32_t* bits, uint32_t index) {
    return (bits[index >> 5] >> (index & 31)) & 1;
}
inline void set_ref_bit(uint32_t* bits, uint32_t index, bool on) {
    if (on) bits[index >> 5] |= 1u << (index & 31);
    else bits[index >> 5] &= ~(1u << (index & 31));
}

// The bits lo..hi - 1 of a bitmap word (0 <= lo < hi <= 32).
inline uint32_t word_mask(uint32_t lo, uint32_t hi) {
    return (hi == 32 ? ~0u : (1u << hi) - 1) & ~((1u << lo) - 1);
}

// Calls visit(word index, mask) for the bitmap words that bits from..to - 1 cover, with the
// mask of the covered bits, so that ranges of bits cost a step per word.
template <typename Visit>
inline bool for_bit_words(uint32_t from, uint32_t to, Visit visit) {
    while (from < to) {
        uint32_t lo = from & 31, base = from - lo;
        uint32_t hi = to - base >= 32 ? 32 : to - base;
        if (!visit(from >> 5, word_mask(lo, hi))) return false;
        from = base + hi;
    }
    return true;
}

// Reference bits from..to - 1 all set to `on`. Growing, clearing and copying arrays go
// through these.
inline void set_ref_bits(uint32_t* bits, uint32_t from, uint32_t to, bool on) {
    for_bit_words(from, to, [&](uint32_t word, uint32_t mask) {
        bits[word] = on ? bits[word] | mask : bits[word] & ~mask;
        return true;
    });
}

// Whether the reference bits from..to - 1 are all `on`.
inline bool ref_bits_all(const uint32_t* bits, uint32_t from, uint32_t to, bool on) {
    return for_bit_words(from, to, [&](uint32_t word, uint32_t mask) {
        return (bits[word] & mask) == (on ? mask : 0u);
    });
}

inline Value read_elem(const ObjectSlot* slot, uint32_t index) {
    return Value{static_cast<int32_t>(read_raw(slot, index)), ref_bit(slot->bits, index)};
}

// The narrowest width that holds an unsigned word.
inline int width_for(uint32_t word) { return word <= 0xFF ? 1 : word <= 0xFFFF ? 2 : 4; }

// Whether an element with its reference bit names an object (not a float): in narrow arrays
// any non-zero value, in 4-byte arrays the reference range.
inline bool is_real_reference(int width, uint32_t word) {
    return width < 4 ? word != 0 : in_ref_range(static_cast<int32_t>(word));
}

// Allocates one zeroed block holding `words` bitmap words followed by `data_bytes` of
// data, so that an object's storage costs a single allocation; it comes from the Heap's
// cache of freed blocks when one of its size is there. Release it with free_object_block.
[[nodiscard]] bool alloc_object_block(Heap* heap, uint32_t words, size_t data_bytes,
                                      uint32_t** bits, void** data);
// Releases a block made by alloc_object_block (nullptr is ignored). `bytes` is its size as
// made, bitmap and data together: the array_storage_bytes or hash_storage_bytes of the
// object whose block it was.
void free_object_block(Heap* heap, uint32_t* bits, int64_t bytes);

// Allocates a new array slot with the given capacity and width, length 0 and zeroed
// storage; 0 when memory runs out (nothing is left behind).
uint32_t new_array_slot(Heap* heap, uint32_t capacity, int width);

// Checks that a live array may be written: CONST_STRING_WRITE for constant strings,
// INVALID_ARRAY_ACCESS for anything that is not an array.
[[nodiscard]] int check_writable_array(const ObjectSlot* slot);

// Makes the array at least `width` bytes wide (never narrower). Shared arrays fail with
// INVALID_SHARED_ARRAY_OPERATION, constant strings with CONST_STRING_WRITE.
[[nodiscard]] int widen_array(Heap* heap, ObjectSlot* slot, int width);

// Stores one value at an index inside the length, widening as needed. The shared-array rule
// applies: references and values that do not fit fail, floats lose their flag.
[[nodiscard]] int store_elem(Heap* heap, ObjectSlot* slot, uint32_t index, Value v);

// Changes the length of a writable, non-shared array with the capacity rule.
[[nodiscard]] int resize_array(Heap* heap, ObjectSlot* slot, int32_t length);
