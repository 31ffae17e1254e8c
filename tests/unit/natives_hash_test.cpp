// Core hash natives: lookup with defaults, removal, listing in insertion order and indexed
// entries (also after removals).
#include "tests/unit/natives_test_util.h"

// Adds a small hash that mixes number and string keys, and number and string values, so the
// listings show that neither kind is grouped or sorted apart.
class HashNativesTest : public NativesTest {
protected:
    // {1: "one", "x": 2, 3: 4} in that insertion order.
    Value sample() {
        Value h = create_hash(heap);
        EXPECT_EQ(set_hash_elem(heap, h, iv(1), str("one")), 0);
        EXPECT_EQ(set_hash_elem(heap, h, str("x"), iv(2)), 0);
        EXPECT_EQ(set_hash_elem(heap, h, iv(3), iv(4)), 0);
        return h;
    }
};

TEST_F(HashNativesTest, LookupAndRemoval) {
    Value h = sample();
    EXPECT_EQ(text_of(call("hash_get#3", {h, iv(1), iv(0)}).value), "one");
    // A missing key yields the third argument and no error, unlike hash_remove#2 further down.
    EXPECT_EQ(call("hash_get#3", {h, iv(9), iv(-5)}).value, iv(-5));
    EXPECT_EQ(call("hash_contains#2", {h, str("x")}).value, iv(1));
    // 2 is present as a value but not as a key, so it must not be found.
    EXPECT_EQ(call("hash_contains#2", {h, iv(2)}).value, iv(0));
    // Removal returns the value that was stored, so a second removal of the same key has nothing
    // to give and reports an error.
    EXPECT_EQ(call("hash_remove#2", {h, str("x")}).value, iv(2));
    EXPECT_EQ(error_of("hash_remove#2", {h, str("x")}), "hash key not found");
    EXPECT_EQ(call("hash_get#3", {h, str("x"), iv(7)}).value, iv(7));
    EXPECT_EQ(text(call("hash_keys#1", {h}).value), "[1, 3]");
    EXPECT_EQ(call("hash_clear#1", {h}).value, NONE_VALUE);
    EXPECT_EQ(text(h), "{}");
    for (const char* key : {"hash_get#3", "hash_contains#2", "hash_remove#2", "hash_keys#1",
                            "hash_values#1", "hash_pairs#1", "hash_clear#1"}) {
        std::vector<Value> params{ints({1}), iv(1), iv(1)};
        // One list of three arguments serves natives of different arity: it is cut to the declared
        // parameter count, leaving the plain array first, where a hash is expected.
        params.resize(size_t(find_native(heap, key)->param_count));
        EXPECT_EQ(error_of(key, params), "invalid array access") << key;
    }
}

TEST_F(HashNativesTest, ListingsFollowInsertionOrder) {
    Value h = sample();
    EXPECT_EQ(text(call("hash_keys#1", {h}).value), "[1, \"x\", 3]");
    EXPECT_EQ(text(call("hash_values#1", {h}).value), "[\"one\", 2, 4]");
    // Pairs come as one flat array, each key followed by its value.
    EXPECT_EQ(text(call("hash_pairs#1", {h}).value), "[1, \"one\", \"x\", 2, 3, 4]");
    EXPECT_EQ(text(call("hash_keys#1", {create_hash(heap)}).value), "[]");
}

TEST_F(HashNativesTest, EntriesByIndex) {
    Value h = sample();
    // The native has two results: the key is returned and the value travels through the error
    // slot. Here error holds 2, the value of "x", and signals no failure.
    CallResult second = call("hash_entry#2", {h, iv(1)});
    EXPECT_EQ(text_of(second.value), "x");
    EXPECT_EQ(second.error, iv(2));
    // Index 3 is one past the last entry. Both results are then NONE_VALUE, with no message, and
    // the same goes for an argument that is not a hash.
    for (Value index : {iv(3), iv(-1)}) {
        CallResult none = call("hash_entry#2", {h, index});
        EXPECT_EQ(none.value, NONE_VALUE);
        EXPECT_EQ(none.error, NONE_VALUE);
    }
    CallResult not_hash = call("hash_entry#2", {ints({1}), iv(0)});
    EXPECT_EQ(not_hash.value, NONE_VALUE);
    EXPECT_EQ(not_hash.error, NONE_VALUE);

    // After removals the remaining entries are still addressed in insertion order.
    Value big = create_hash(heap);
    for (int32_t i = 0; i < 40; i++) ASSERT_EQ(set_hash_elem(heap, big, iv(i), iv(i * 10)), 0);
    // Removes 0, 3, 6 and so on up to 39, which is 14 of the 40 entries, and so leaves holes from
    // the first entry to the last.
    for (int32_t i = 0; i < 40; i += 3) ASSERT_EQ(remove_hash_elem(heap, big, iv(i), nullptr), 0);
    std::vector<int32_t> keys;
    for (int32_t n = 0;; n++) {
        CallResult r = call("hash_entry#2", {big, iv(n)});
        // The loop has no bound of its own and ends at the first index without an entry. A removed
        // entry that still took up an index would stop it early and leave keys too short.
        if (r.value == NONE_VALUE && r.error == NONE_VALUE) break;
        EXPECT_EQ(r.error.value, r.value.value * 10);
        keys.push_back(r.value.value);
    }
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 40; i++)
        if (i % 3) expected.push_back(i);
    EXPECT_EQ(keys, expected);
    Value found;
    // 38 is not a multiple of 3, so it is the last key left, and its value must still be 38 * 10.
    EXPECT_EQ(get_hash_elem(heap, big, iv(38), &found), 0);  // lookups still work
    EXPECT_EQ(found, iv(380));
}
