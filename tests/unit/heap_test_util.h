// Helpers shared by the heap, array, string, hash and collector tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// A fresh Heap per test.
class HeapTest : public ::testing::Test {
protected:
    Heap* heap = create_heap();
    ~HeapTest() override { destroy_heap(heap); }

    Value str(const char* text) { return create_string(heap, text, -1); }

    // The length of -1 asks for the whole string. get_string hands over a buffer that must be
    // freed here, and the copy uses the returned length, so embedded zero bytes survive.
    std::string text_of(Value v) {
        char* text = nullptr;
        int32_t length = 0;
        EXPECT_EQ(get_string(heap, v, 0, -1, &text, &length), 0);
        std::string result(text ? text : "", size_t(length));
        std::free(text);
        return result;
    }

    std::vector<Value> elements(Value array) {
        int32_t length = 0;
        EXPECT_EQ(get_array_length(heap, array, &length), 0);
        std::vector<Value> values(static_cast<size_t>(length));
        // An empty array skips the range call, since data() of an empty vector may be null.
        if (length) {
            EXPECT_EQ(get_array_range(heap, array, 0, length, values.data()), 0);
        }
        return values;
    }

    int width(Value array) {
        int size = 0;
        EXPECT_EQ(get_array_element_size(heap, array, &size), 0);
        return size;
    }

    ObjectSlot* slot(Value v) { return live_slot(heap, v); }
};

// A negative length marks a free slot. Counting starts at 1 because slot 0 never holds an object.
inline int count_live_slots(Heap* heap) {
    int live = 0;
    for (uint32_t i = 1; i < heap->size; i++) live += heap->slots[i].length >= 0;
    return live;
}

// The accounted size recomputed from the Heap's current contents; after any sequence of
// operations it must equal get_heap_size (no adjust_heap_size calls in between).
inline int64_t recount_heap_size(Heap* heap) {
    // Stack, globals and root lists count by capacity and not by length, as reserved room takes
    // memory even when unused.
    int64_t total = HEAP_RECORD_BYTES + table_accounted_bytes(heap->size) +
                    int64_t(heap->stack_capacity + heap->global_capacity) * STACK_ENTRY_BYTES +
                    int64_t(heap->temp_roots.capacity + heap->external_roots.capacity) *
                        ROOT_ENTRY_BYTES;
    for (uint32_t i = 1; i < heap->size; i++) {
        const ObjectSlot* slot = &heap->slots[i];
        // Free slots and handles own no accounted storage beyond their table entry.
        if (slot->length < 0 || slot_is_handle(slot)) continue;
        // Shared arrays are tested first because they have their own formula: with capacity 100
        // and width 2, the elements add 200 bytes, plus 4 for each bitmap word.
        if (slot->flags & SLOT_SHARED)
            total += int64_t(bitmap_words(slot->capacity)) * 4 + int64_t(slot->capacity) * array_width(slot);
        else if (slot_is_array(slot))
            total += array_storage_bytes(slot->capacity, array_width(slot));
        else
            total += hash_storage_bytes(slot->capacity);
    }
    return total;
}
