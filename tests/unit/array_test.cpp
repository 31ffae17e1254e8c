// Arrays: widening, capacity steps, ranges, bytes, reference queries, copies and locks.
#include <cstring>

#include "tests/unit/heap_test_util.h"

// Exercises the heap's array calls and checks three things after them: the return code, the
// elements read back, and internals such as element width and capacity. An array holds its
// elements in 1, 2 or 4 bytes and keeps a reference bit for each beside the value, so a store can
// change the value, the bit and the width together. Failing calls are also checked for what they
// leave behind, because some store part of their input before reporting the error. The copy tests
// take their input from one pattern builder, and the lock tests pair a lock with an unlock while
// the array stays put, moves or disappears.
struct WideningCase {
    int start_width;  // made by storing a value of this width first
    Value stored;
    int width_after;
    // Floats set this bit as well as object references, so a set bit alone does not mean the
    // element refers to an object.
    bool ref_bit;
};

// The width follows the unsigned 32-bit pattern, not the numeric size: -1 is 0xFFFFFFFF and needs
// 4 bytes, 0.0f is all zero bits and fits in 1, while -0.0f is 0x80000000 and needs 4.
TEST_F(HeapTest, StoresWidenOnlyWhenTheValueDoesNotFit) {
    const WideningCase cases[] = {
        {1, int_value(255), 1, false},       {1, int_value(256), 2, false},
        {1, int_value(65535), 2, false},     {1, int_value(65536), 4, false},
        {1, int_value(-1), 4, false},        {2, int_value(-1), 4, false},
        {1, ref_value_of(5), 1, true},       {1, float_value(0.0f), 1, true},
        {1, float_value(-0.0f), 4, true},    {2, ref_value_of(300), 2, true},
        {1, ref_value_of(300), 2, true},     {4, int_value(1), 4, false},
    };
    for (const WideningCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_width << " <- " << c.stored.value);
        Value a = create_array(heap, 2);
        if (c.start_width > 1) {
            // Widens through element 1 so that element 0 is still untouched for the store under
            // test: 300 needs 2 bytes and 70000 needs 4.
            ASSERT_EQ(set_array_elem(heap, a, 1, int_value(c.start_width == 2 ? 300 : 70000)), 0);
        }
        ASSERT_EQ(set_array_elem(heap, a, 0, c.stored), 0);
        EXPECT_EQ(width(a), c.width_after);
        Value back;
        ASSERT_EQ(get_array_elem(heap, a, 0, &back), 0);
        EXPECT_EQ(back, c.stored);
        EXPECT_EQ(back.is_ref != 0, c.ref_bit);
        ASSERT_EQ(set_array_elem(heap, a, 0, int_value(0)), 0);
        EXPECT_EQ(width(a), c.width_after);  // never narrowed again
    }
    // The tracked heap size must match a fresh count after all these widenings, or storage was
    // resized without being accounted for.
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, WideningKeepsEveryElement) {
    Value a = create_array(heap, 0);
    for (int i = 0; i < 100; i++) ASSERT_EQ(append_array_elem(heap, a, int_value(i)), 0);
    // The array widens twice while holding data: the first 100 values fit in 1 byte, 1000 forces 2
    // bytes, and -7 then forces 4. Elements already stored must survive both conversions.
    ASSERT_EQ(append_array_elem(heap, a, ref_value_of(1000)), 0);
    ASSERT_EQ(append_array_elem(heap, a, int_value(-7)), 0);
    std::vector<Value> got = elements(a);
    ASSERT_EQ(got.size(), 102u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(got[size_t(i)], int_value(i));
    EXPECT_EQ(got[100], ref_value_of(1000));
    EXPECT_EQ(got[101], int_value(-7));
    EXPECT_EQ(width(a), 4);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, CapacityStartsAtFourThenDoubles) {
    Value a = create_array(heap, 0);
    // All steps run on one array, so their order matters. Length 5 doubles the capacity from 4 to
    // 8, 9 doubles it to 16, the shrink to 2 keeps 16, and 100 doubles it repeatedly through 32
    // and 64 to 128.
    const std::pair<int32_t, uint32_t> steps[] = {{3, 4}, {5, 8}, {8, 8}, {9, 16}, {2, 16}, {100, 128}};
    for (auto [length, capacity] : steps) {
        ASSERT_EQ(set_array_length(heap, a, length), 0);
        EXPECT_EQ(slot(a)->capacity, capacity) << "length " << length;
    }
    EXPECT_EQ(set_array_length(heap, a, -1), OUT_OF_BOUNDS);
    // The rejected negative length must leave the last good length in place.
    EXPECT_EQ(slot(a)->length, 100);
    EXPECT_EQ(create_array(heap, -1), NONE_VALUE);
    // Creating with a length allocates exactly that many elements; the steps of four and doubling
    // apply to growth.
    EXPECT_EQ(slot(create_array(heap, 5))->capacity, 5u);
}

TEST_F(HeapTest, GrownElementsAreClearedAfterAShrink) {
    Value a = create_array(heap, 4);
    // The values dropped by the shrink include a reference and a float, so stale reference bits
    // would show up as well as stale numbers.
    Value values[4] = {int_value(9), ref_value_of(7), int_value(300), float_value(2.0f)};
    ASSERT_EQ(set_array_range(heap, a, 0, 4, values), 0);
    ASSERT_EQ(set_array_length(heap, a, 1), 0);
    // Growing back stays within the existing capacity, so the old storage is reused and nothing
    // but explicit clearing can make elements 1 to 3 read as plain zeros.
    ASSERT_EQ(set_array_length(heap, a, 4), 0);
    EXPECT_EQ(elements(a), (std::vector<Value>{int_value(9), int_value(0), int_value(0), int_value(0)}));
}

TEST_F(HeapTest, LengthOfEveryKind) {
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(1), int_value(2)), 0);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(2), int_value(2)), 0);
    int dummy;
    Value handle = create_handle(heap, 1, &dummy, nullptr);
    // Starts at a value no length can have, so the results below prove that the call wrote to it.
    int32_t n = -5;
    ASSERT_EQ(get_array_length(heap, h, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(get_array_length(heap, handle, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(set_array_length(heap, h, 3), INVALID_ARRAY_ACCESS);
    EXPECT_EQ(set_array_length(heap, create_shared_array(heap, 4, 1), 2),
              INVALID_SHARED_ARRAY_OPERATION);
}

TEST_F(HeapTest, RangesCopyWhatExistsThenReportTheEnd) {
    Value a = create_array(heap, 3);
    Value in[3] = {int_value(1), int_value(2), int_value(3)};
    ASSERT_EQ(set_array_range(heap, a, 0, 3, in), 0);
    Value out[4] = {};
    // Only elements 1 and 2 exist from this start, so two values are delivered before the error is
    // returned. A caller must not take the error to mean that the output is untouched.
    EXPECT_EQ(get_array_range(heap, a, 1, 4, out), OUT_OF_BOUNDS);
    EXPECT_EQ(out[0], int_value(2));
    EXPECT_EQ(out[1], int_value(3));
    EXPECT_EQ(get_array_range(heap, a, 3, 1, out), OUT_OF_BOUNDS);
    EXPECT_EQ(get_array_range(heap, a, -1, 1, out), OUT_OF_BOUNDS);
    // A count of zero succeeds even when the start lies far past the end.
    EXPECT_EQ(get_array_range(heap, a, 99, 0, out), 0);
    Value wide[2] = {int_value(5), int_value(100000)};
    // The value 5 lands in element 2, and 100000 would fall on index 3, past the end. It is never
    // stored, yet it still decides the new width.
    EXPECT_EQ(set_array_range(heap, a, 2, 2, wide), OUT_OF_BOUNDS);
    EXPECT_EQ(width(a), 4);  // widened first, then stored up to the end
    EXPECT_EQ(elements(a), (std::vector<Value>{int_value(1), int_value(2), int_value(5)}));
}

TEST_F(HeapTest, ByteAccessChecksValuesAndReferenceBits) {
    const uint8_t source[4] = {1, 2, 250, 0};
    Value a = create_byte_array(heap, source, 4);
    uint8_t got[4] = {};
    ASSERT_EQ(get_array_bytes(heap, a, 0, 4, got), 0);
    EXPECT_EQ(std::memcmp(got, source, 4), 0);
    EXPECT_EQ(get_array_bytes(heap, a, 2, 3, got), OUT_OF_BOUNDS);
    EXPECT_EQ(get_array_bytes(heap, a, -1, 1, got), OUT_OF_BOUNDS);
    ASSERT_EQ(set_array_elem(heap, a, 1, ref_value_of(9)), 0);
    // The value 9 would fit in a byte; the read fails because element 1 carries a reference bit.
    EXPECT_EQ(get_array_bytes(heap, a, 0, 2, got), INVALID_BYTE_ARRAY);
    // Storing 256 turns the array into a 2-byte one. Byte access still works on it, as long as the
    // elements in the requested range fit in a byte.
    ASSERT_EQ(set_array_elem(heap, a, 3, int_value(256)), 0);
    EXPECT_EQ(get_array_bytes(heap, a, 3, 1, got), INVALID_BYTE_ARRAY);
    const uint8_t patch[2] = {7, 8};
    ASSERT_EQ(set_array_bytes(heap, a, 1, 2, patch), 0);  // clears the reference bit
    EXPECT_EQ(elements(a)[1], int_value(7));
    EXPECT_EQ(width(a), 2);
}

TEST_F(HeapTest, ReferenceQueriesTellFloatsFromObjects) {
    Value a = create_array(heap, 3);
    bool result = true;
    // The fifth argument decides whether floats count as references. The result starts as true
    // here, so a query that finds nothing must actively write false.
    ASSERT_EQ(has_array_references(heap, a, 0, 3, true, &result), 0);
    EXPECT_FALSE(result);
    ASSERT_EQ(set_array_elem(heap, a, 1, float_value(0.0f)), 0);  // flagged 0 in a byte array
    ASSERT_EQ(has_array_references(heap, a, 0, 3, true, &result), 0);
    EXPECT_TRUE(result);
    ASSERT_EQ(has_array_references(heap, a, 0, 3, false, &result), 0);
    EXPECT_FALSE(result);
    ASSERT_EQ(set_array_elem(heap, a, 2, float_value(3.5f)), 0);
    ASSERT_EQ(has_array_references(heap, a, 0, 3, false, &result), 0);
    EXPECT_FALSE(result);
    ASSERT_EQ(set_array_elem(heap, a, 0, ref_value_of(12)), 0);
    ASSERT_EQ(has_array_references(heap, a, 0, 3, false, &result), 0);
    EXPECT_TRUE(result);
    // The range leaves out element 0, the only object reference, and covers just the two floats.
    ASSERT_EQ(has_array_references(heap, a, 1, 2, false, &result), 0);
    EXPECT_FALSE(result);
    EXPECT_EQ(has_array_references(heap, a, 2, 2, false, &result), OUT_OF_BOUNDS);
}

// Fills an array with i * step + bias and a reference bit on every third element.
static Value patterned(Heap* heap, int32_t n, int32_t bias) {
    Value a = create_array(heap, n);
    for (int32_t i = 0; i < n; i++) {
        Value v = i % 3 == 0 ? ref_value_of(i + 1 + bias) : int_value(i + bias);
        // EXPECT is needed here because the ASSERT macros return without a value, which does not
        // compile in a function that returns one.
        EXPECT_EQ(set_array_elem(heap, a, i, v), 0);
    }
    return a;
}

TEST_F(HeapTest, OverlappingCopiesActAsIfBuffered) {
    struct Case { int32_t from, to, count, bias; };
    // Covers overlap in both directions, a shift by a single element and a copy onto itself. In
    // the first case a plain ascending copy would overwrite element 5 with element 0 before
    // reading it, so element 10 would end up with element 0's value.
    const Case cases[] = {{0, 5, 20, 0}, {5, 0, 20, 0}, {0, 1, 29, 1000}, {1, 0, 29, 1000}, {3, 3, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " bias " << c.bias);
        Value a = patterned(heap, 30, c.bias);
        std::vector<Value> expected = elements(a);
        std::vector<Value> original = expected;
        // Reads from the untouched snapshot, which is what gives the result of a fully buffered
        // copy.
        for (int32_t i = 0; i < c.count; i++) expected[size_t(c.to + i)] = original[size_t(c.from + i)];
        // The destination array and index come before the source array and index.
        ASSERT_EQ(copy_array(heap, a, c.to, a, c.from, c.count), 0);
        EXPECT_EQ(elements(a), expected);
    }
}

TEST_F(HeapTest, CopiesWidenTheDestinationAndRunInChunks) {
    Value narrow = create_array(heap, 3000);
    Value wide = patterned(heap, 3000, 70000);
    ASSERT_EQ(copy_array(heap, narrow, 0, wide, 0, 3000), 0);
    EXPECT_EQ(width(narrow), 4);
    EXPECT_EQ(elements(narrow), elements(wide));
    Value bytes = patterned(heap, 2500, 0);  // values up to 2500: a 2-byte array
    Value target = create_array(heap, 2600);
    ASSERT_EQ(set_array_elem(heap, target, 0, int_value(-1)), 0);  // 4-byte
    ASSERT_EQ(copy_array(heap, target, 100, bytes, 0, 2500), 0);
    std::vector<Value> got = elements(target);
    std::vector<Value> src = elements(bytes);
    for (size_t i = 0; i < src.size(); i++) ASSERT_EQ(got[100 + i], src[i]) << i;
    // One element too many: 2000 + 601 is 2601, while the target holds 2600.
    EXPECT_EQ(copy_array(heap, target, 2000, bytes, 0, 601), OUT_OF_BOUNDS);
    EXPECT_EQ(copy_array(heap, target, 0, bytes, -1, 1), OUT_OF_BOUNDS);
}

TEST_F(HeapTest, CopiesIntoSharedArraysRejectReferences) {
    Value shared = create_shared_array(heap, 4, 4);
    Value src = create_array(heap, 4);
    Value in[4] = {int_value(1), float_value(1.0f), ref_value_of(3), int_value(4)};
    ASSERT_EQ(set_array_range(heap, src, 0, 4, in), 0);
    // The copy stops at the reference in element 2. The two elements before it have already been
    // written and stay written.
    EXPECT_EQ(copy_array(heap, shared, 0, src, 0, 4), INVALID_SHARED_ARRAY_OPERATION);
    std::vector<Value> got = elements(shared);
    EXPECT_EQ(got[0], int_value(1));
    EXPECT_EQ(got[1], int_value(float_value(1.0f).value));  // the float kept its bits only
    EXPECT_EQ(got[2], int_value(0));
    Value back = create_array(heap, 4);
    // Plants a reference bit in the destination, so the check below shows that copying from a
    // shared array clears old bits.
    ASSERT_EQ(set_array_elem(heap, back, 0, ref_value_of(9)), 0);
    ASSERT_EQ(copy_array(heap, back, 0, shared, 0, 4), 0);
    EXPECT_EQ(elements(back)[0], int_value(1));  // reference bits cleared
}

TEST_F(HeapTest, LocksGiveDirectOrConvertedAccess) {
    Value a = create_array(heap, 4);
    ASSERT_EQ(set_array_elem(heap, a, 0, ref_value_of(3)), 0);
    void* pointer = nullptr;
    ASSERT_EQ(lock_array(heap, a, 0, 4, &pointer, 1, LOCK_READ_WRITE), 0);
    // The requested element size equals the array's width, so the lock hands out the array's own
    // storage and writes take effect at once.
    EXPECT_EQ(pointer, slot(a)->data);
    static_cast<uint8_t*>(pointer)[1] = 42;
    ASSERT_EQ(unlock_array(heap, a, 0, 4, &pointer, 1, LOCK_READ_WRITE), 0);
    EXPECT_EQ(pointer, nullptr);
    // Element 0 was a reference to 3 before the lock; unlocking after write access leaves it as
    // the plain integer 3.
    EXPECT_EQ(elements(a), (std::vector<Value>{int_value(3), int_value(42), int_value(0), int_value(0)}));

    ASSERT_EQ(lock_array(heap, a, 1, 3, &pointer, 4, LOCK_READ_WRITE), 0);
    EXPECT_NE(pointer, slot(a)->data);
    EXPECT_EQ(static_cast<uint32_t*>(pointer)[0], 42u);
    // Index 2 of the buffer is element 3 of the array, since the lock starts at 1. The 200 reaches
    // the array at the unlock and fits in a byte, so the width stays 1.
    static_cast<uint32_t*>(pointer)[2] = 200;
    ASSERT_EQ(unlock_array(heap, a, 1, 3, &pointer, 4, LOCK_READ_WRITE), 0);
    EXPECT_EQ(elements(a)[3], int_value(200));
    EXPECT_EQ(width(a), 1);

    ASSERT_EQ(set_array_elem(heap, a, 2, int_value(300)), 0);
    EXPECT_EQ(lock_array(heap, a, 0, 4, &pointer, 1, LOCK_READ), INVALID_BYTE_ARRAY);
    ASSERT_EQ(set_array_elem(heap, a, 2, int_value(70000)), 0);
    EXPECT_EQ(lock_array(heap, a, 0, 4, &pointer, 2, LOCK_READ), INVALID_SHORT_ARRAY);
    ASSERT_EQ(lock_array(heap, a, 0, 4, &pointer, 2, LOCK_WRITE), 0);  // write-only: no check
    ASSERT_EQ(unlock_array(heap, a, 0, 4, &pointer, 2, LOCK_READ), 0);
    EXPECT_EQ(lock_array(heap, a, 0, 4, &pointer, 3, LOCK_READ), INVALID_ARRAY_ACCESS);
    // Elements 2 to 4 are requested, but the last index is 3.
    EXPECT_EQ(lock_array(heap, a, 2, 3, &pointer, 1, LOCK_READ), OUT_OF_BOUNDS);
}

// A locked array may be collected before the unlock (its temporary root ends at the next
// call into script code). The unlock then fails, but a converted buffer is still freed and
// a direct pointer, which points into the released storage, is not: the sanitizer build
// reports either mistake as a leak or an invalid free.
TEST_F(HeapTest, UnlockAfterTheArrayIsGone) {
    // The array is 1 byte wide, so size 1 yields a direct pointer and size 4 a converted buffer.
    for (int element_size : {1, 4}) {
        for (int mode : {LOCK_READ, LOCK_WRITE, LOCK_READ_WRITE}) {
            Value a = create_array(heap, 8);
            void* pointer = nullptr;
            ASSERT_EQ(lock_array(heap, a, 2, 6, &pointer, element_size, mode), 0);
            // Must be worked out while the array still exists, since its slot is needed to find
            // the storage. The offset of 2 is the first locked element.
            bool direct = pointer == static_cast<uint8_t*>(slot(a)->data) + 2;
            EXPECT_EQ(direct, element_size == 1) << element_size;
            collect_heap(heap);
            ASSERT_EQ(slot(a), nullptr) << "the array should be gone";
            EXPECT_EQ(unlock_array(heap, a, 2, 6, &pointer, element_size, mode),
                      INVALID_ARRAY_ACCESS);
            // The caller's pointer is cleared even when the unlock reports an error.
            EXPECT_EQ(pointer, nullptr);
        }
    }
    // No record of a converted buffer may remain after its unlock, including the unlocks that
    // failed.
    EXPECT_TRUE(heap->lock_buffers.empty());
}

// Converted buffers are told apart from the array's own storage by identity, not by where
// the storage is now: an array that grew while locked does not get a stale pointer freed.
TEST_F(HeapTest, UnlockAfterTheArrayMovedFreesOnlyConvertedBuffers) {
    Value a = create_array(heap, 4);
    void* direct = nullptr;
    void* converted = nullptr;
    ASSERT_EQ(lock_array(heap, a, 0, 4, &direct, 1, LOCK_READ), 0);
    ASSERT_EQ(lock_array(heap, a, 0, 4, &converted, 2, LOCK_WRITE), 0);
    static_cast<uint16_t*>(converted)[3] = 9;
    // Growing past the capacity of 4 replaces the storage, so the direct pointer no longer matches
    // it and must not be dereferenced from here on.
    ASSERT_EQ(set_array_length(heap, a, 5000), 0);  // new storage
    EXPECT_EQ(unlock_array(heap, a, 0, 4, &direct, 1, LOCK_READ), 0);
    EXPECT_EQ(unlock_array(heap, a, 0, 4, &converted, 2, LOCK_WRITE), 0);
    // The converted buffer was written before the move, and its unlock stored the 9 into the new
    // storage.
    EXPECT_EQ(elements(a)[3], int_value(9));
    EXPECT_TRUE(heap->lock_buffers.empty());
}
