// The Heap itself: creation sizes, table growth, accounting, roots, protection, per-heap
// data, handle types, error messages and the wrong-kind rule of every operation.
#include <cmath>
#include <cstring>

#include "tests/unit/heap_test_util.h"

// The accounted size is a sum of parts: the heap record, a table of 256 slots, the root lists and
// 8 + 8 = 16 stack and global entries. recount_heap_size adds up the same parts, so changing an
// initial capacity moves both figures and the literals here must follow.
TEST_F(HeapTest, EmptyHeapSizes) {
    EXPECT_EQ(get_heap_size(heap), 6776);
    EXPECT_EQ(heap->collect_threshold, 16384);
    EXPECT_EQ(heap->size, 256u);
    EXPECT_EQ(heap->stack_capacity, 8);
    EXPECT_EQ(heap->global_capacity, 8);
    EXPECT_EQ(heap->global_length, 1);
    EXPECT_EQ(heap->max_stack_size, 8192);
    EXPECT_EQ(recount_heap_size(heap), 6776);
}

// From 256 the table doubles five times to 8192, then grows by 8192 + 4096 = 12288 instead of
// going to 16384. Each new size is recorded once, so a skipped or additional step changes the
// vector.
TEST_F(HeapTest, TableGrowsByDoublingThenBy4096) {
    std::vector<uint32_t> sizes{heap->size};
    while (heap->size < 12288) {
        ASSERT_NE(create_array(heap, 0).value, 0);  // temporary roots keep them all
        if (heap->size != sizes.back()) sizes.push_back(heap->size);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{256, 512, 1024, 2048, 4096, 8192, 12288}));
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, ThresholdFollowsAccountedSize) {
    for (int i = 0; i < 2000; i++) ASSERT_NE(create_array(heap, 16).value, 0);
    int64_t size = get_heap_size(heap);
    // The threshold may not lie below the accounted size, nor above four times it. With 1,000,000
    // accounted bytes it has to fall between 1,000,000 and 4,000,000.
    EXPECT_GE(heap->collect_threshold, size);
    EXPECT_LE(heap->collect_threshold, 4 * size);
    collect_heap(heap);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, StackAndGlobalsAreRoots) {
    // The stack starts with room for 8 entries, so index 50 below needs this reservation first.
    // The recount then checks that both enlarged areas were accounted.
    ASSERT_EQ(reserve_stack(heap, 100), 0);
    ASSERT_EQ(reserve_globals(heap, 20), 0);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
    Value on_stack = create_array(heap, 1), in_global = create_array(heap, 1), lost = create_array(heap, 1);
    heap->stack_data[50] = on_stack.value;
    // The flag marks the entry as a reference. Data and flags are parallel arrays, and both must
    // be set at the same index before the length is raised to cover it.
    heap->stack_flags[50] = 1;
    heap->stack_length = 51;
    heap->global_data[5] = in_global.value;
    heap->global_flags[5] = 1;
    heap->global_length = 6;
    collect_heap(heap);
    EXPECT_TRUE(is_array(heap, on_stack));
    EXPECT_TRUE(is_array(heap, in_global));
    // The third array is in no root area, and collect_heap frees it although clear_temp_roots was
    // not called: a temporary root does not survive an explicit collection.
    EXPECT_FALSE(is_array(heap, lost));
    // The data and flag at index 50 stay in place, so the length alone decides which entries are
    // roots.
    heap->stack_length = 50;  // popped: no longer a root
    collect_heap(heap);
    EXPECT_FALSE(is_array(heap, on_stack));
}

// References are counted: two ref_value calls need two unref_value calls, and the array survives
// the collection after the first of them.
TEST_F(HeapTest, ExternalReferencesKeepObjectsAlive) {
    Value a = create_array(heap, 3);
    ASSERT_EQ(ref_value(heap, a), 0);
    ASSERT_EQ(ref_value(heap, a), 0);
    collect_heap(heap);
    EXPECT_TRUE(is_array(heap, a));
    unref_value(heap, a);
    collect_heap(heap);
    EXPECT_TRUE(is_array(heap, a));
    unref_value(heap, a);
    // The entry leaves the external root list with the last unref_value, before any collection
    // runs.
    EXPECT_EQ(heap->external_roots.length, 0u);
    collect_heap(heap);
    EXPECT_FALSE(is_array(heap, a));
    EXPECT_EQ(ref_value(heap, int_value(7)), 0);  // ignored
    unref_value(heap, int_value(7));
}

// Once the count reaches EXTERNAL_REFS_STUCK, the real number of references is no longer known.
// Counting down from there could free an object still in use, so the count stays put and the array
// is kept until the heap is destroyed.
TEST_F(HeapTest, SaturatedExternalCountNeverChanges) {
    Value a = create_array(heap, 1);
    for (uint32_t i = 0; i < EXTERNAL_REFS_STUCK; i++) ASSERT_EQ(ref_value(heap, a), 0);
    EXPECT_EQ(slot(a)->external_refs, EXTERNAL_REFS_STUCK);
    ASSERT_EQ(ref_value(heap, a), 0);
    unref_value(heap, a);
    EXPECT_EQ(slot(a)->external_refs, EXTERNAL_REFS_STUCK);
    collect_heap(heap);
    EXPECT_TRUE(is_array(heap, a));
}

TEST_F(HeapTest, ProtectedFlagIsStoredOnly) {
    Value h = create_hash(heap);
    EXPECT_FALSE(is_protected(heap, h));
    ASSERT_EQ(set_protected(heap, h, true), 0);
    EXPECT_TRUE(is_protected(heap, h));
    // A write to a protected hash still succeeds: the heap keeps the flag, but set_hash_elem does
    // not enforce it.
    ASSERT_EQ(set_hash_elem(heap, h, int_value(1), int_value(2)), 0);
    ASSERT_EQ(set_protected(heap, h, false), 0);
    EXPECT_FALSE(is_protected(heap, h));
    EXPECT_EQ(set_protected(heap, int_value(1), true), INVALID_ARRAY_ACCESS);
    EXPECT_FALSE(is_protected(heap, int_value(1)));
}

TEST(ErrorCodeTest, MessagesFollowTheTable) {
    EXPECT_STREQ(get_error_message(INVALID_ARRAY_ACCESS), "invalid array access");
    EXPECT_STREQ(get_error_message(CONST_STRING_WRITE), "write access to constant string");
    EXPECT_STREQ(get_error_message(OUT_OF_BOUNDS), "array out of bounds access");
    EXPECT_STREQ(get_error_message(FUNCREF_LOAD_ERROR),
                 "script load error during resolving of function reference");
    EXPECT_STREQ(get_error_message(NESTED_WEAK_REFERENCE), "nested weak reference");
    // Codes without a message give a null pointer and not an empty string, so callers must check
    // before using the text.
    EXPECT_EQ(get_error_message(0), nullptr);
    EXPECT_EQ(get_error_message(-15), nullptr);
    EXPECT_EQ(get_error_message(3), nullptr);
}

// ---- Per-heap data, handle types and cleanups ----

static int frees_of_a = 0, frees_of_b = 0;
// These callbacks only count, as the data pointers in the tests below are addresses of locals and
// must not be freed. The counters are shared by the tests, so each test resets those it reads.
static void free_a(void*) { frees_of_a++; }
static void free_b(void*) { frees_of_b++; }

// A key is assigned only while the variable holds 0. If first becomes 5, second becomes 6, and the
// repeated call on a variable holding 5 leaves it at 5. Keys may have been taken earlier in the
// process, so only a lower bound is checked for the first.
TEST(HeapDataTest, KeysAreConsecutiveAndGivenOnce) {
    int first = 0, second = 0;
    alloc_heap_key(&first);
    alloc_heap_key(&second);
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
    int again = first;
    alloc_heap_key(&again);
    EXPECT_EQ(again, first);
}

TEST(HeapDataTest, ReplacingAndDestroyingReleaseOnce) {
    Heap* heap = create_heap();
    int key = 0;
    alloc_heap_key(&key);
    frees_of_a = frees_of_b = 0;
    int a = 1, b = 2;
    // Key 0 is refused, yet the data is released at once. Ownership passes to set_heap_data even
    // on failure, so a caller must not free it again.
    EXPECT_EQ(set_heap_data(heap, 0, &a, free_a), HASH_KEY_NOT_FOUND);
    EXPECT_EQ(frees_of_a, 1);
    ASSERT_EQ(set_heap_data(heap, key, &a, free_a), 0);
    EXPECT_EQ(get_heap_data(heap, key), &a);
    // Storing b under the same key releases a, which brings its count from 1 to 2. Destroying the
    // heap later releases only b.
    ASSERT_EQ(set_heap_data(heap, key, &b, free_b), 0);
    EXPECT_EQ(frees_of_a, 2);
    EXPECT_EQ(get_heap_data(heap, key), &b);
    EXPECT_EQ(get_heap_data(heap, key + 1000), nullptr);
    destroy_heap(heap);
    EXPECT_EQ(frees_of_b, 1);
    EXPECT_EQ(frees_of_a, 2);
}

TEST(HandleTypesTest, BlocksCountDown) {
    int first = 0, second = 0;
    alloc_handle_types(&first, 7);
    alloc_handle_types(&second, 3);
    EXPECT_LE(first, 2147483638);
    // The distance is the second block's own size, so the number returned is the lowest of its
    // block. If first is 1000, that block covers 1000 to 1006 and the next one 997 to 999.
    EXPECT_EQ(second, first - 3);
    int again = first;
    alloc_handle_types(&again, 5);
    EXPECT_EQ(again, first);
}

TEST(CleanupTest, RunsOnceAtDestroyNeverAtCollection) {
    Heap* heap = create_heap();
    frees_of_a = 0;
    int data = 0;
    register_cleanup(heap, free_a, &data);
    // The same callback is registered twice, but the entry with null data is ignored, so the final
    // count is 1 and not 2.
    register_cleanup(heap, free_a, nullptr);  // nothing to clean
    collect_heap(heap);
    collect_heap(heap);
    EXPECT_EQ(frees_of_a, 0);
    destroy_heap(heap);
    EXPECT_EQ(frees_of_a, 1);
}

// ---- Values of the wrong kind ----

static void* test_handle_callback(Heap*, int, void*, void*) { return nullptr; }

// Every operation given a value that is not a live object of its kind returns its code and
// changes nothing: the accounted size and the contents stay as they were.
TEST_F(HeapTest, WrongKindsAreRejectedWithoutChanges) {
    Value array = create_array(heap, 2);
    Value hash = create_hash(heap);
    Value handle = create_value_handle(heap, 5, heap, test_handle_callback);
    // Index 200 lies inside the initial table of 256 slots, but only three objects exist, so the
    // slot is free. This tests the liveness check and not just the range check.
    Value free_slot = ref_value_of(200);
    Value funcref = ref_value_of(FUNCREF_BASE + 3);
    Value flt = float_value(1.5f);
    std::vector<Value> not_arrays{int_value(3), flt, hash, handle, free_slot, funcref};
    std::vector<Value> not_hashes{int_value(3), flt, array, handle, free_slot, funcref};
    // Measured after the last object was created, so any later difference comes from a rejected
    // call.
    int64_t size = get_heap_size(heap);
    Value out;
    int32_t n;
    int size_out;
    bool flag;
    uint8_t bytes[2] = {1, 2};
    Value values[2] = {int_value(1), int_value(2)};
    void* pointer = nullptr;
    char* text = nullptr;
    for (Value v : not_arrays) {
        SCOPED_TRACE(testing::Message() << v.value << "/" << v.is_ref);
        EXPECT_EQ(set_array_length(heap, v, 4), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_array_element_size(heap, v, &size_out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_array_elem(heap, v, 0, &out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(set_array_elem(heap, v, 0, int_value(1)), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(append_array_elem(heap, v, int_value(1)), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_array_range(heap, v, 0, 1, values), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(set_array_range(heap, v, 0, 2, values), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_array_bytes(heap, v, 0, 1, bytes), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(set_array_bytes(heap, v, 0, 2, bytes), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(has_array_references(heap, v, 0, 1, true, &flag), INVALID_ARRAY_ACCESS);
        // The invalid value is tried on both sides of the copy, with the valid array opposite it,
        // so each argument has to be checked by itself.
        EXPECT_EQ(copy_array(heap, v, 0, array, 0, 1), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(copy_array(heap, array, 0, v, 0, 1), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(lock_array(heap, v, 0, 1, &pointer, 1, LOCK_READ), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_string(heap, v, 0, -1, &text, &n), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_const_string(heap, heap, v, 0, -1, &out), INVALID_ARRAY_ACCESS);
        EXPECT_FALSE(is_array(heap, v));
        EXPECT_FALSE(is_string(heap, v));
        EXPECT_FALSE(is_shared_array(heap, v));
        EXPECT_EQ(get_shared_array(heap, v, -1, &n, &size_out, nullptr, nullptr), nullptr);
    }
    for (Value v : not_hashes) {
        EXPECT_EQ(get_hash_elem(heap, v, int_value(1), &out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(set_hash_elem(heap, v, int_value(1), int_value(1)), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(remove_hash_elem(heap, v, int_value(1), &out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(clear_hash(heap, v), INVALID_ARRAY_ACCESS);
        int32_t position = 0;
        EXPECT_FALSE(iter_hash(heap, v, &out, &out, &position));
        EXPECT_FALSE(is_hash(heap, v));
    }
    // Array, hash and handle are left out here because get_array_length accepts them. The checks
    // at the end show that it reports length 0 for the handle and the hash.
    for (Value v : {int_value(3), flt, free_slot, funcref}) {
        EXPECT_EQ(get_array_length(heap, v, &n), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(create_weak_ref(heap, v, NONE_VALUE, nullptr, &out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_weak_ref(heap, v, &out), INVALID_ARRAY_ACCESS);
        EXPECT_EQ(get_handle(heap, v, -1, &n), nullptr);
        EXPECT_EQ(n, -1);
    }
    EXPECT_EQ(create_weak_ref(heap, array, handle, nullptr, &out), INVALID_ARRAY_ACCESS);
    EXPECT_EQ(get_weak_ref(heap, array, &out), INVALID_ARRAY_ACCESS);
    // A live handle of another type also gives null, but n then receives the actual type, 5. For
    // values that are no handle at all, n was -1.
    EXPECT_EQ(get_handle(heap, handle, 6, &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(get_array_length(heap, handle, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(get_heap_size(heap), size);
    // Both elements still being 0 shows that no rejected write or copy reached the array.
    EXPECT_EQ(elements(array), (std::vector<Value>{int_value(0), int_value(0)}));
    EXPECT_EQ(get_array_length(heap, hash, &n), 0);
    EXPECT_EQ(n, 0);
}
