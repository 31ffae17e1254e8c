// Core array natives: results of creation and range edits, and each family of messages.
#include "tests/unit/natives_test_util.h"

// Registers the core natives in a second heap and compares the records by key, so an index or code
// position taken from one heap also fits the other.
TEST_F(NativesTest, CoreNativesHaveTheSameIndicesInEveryHeap) {
    Heap* other = create_heap();
    ASSERT_TRUE(register_core_natives(other));
    for (const char* key : {"array_create#1", "to_string#2", "hash_clear#1", "dump#1"}) {
        const NativeRecord* a = find_native(heap, key);
        const NativeRecord* b = find_native(other, key);
        // Both pointers are dereferenced below, so a missing key has to end the test here.
        ASSERT_TRUE(a && b) << key;
        EXPECT_EQ(a->index, b->index) << key;
        EXPECT_EQ(a->code_position, b->code_position) << key;
    }
    // These two numbers pin the registration order. A native added ahead of dump#1 shifts its
    // index, and 78 must then change with it.
    EXPECT_EQ(find_native(heap, "array_create#1")->index, 0);
    EXPECT_EQ(find_native(heap, "dump#1")->index, 78);
    destroy_heap(other);
}

// Stands for a fresh array in the tables below.
const Value FRESH{-999999, 0};

// One failing call and its exact message. Parameters equal to FRESH are replaced before the call,
// so no case can use that value as a real argument.
struct ErrorCase {
    const char* key;
    std::vector<Value> params;  // FRESH becomes a new [1, 2, 3]
    const char* message;
};

TEST_F(NativesTest, ArrayArgumentErrors) {
    // Two elements of one byte each. This array and the constant string serve several cases, which
    // works because each call on them is expected to fail and leave them as they were.
    Value shared = create_shared_array(heap, 2, 1);
    Value cs;
    ASSERT_EQ(get_const_string(heap, heap, str("abc"), 0, -1, &cs), 0);
    // Where two arguments are bad, the expected message fixes the order of the checks:
    // array_copy#5 with floats for both dest_off and count complains about count, and with floats
    // for both offsets about src_off. The bounds cases use three elements: offset 2 with count 2
    // ends at 4, one too far. Inserting fails only from offset 4, since 3 means the end, while
    // removing already fails at 3. A value of 300 does not fit the shared array's one-byte
    // elements, and a shared array cannot be widened to hold it.
    const ErrorCase cases[] = {
        {"array_create#1", {iv(-1)}, "length must be positive integer"},
        {"array_create#1", {fl(1.5f)}, "length must be positive integer"},
        {"array_create#2", {iv(1), fl(1)}, "element size must be integer"},
        {"array_create#2", {iv(1), iv(3)}, "element size must be 1, 2 or 4"},
        {"array_create_shared#2", {iv(-2), iv(1)}, "length must be positive integer"},
        {"array_create_shared#2", {iv(2), iv(8)}, "element size must be 1, 2 or 4"},
        {"array_get_shared_count#1", {FRESH}, "invalid value (not a shared array)"},
        {"array_get_element_size#1", {iv(7)}, "invalid value (not an array)"},
        {"array_set_length#2", {FRESH, fl(2)}, "length must be an integer"},
        {"array_set_length#2", {FRESH, iv(-1)}, "length must not be negative"},
        {"array_set_length#2", {shared, iv(1)}, "invalid shared array operation"},
        {"array_clear#1", {cs}, "write access to constant string"},
        {"object_create#1", {iv(-5)}, "length must not be negative"},
        {"object_extend#2", {FRESH, iv(2)}, "new length must not be smaller"},
        {"object_extend#2", {iv(3), iv(2)}, "invalid array access"},
        {"array_copy#5", {FRESH, fl(0), FRESH, iv(0), fl(1)}, "count must be an integer"},
        {"array_copy#5", {FRESH, fl(0), FRESH, fl(0), iv(1)}, "src_off must be an integer"},
        {"array_copy#5", {FRESH, iv(-1), FRESH, iv(0), iv(1)}, "negative dest_off"},
        {"array_copy#5", {FRESH, iv(0), FRESH, iv(-1), iv(1)}, "negative src_off"},
        {"array_copy#5", {FRESH, iv(0), FRESH, iv(0), iv(-1)}, "negative count"},
        {"array_copy#5", {FRESH, iv(2), FRESH, iv(0), iv(2)}, "array out of bounds access"},
        {"array_fill#2", {iv(0), iv(1)}, "invalid array access"},
        {"array_fill#2", {shared, str("x")}, "invalid shared array operation"},
        {"array_fill#2", {shared, iv(300)}, "invalid shared array operation"},
        {"array_fill#4", {FRESH, fl(0), iv(1), iv(1)}, "off must be an integer"},
        {"array_fill#4", {FRESH, iv(0), fl(1), iv(1)}, "count must be an integer"},
        {"array_fill#4", {FRESH, iv(-1), iv(1), iv(1)}, "array out of bounds access"},
        {"array_fill#4", {FRESH, iv(2), iv(2), iv(1)}, "array out of bounds access"},
        {"array_extract#3", {FRESH, fl(0), iv(1)}, "off must be an integer"},
        {"array_extract#3", {FRESH, iv(0), fl(1)}, "count must be an integer"},
        {"array_extract#3", {FRESH, iv(-1), iv(1)}, "negative off"},
        {"array_extract#3", {FRESH, iv(0), iv(-1)}, "negative count"},
        {"array_extract#3", {FRESH, iv(2), iv(2)}, "array out of bounds access"},
        {"array_insert#3", {FRESH, fl(0), iv(1)}, "off must be an integer"},
        {"array_insert#3", {FRESH, iv(-1), iv(1)}, "negative off"},
        {"array_insert#3", {FRESH, iv(4), iv(1)}, "array out of bounds access"},
        {"array_insert_array#3", {FRESH, iv(-1), FRESH}, "negative start or end"},
        {"array_insert_array#3", {FRESH, iv(0), iv(5)}, "invalid array access"},
        {"array_insert_array#3", {FRESH, iv(4), FRESH}, "array out of bounds access"},
        {"array_insert_array#5", {FRESH, iv(0), FRESH, iv(-1), iv(1)}, "negative offset or length"},
        {"array_insert_array#5", {FRESH, iv(0), FRESH, iv(2), iv(2)}, "array out of bounds access"},
        {"array_append#2", {FRESH, iv(5)}, "invalid array access"},
        {"array_append#2", {cs, FRESH}, "write access to constant string"},
        {"array_append#4", {FRESH, FRESH, iv(0), iv(-1)}, "negative offset or count"},
        {"array_replace_range#4", {FRESH, iv(-1), iv(1), FRESH}, "negative start or end"},
        {"array_replace_range#4", {FRESH, iv(2), iv(1), FRESH}, "invalid range"},
        {"array_replace_range#4", {FRESH, iv(1), iv(4), FRESH}, "array out of bounds access"},
        {"array_replace_range#6", {FRESH, iv(0), iv(1), FRESH, iv(-1), iv(0)}, "negative offset or length"},
        {"array_remove#2", {FRESH, fl(0)}, "off must be an integer"},
        {"array_remove#2", {FRESH, iv(-1)}, "negative off"},
        {"array_remove#2", {FRESH, iv(3)}, "array out of bounds access"},
        {"array_remove#3", {FRESH, iv(0), fl(1)}, "count must be an integer"},
        {"array_remove#3", {FRESH, iv(0), iv(-1)}, "negative count"},
        {"array_remove#3", {FRESH, iv(2), iv(2)}, "array out of bounds access"},
        {"array_remove#2", {shared, iv(0)}, "invalid shared array operation"},
    };
    for (const ErrorCase& c : cases) {
        std::vector<Value> params = c.params;
        // Each FRESH gets an array of its own, so source and destination are distinct and no case
        // sees what an earlier one did.
        for (Value& p : params)
            if (p == FRESH) p = ints({1, 2, 3});
        SCOPED_TRACE(c.key);
        // error_of gives an empty text when the call succeeds, so an argument that is wrongly
        // accepted fails here as well.
        EXPECT_EQ(error_of(c.key, params), c.message);
    }
}

TEST_F(NativesTest, CreationGivesTheRequestedShape) {
    Value empty = call("array_create#1", {iv(0)}).value;
    EXPECT_TRUE(is_array(heap, empty));
    EXPECT_EQ(elements(empty).size(), 0u);
    // Element size 4 is asked for although the zeros would fit in one byte, so the width must come
    // from the argument and not from the contents.
    Value wide = call("array_create#2", {iv(3), iv(4)}).value;
    EXPECT_EQ(width(wide), 4);
    EXPECT_EQ(ints_of(wide), (std::vector<int32_t>{0, 0, 0}));
    Value shared = call("array_create_shared#2", {iv(5), iv(2)}).value;
    EXPECT_TRUE(is_shared_array(heap, shared));
    EXPECT_EQ(call("array_get_shared_count#1", {shared}).value, iv(1));
    EXPECT_EQ(call("array_get_element_size#1", {shared}).value, iv(2));
    Value object = call("object_create#1", {iv(2)}).value;
    // Extending returns the object it was given, not a copy, so references held elsewhere see the
    // new length. The added slots read as 0.
    CallResult extended = call("object_extend#2", {object, iv(4)});
    EXPECT_EQ(extended.value, object);
    EXPECT_EQ(ints_of(object), (std::vector<int32_t>{0, 0, 0, 0}));
}

// One edit that must succeed. The array itself is not listed because the test puts it in front of
// these arguments.
struct EditCase {
    const char* key;
    std::vector<Value> rest;  // arguments after the array; FRESH becomes [8, 9]
    std::vector<int32_t> expected;
};

TEST_F(NativesTest, RangeEditsOfOneToFour) {
    // Replace takes a start and an exclusive end: 1 and 3 drop the elements 2 and 3, so a single 9
    // in their place gives {1, 9, 4}. Remove takes an offset and a count, so 1 and 2 leave {1, 4},
    // and a count of 0 at offset 4, the very end, is allowed. The longer forms add an offset and a
    // length within the source: 1 and 1 pick the 9 out of [8, 9]. Filling with 70000 needs
    // four-byte elements, as two bytes end at 65535.
    const EditCase cases[] = {
        {"array_insert#3", {iv(4), iv(7)}, {1, 2, 3, 4, 7}},
        {"array_insert#3", {iv(0), iv(7)}, {7, 1, 2, 3, 4}},
        {"array_insert_array#3", {iv(1), FRESH}, {1, 8, 9, 2, 3, 4}},
        {"array_insert_array#5", {iv(4), FRESH, iv(1), iv(1)}, {1, 2, 3, 4, 9}},
        {"array_append#2", {FRESH}, {1, 2, 3, 4, 8, 9}},
        {"array_append#4", {FRESH, iv(0), iv(1)}, {1, 2, 3, 4, 8}},
        {"array_replace_range#4", {iv(1), iv(3), ints({9})}, {1, 9, 4}},
        {"array_replace_range#4", {iv(1), iv(2), FRESH}, {1, 8, 9, 3, 4}},
        {"array_replace_range#6", {iv(0), iv(4), FRESH, iv(1), iv(1)}, {9}},
        {"array_remove#2", {iv(3)}, {1, 2, 3}},
        {"array_remove#3", {iv(1), iv(2)}, {1, 4}},
        {"array_remove#3", {iv(4), iv(0)}, {1, 2, 3, 4}},
        {"array_fill#2", {iv(5)}, {5, 5, 5, 5}},
        {"array_fill#4", {iv(1), iv(2), iv(70000)}, {1, 70000, 70000, 4}},
        {"array_set_length#2", {iv(2)}, {1, 2}},
        {"array_clear#1", {}, {}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.key);
        // The array is made anew for each case, since the edits change it in place.
        Value array = ints({1, 2, 3, 4});
        std::vector<Value> params{array};
        for (Value v : c.rest) params.push_back(v == FRESH ? ints({8, 9}) : v);
        CallResult r = call(c.key, params);
        EXPECT_EQ(message_of(r.error), "");
        // The edits return nothing, so the outcome is read from the array that was passed in.
        EXPECT_EQ(r.value, NONE_VALUE);
        EXPECT_EQ(ints_of(array), c.expected);
    }
}

// With one array on both sides, making room moves or resizes the very elements still to be copied.
// The source must count as it was before the edit: inserting [1, 2, 3] into itself at 1 gives 1,
// then 1, 2, 3, then the old tail 2, 3.
TEST_F(NativesTest, EditsWithTheArrayAsItsOwnSource) {
    Value a = ints({1, 2, 3});
    EXPECT_EQ(error_of("array_insert_array#3", {a, iv(1), a}), "");
    EXPECT_EQ(ints_of(a), (std::vector<int32_t>{1, 1, 2, 3, 2, 3}));
    Value b = ints({1, 2});
    EXPECT_EQ(error_of("array_append#2", {b, b}), "");
    EXPECT_EQ(ints_of(b), (std::vector<int32_t>{1, 2, 1, 2}));
    Value c = ints({1, 2, 3, 4});
    // The source is longer than the range it replaces: elements 1 to 3, which are 2, 3 and 4, take
    // the place of the first element, and the old tail 2, 3, 4 moves up behind them.
    EXPECT_EQ(error_of("array_replace_range#6", {c, iv(0), iv(1), c, iv(1), iv(3)}), "");
    EXPECT_EQ(ints_of(c), (std::vector<int32_t>{2, 3, 4, 2, 3, 4}));
    Value d = ints({1, 2, 3, 4, 5});
    // Destination offset 1 overlaps source offset 0. Copying one by one from the front would
    // spread the first element and give {1, 1, 1, 1, 1}.
    EXPECT_EQ(error_of("array_copy#5", {d, iv(1), d, iv(0), iv(4)}), "");
    EXPECT_EQ(ints_of(d), (std::vector<int32_t>{1, 1, 2, 3, 4}));
}

TEST_F(NativesTest, InsertWidensAndExtractKeepsTheStringFlag) {
    Value a = ints({1, 2});
    // A negative number does not fit the narrow element sizes, so the whole array goes to four
    // bytes and the old elements must keep their values.
    EXPECT_EQ(error_of("array_insert#3", {a, iv(1), iv(-1)}), "");
    EXPECT_EQ(width(a), 4);
    EXPECT_EQ(ints_of(a), (std::vector<int32_t>{1, -1, 2}));
    // Offset 1 and count 3 cut out "ell", which must still be a string. The plain array further
    // down must not turn into one, although its values are small enough for characters.
    Value part = call("array_extract#3", {str("hello"), iv(1), iv(3)}).value;
    EXPECT_TRUE(is_string(heap, part));
    EXPECT_EQ(text_of(part), "ell");
    Value bytes = call("array_extract#3", {ints({5, 6, 7}), iv(1), iv(2)}).value;
    EXPECT_FALSE(is_string(heap, bytes));
    EXPECT_EQ(ints_of(bytes), (std::vector<int32_t>{6, 7}));
}

TEST_F(NativesTest, FillStoresReferencesAndFloats) {
    Value a = ints({0, 0, 0});
    Value s = str("x");
    EXPECT_EQ(error_of("array_fill#2", {a, s}), "");
    // Each slot holds the same string value, not a separate copy.
    for (Value v : elements(a)) EXPECT_EQ(v, s);
    // Elements of four bytes have room for a float's bits, so this shared array accepts the fill.
    Value shared = create_shared_array(heap, 2, 4);
    EXPECT_EQ(error_of("array_fill#2", {shared, fl(1.0f)}), "");
    EXPECT_EQ(elements(shared)[1], iv(0x3F800000));  // the bit pattern, without the flag
}
