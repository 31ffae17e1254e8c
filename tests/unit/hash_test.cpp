// Hashes and deep equality: insertion order across removal and rebuilds, the rebuild rule,
// float keys, equality across widths and the string flag, the nesting budget.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "tests/unit/heap_test_util.h"

// Exercises hash tables and deep equality by building values in a heap and checking both call
// results and the fields read through slot(). Keys and equality are tested together because a
// lookup finds an entry when the stored key compares equal to the one given, so width, string
// flag, NaN and callback rules show up in both. Iteration order is collected through one helper
// and compared with literal lists or a plain vector model. Tests that need a second heap create it
// and destroy it themselves. The later tests build nested, shared and cyclic structures to show
// that hashing and comparison stop at a budget.
class HashTest : public HeapTest {
protected:
    std::vector<Value> keys_in_order(Value h) {
        std::vector<Value> keys;
        Value key, value;
        // The loop has no increment because iter_hash moves position itself through the pointer.
        // It starts from 0 and ends when iter_hash returns false, so an empty hash gives an empty
        // vector.
        for (int32_t position = 0; iter_hash(heap, h, &key, &value, &position);) keys.push_back(key);
        return keys;
    }
};

TEST_F(HashTest, OrderSurvivesRemovalReinsertionAndRebuilds) {
    Value h = create_hash(heap);
    for (int k : {5, 1, 4}) ASSERT_EQ(set_hash_elem(heap, h, int_value(k), int_value(k * 10)), 0);
    Value old;
    ASSERT_EQ(remove_hash_elem(heap, h, int_value(5), &old), 0);
    EXPECT_EQ(old, int_value(50));
    ASSERT_EQ(set_hash_elem(heap, h, int_value(5), int_value(7)), 0);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(1), int_value(8)), 0);  // replacing keeps the place
    // Key 5 went in first but was removed and set again, so it now comes last. Key 1 was only
    // overwritten and stays ahead of 4.
    EXPECT_EQ(keys_in_order(h), (std::vector<Value>{int_value(1), int_value(4), int_value(5)}));
    EXPECT_EQ(remove_hash_elem(heap, h, int_value(99), &old), HASH_KEY_NOT_FOUND);
}

TEST_F(HashTest, MatchesAnOrderedModelUnderRandomChanges) {
    Value h = create_hash(heap);
    std::vector<int32_t> order;  // keys in insertion order
    // The constant seed makes each run use the same sequence, so a failure can be repeated.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; step++) {
        // Only 500 keys over 20000 steps means keys are often removed, set again and overwritten,
        // which keeps leaving dead entries for rebuilds to drop.
        int32_t key = int32_t(random() % 500);
        auto it = std::find(order.begin(), order.end(), key);
        // About one step in three removes. Absent keys are tried as well, and must report
        // HASH_KEY_NOT_FOUND.
        if (random() % 3 == 0) {
            Value old;
            int result = remove_hash_elem(heap, h, int_value(key), &old);
            ASSERT_EQ(result, it == order.end() ? HASH_KEY_NOT_FOUND : 0);
            if (it != order.end()) {
                EXPECT_EQ(old, int_value(key * 3));
                order.erase(it);
            }
        } else {
            ASSERT_EQ(set_hash_elem(heap, h, int_value(key), int_value(key * 3)), 0);
            // Only a key missing from the model is appended. Overwriting a present key must not
            // move it, so the model leaves it in place.
            if (it == order.end()) order.push_back(key);
        }
    }
    std::vector<Value> expected;
    for (int32_t k : order) expected.push_back(int_value(k));
    EXPECT_EQ(keys_in_order(h), expected);
    int32_t length = 0;
    ASSERT_EQ(get_array_length(heap, h, &length), 0);
    EXPECT_EQ(size_t(length), order.size());
    // The heap's running size must match a fresh recount after all the rebuilds and removals.
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HashTest, RebuildGrowsOnlyForLiveEntries) {
    Value h = create_hash(heap);
    // Capacity is a power of two exponent, so 3 means 8 places. A rebuild comes when the entry
    // count reaches a quarter of the places, here 8/4 = 2, which the third key finds already
    // reached.
    EXPECT_EQ(slot(h)->capacity, 3u);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(1), int_value(1)), 0);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(2), int_value(2)), 0);
    EXPECT_EQ(slot(h)->capacity, 3u);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(3), int_value(3)), 0);  // third key: power 4
    EXPECT_EQ(slot(h)->capacity, 4u);
    // For a hash, type counts the entries used, including removed ones, while length counts the
    // live ones.
    EXPECT_EQ(slot(h)->type, 3);
    Value old;
    for (int k : {1, 2, 3}) ASSERT_EQ(remove_hash_elem(heap, h, int_value(k), &old), 0);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(4), int_value(4)), 0);  // count 3 < 16/4: no rebuild
    // The three removed entries still count, so type is 4 although only key 4 is live.
    EXPECT_EQ(slot(h)->type, 4);
    ASSERT_EQ(set_hash_elem(heap, h, int_value(5), int_value(5)), 0);
    EXPECT_EQ(slot(h)->capacity, 4u);  // one live entry: rebuilt at the same power
    // The count of 4 is no longer below 16/4, so the rebuild drops the three dead entries. Key 4
    // remains, and adding key 5 makes 2.
    EXPECT_EQ(slot(h)->type, 2);
    EXPECT_EQ(keys_in_order(h), (std::vector<Value>{int_value(4), int_value(5)}));
    ASSERT_EQ(clear_hash(heap, h), 0);
    // Clearing empties the hash but keeps the capacity it had grown to.
    EXPECT_EQ(slot(h)->capacity, 4u);
    EXPECT_EQ(slot(h)->length, 0);
    EXPECT_TRUE(keys_in_order(h).empty());
}

TEST_F(HashTest, FloatKeysCompareAsFloats) {
    Value h = create_hash(heap);
    Value nan = float_value(std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(set_hash_elem(heap, h, nan, int_value(1)), 0);
    ASSERT_EQ(set_hash_elem(heap, h, nan, int_value(2)), 0);
    // NaN is not equal to itself, so the second set finds no match and adds another entry instead
    // of replacing the first.
    EXPECT_EQ(slot(h)->length, 2);
    Value out;
    EXPECT_EQ(get_hash_elem(heap, h, nan, &out), HASH_KEY_NOT_FOUND);
    EXPECT_FALSE(compare_values(heap, nan, nan));
    EXPECT_TRUE(compare_values(heap, float_value(0.0f), float_value(-0.0f)));
    // A float and an integer stay different even when they are numerically the same.
    EXPECT_FALSE(compare_values(heap, float_value(1.0f), int_value(1)));
    ASSERT_EQ(set_hash_elem(heap, h, float_value(2.5f), int_value(3)), 0);
    ASSERT_EQ(get_hash_elem(heap, h, float_value(2.5f), &out), 0);
    EXPECT_EQ(out, int_value(3));
}

TEST_F(HashTest, EqualityIgnoresWidthAndStringFlag) {
    Value s = str("key");
    Value a = create_array(heap, 3);
    Value wide = create_array(heap, 3);
    Value points[3] = {int_value('k'), int_value('e'), int_value('y')};
    ASSERT_EQ(set_array_range(heap, a, 0, 3, points), 0);
    ASSERT_EQ(set_array_range(heap, wide, 0, 3, points), 0);
    // Storing -1 makes the elements wider, and putting 'k' back does not narrow them. This leaves
    // the same contents as a in 4-byte elements.
    ASSERT_EQ(set_array_elem(heap, wide, 0, int_value(-1)), 0);
    ASSERT_EQ(set_array_elem(heap, wide, 0, int_value('k')), 0);
    ASSERT_EQ(width(wide), 4);
    EXPECT_TRUE(compare_values(heap, s, a));
    EXPECT_TRUE(compare_values(heap, a, wide));
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, s, int_value(1)), 0);
    ASSERT_EQ(set_hash_elem(heap, h, wide, int_value(2)), 0);
    // The string and the wide array are one key, so the second set replaced the value 1 with 2.
    // This also needs their hashes to agree whatever the width.
    EXPECT_EQ(slot(h)->length, 1);
    Value out;
    ASSERT_EQ(get_hash_elem(heap, h, a, &out), 0);
    EXPECT_EQ(out, int_value(2));
    EXPECT_FALSE(compare_values(heap, s, str("kez")));
    EXPECT_FALSE(compare_values(heap, s, str("ke")));
}

TEST_F(HashTest, HashesCompareByContent) {
    Value a = create_hash(heap), b = create_hash(heap);
    for (int k = 0; k < 10; k++) {
        // Only the first pass adds "n". The later ones replace it with the same value, so a ends
        // with 11 entries.
        ASSERT_EQ(set_hash_elem(heap, a, str("n"), int_value(1)), 0);
        ASSERT_EQ(set_hash_elem(heap, a, int_value(k), str("v")), 0);
    }
    // Inserting in reverse, with "n" last, gives b a different order from a, which must not affect
    // equality.
    for (int k = 9; k >= 0; k--) ASSERT_EQ(set_hash_elem(heap, b, int_value(k), str("v")), 0);
    ASSERT_EQ(set_hash_elem(heap, b, str("n"), int_value(1)), 0);
    EXPECT_TRUE(compare_values(heap, a, b));
    ASSERT_EQ(set_hash_elem(heap, b, str("n"), int_value(2)), 0);
    EXPECT_FALSE(compare_values(heap, a, b));
    // The array has 11 elements to match the hash's 11 entries, so a length check alone could not
    // tell them apart.
    EXPECT_FALSE(compare_values(heap, a, create_array(heap, 11)));
}

// A chain of one-element arrays `depth` levels deep ending in the integer 1.
static Value nested(Heap* heap, int depth) {
    Value inner = int_value(1);
    for (int i = 0; i < depth; i++) {
        Value outer = create_array(heap, 1);
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns one.
        EXPECT_EQ(set_array_elem(heap, outer, 0, inner), 0);
        inner = outer;
    }
    return inner;
}

TEST_F(HashTest, NestingBeyondTheBudgetIsUnequal) {
    // Each call builds its own chain, so the comparison has to walk down the levels. 48 levels fit
    // the budget and 50 do not.
    EXPECT_TRUE(compare_values(heap, nested(heap, 48), nested(heap, 48)));
    EXPECT_FALSE(compare_values(heap, nested(heap, 50), nested(heap, 50)));
    Value deep = nested(heap, 60);
    // 60 levels is past the budget, yet a value equals itself because identity settles it without
    // a descent.
    EXPECT_TRUE(compare_values(heap, deep, deep));  // the same object
}

TEST_F(HashTest, FunctionReferencesEqualOnlyThemselvesInTheirHeap) {
    Value f = ref_value_of(FUNCREF_BASE + 1), g = ref_value_of(FUNCREF_BASE + 2);
    EXPECT_TRUE(compare_values(heap, f, f));
    EXPECT_FALSE(compare_values(heap, f, g));
    Heap* other = create_heap();
    // The same reference value is unequal when the two sides belong to different heaps.
    EXPECT_FALSE(compare_values_between(heap, f, other, f));
    destroy_heap(other);
}

TEST_F(HashTest, LookupsAndEqualityAcrossHeaps) {
    Heap* other = create_heap();
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, str("name"), int_value(42)), 0);
    Value out;
    ASSERT_EQ(get_hash_elem_between(heap, h, other, create_string(other, "name", -1), &out), 0);
    EXPECT_EQ(out, int_value(42));
    // A prefix of a stored key must not match it.
    EXPECT_EQ(get_hash_elem_between(heap, h, other, create_string(other, "nam", -1), &out),
              HASH_KEY_NOT_FOUND);
    Value mine = create_hash(heap), theirs = create_hash(other);
    ASSERT_EQ(set_hash_elem(heap, mine, str("a"), str("b")), 0);
    ASSERT_EQ(set_hash_elem(other, theirs, create_string(other, "a", -1), create_string(other, "b", -1)), 0);
    EXPECT_TRUE(compare_values_between(heap, mine, other, theirs));
    destroy_heap(other);
}

static int compare_calls = 0;
// The callback returns its results as integers cast to pointers: the int itself as the hash, and 1
// or 0 for a comparison. Other operations return null without reading pointer.
static void* counted_callback(Heap*, int operation, void* pointer, void* argument) {
    if (operation == HANDLE_OP_HASH) return reinterpret_cast<void*>(uintptr_t(*static_cast<int*>(pointer)));
    if (operation == HANDLE_OP_COMPARE) {
        compare_calls++;
        return reinterpret_cast<void*>(uintptr_t(*static_cast<int*>(pointer) == *static_cast<int*>(argument)));
    }
    return nullptr;
}

TEST_F(HashTest, ValueHandlesHashAndCompareThroughTheirCallback) {
    int one = 1, also_one = 1, two = 2;
    Value a = create_value_handle(heap, 3, &one, counted_callback);
    Value b = create_value_handle(heap, 3, &also_one, counted_callback);
    Value c = create_value_handle(heap, 3, &two, counted_callback);
    Value other_type = create_value_handle(heap, 4, &also_one, counted_callback);
    compare_calls = 0;
    EXPECT_TRUE(compare_values(heap, a, b));
    EXPECT_FALSE(compare_values(heap, a, c));
    EXPECT_FALSE(compare_values(heap, a, other_type));
    // The third comparison differs in handle type, so it is unequal before the callback is asked,
    // although both ints are 1. The count is checked before the lookup below, which may compare
    // again.
    EXPECT_EQ(compare_calls, 2);
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, a, int_value(5)), 0);
    Value out;
    ASSERT_EQ(get_hash_elem(heap, h, b, &out), 0);
    EXPECT_EQ(out, int_value(5));
    // The callback's hash is used as it is: 1 stays 1, not the mix_hash(1) value.
    EXPECT_EQ(value_hash(heap, a, EQUALITY_BUDGET), 1u);
}

TEST(MixHashTest, KnownValues) {
    // Values of Robert Jenkins' six-step mix, computed independently.
    EXPECT_EQ(mix_hash(0), 0x6B4ED927u);
    EXPECT_EQ(mix_hash(1), 0xB48681B6u);
    EXPECT_EQ(mix_hash(0xDEADBEEFu), 0x7FF0EADAu);
}

// A chain of arrays `depth` deep in which every level holds the next one twice: 2^depth
// paths through depth objects.
static Value doubled_chain(Heap* heap, int depth) {
    Value inner = int_value(7);
    for (int i = 0; i < depth; i++) {
        Value outer = create_array(heap, 2);
        EXPECT_EQ(set_array_elem(heap, outer, 0, inner), 0);
        EXPECT_EQ(set_array_elem(heap, outer, 1, inner), 0);
        inner = outer;
    }
    return inner;
}

TEST_F(HashTest, SharedAndCyclicStructuresCostBoundedWork) {
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, h, h), 0);  // its own key and value
    Value a = create_array(heap, 2);
    ASSERT_EQ(set_array_elem(heap, a, 0, a), 0);
    ASSERT_EQ(set_array_elem(heap, a, 1, a), 0);
    Value keys = create_hash(heap);
    // h and a are finished before they become keys, because changing a key's contents later could
    // change its hash.
    ASSERT_EQ(set_hash_elem(heap, keys, h, int_value(1)), 0);
    ASSERT_EQ(set_hash_elem(heap, keys, a, int_value(2)), 0);
    // 45 levels give 2^45 paths, about 35 million million, so an unbounded walk would not finish
    // in practice.
    Value deep = doubled_chain(heap, 45);
    ASSERT_EQ(set_hash_elem(heap, keys, deep, int_value(3)), 0);
    Value out;
    ASSERT_EQ(get_hash_elem(heap, keys, h, &out), 0);
    EXPECT_EQ(out, int_value(1));
    ASSERT_EQ(get_hash_elem(heap, keys, a, &out), 0);
    EXPECT_EQ(out, int_value(2));
    ASSERT_EQ(get_hash_elem(heap, keys, deep, &out), 0);
    EXPECT_EQ(out, int_value(3));
    // Distinct copies: small ones compare by content, huge path counts give up as unequal.
    EXPECT_TRUE(compare_values(heap, doubled_chain(heap, 10), doubled_chain(heap, 10)));
    EXPECT_FALSE(compare_values(heap, doubled_chain(heap, 45), doubled_chain(heap, 45)));
    // Two separate copies hash alike because the budget cuts both walks at the same point, even
    // though comparing them gives unequal.
    EXPECT_EQ(value_hash(heap, doubled_chain(heap, 45), EQUALITY_BUDGET),
              value_hash(heap, deep, EQUALITY_BUDGET));
}
