// Strings: UTF-8 and UTF-16 decoding into the narrowest width, encoding with U+FFFD for what
// cannot be written, and interned constant strings.
#include <cstring>

#include "tests/unit/heap_test_util.h"

// Builds strings and arrays in the fixture's heap, then reads them back as a storage width, as
// element values or as encoded text, so that stored form and visible content are checked apart.
// Encoding and editing calls return a status, 0 for success, and hand results out through
// pointers; the text and unit buffers belong to the caller, who frees them. A DecodeCase row pairs
// input bytes with the width and code points they must decode to. Later tests turn to ranges, to
// interning, and to constant strings that refuse writes and leave their table when collected.
struct DecodeCase {
    std::string bytes;
    int width;
    std::vector<int32_t> code_points;
};

// Width follows the largest decoded code point: 233 fits one byte, 8364 needs two, 128512 needs
// four. A replacement is itself 0xFFFD, so malformed input gives width 2 even beside plain ASCII.
// In the C3 29 row the second byte passes as a continuation: 3 * 64 + 41 = 233.
TEST_F(HeapTest, Utf8DecodesIntoTheNarrowestWidth) {
    const DecodeCase cases[] = {
        {"abc", 1, {97, 98, 99}},
        {"\xC3\xA9", 1, {233}},
        {"\xE2\x82\xAC", 2, {8364}},
        {"\xF0\x9F\x98\x80", 4, {128512}},
        {"\xC0\x80", 2, {0xFFFD}},                 // overlong: the whole sequence
        {"\xE0\x80\xAF", 2, {0xFFFD}},             // overlong three-byte
        {"\xED\xA0\x80", 2, {0xFFFD}},             // surrogate
        {"\xF4\x90\x80\x80", 2, {0xFFFD}},         // above U+10FFFF
        {"\xE2\x82", 2, {0xFFFD, 0xFFFD}},         // truncated: the lead byte alone
        {"\x80x", 2, {0xFFFD, 'x'}},               // continuation in lead position
        {"\xF8\xFFz", 2, {0xFFFD, 0xFFFD, 'z'}},
        {"\xC3\x29", 1, {0xE9}},                 // high bits of continuations untested
        {std::string("a\0b", 3), 1, {'a', 0, 'b'}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The explicit size keeps the embedded zero of the last row as an element; a length of -1
        // would stop there.
        Value s = create_string(heap, c.bytes.data(), int32_t(c.bytes.size()));
        ASSERT_TRUE(is_string(heap, s));
        EXPECT_EQ(width(s), c.width);
        std::vector<Value> expected;
        for (int32_t cp : c.code_points) expected.push_back(int_value(cp));
        EXPECT_EQ(elements(s), expected);
    }
}

TEST_F(HeapTest, Utf8WithNegativeLengthStopsAtNul) {
    EXPECT_EQ(elements(create_string(heap, "ab\0cd", -1)), (std::vector<Value>{int_value('a'), int_value('b')}));
    // A lead byte whose sequence would run into the NUL is replaced alone.
    EXPECT_EQ(elements(create_string(heap, "\xE2\x82", -1)),
              (std::vector<Value>{int_value(0xFFFD), int_value(0xFFFD)}));
}

TEST_F(HeapTest, Utf16PairsSurrogatesAndReplacesStrayOnes) {
    // The two units combine to 0x10000 + 0x3D * 0x400 + 0x200 = 128512, a single element of width
    // 4. The closing 0 is needed because the length is passed as -1.
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};
    Value s = create_string_utf16(heap, pair, -1);
    EXPECT_EQ(width(s), 4);
    EXPECT_EQ(elements(s), (std::vector<Value>{int_value(128512)}));
    // The high surrogate is followed by a plain letter and the low one has no high one before it.
    // Each is replaced alone, without swallowing its neighbour, so four units still give four
    // elements.
    const uint16_t stray[] = {0xD83D, 0x41, 0xDE00, 0xE9};
    s = create_string_utf16(heap, stray, 4);
    EXPECT_EQ(width(s), 2);
    EXPECT_EQ(elements(s), (std::vector<Value>{int_value(0xFFFD), int_value(0x41), int_value(0xFFFD),
                                               int_value(0xE9)}));
    const uint16_t latin[] = {0x48, 0xE9};
    EXPECT_EQ(width(create_string_utf16(heap, latin, 2)), 1);
}

TEST_F(HeapTest, EncodingReplacesWhatIsNotAScalarValue) {
    Value a = create_array(heap, 2);
    // Array elements are code points, not UTF-16 units, so these two are not joined into 128512 as
    // create_string_utf16 would do. Both encoders replace them one by one.
    Value surrogates[2] = {int_value(0xD83D), int_value(0xDE00)};
    ASSERT_EQ(set_array_range(heap, a, 0, 2, surrogates), 0);
    EXPECT_EQ(text_of(a), "\xEF\xBF\xBD\xEF\xBF\xBD");
    uint16_t* units = nullptr;
    int32_t count = 0;
    ASSERT_EQ(get_string_utf16(heap, a, 0, -1, &units, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(units[0], 0xFFFD);
    EXPECT_EQ(units[1], 0xFFFD);
    std::free(units);

    Value wide = create_array(heap, 4);
    // 0x110000 is the first value above the Unicode range and -1 lies below it; both become U+FFFD
    // while their valid neighbours are written normally.
    Value points[4] = {int_value(128512), int_value(0x110000), int_value(-1), int_value(0xE9)};
    ASSERT_EQ(set_array_range(heap, wide, 0, 4, points), 0);
    EXPECT_EQ(text_of(wide), "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
    // The range counts elements but the result counts UTF-16 units: one element gives a count of
    // 2. The terminating zero at units[2] is not part of that count.
    ASSERT_EQ(get_string_utf16(heap, wide, 0, 1, &units, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(units[2], 0);
    std::free(units);

    Value latin = create_array(heap, 1);
    ASSERT_EQ(set_array_elem(heap, latin, 0, int_value(0xFF)), 0);
    EXPECT_EQ(text_of(latin), "\xC3\xBF");
}

TEST_F(HeapTest, GetStringRangesAndNuls) {
    Value s = create_string(heap, "a\0bc", 4);
    char* text = nullptr;
    // Without a length pointer the caller could not notice the zero inside the text, so the call
    // is refused. The range starting at 2 below contains no zero and may omit the length.
    EXPECT_EQ(get_string(heap, s, 0, -1, &text, nullptr), INVALID_NULL_TERMINATED_STRING);
    int32_t length = 0;
    ASSERT_EQ(get_string(heap, s, 0, -1, &text, &length), 0);
    EXPECT_EQ(length, 4);
    // Comparing five bytes for a length of 4 also checks the terminator.
    EXPECT_EQ(std::memcmp(text, "a\0bc", 5), 0);
    std::free(text);
    ASSERT_EQ(get_string(heap, s, 2, 2, &text, nullptr), 0);
    EXPECT_STREQ(text, "bc");
    std::free(text);
    // A negative start is an invalid access, not a bounds error. The next two calls exceed the 4
    // elements: 3 + 2 = 5, and a start of 5.
    EXPECT_EQ(get_string(heap, s, -1, 1, &text, &length), INVALID_ARRAY_ACCESS);
    EXPECT_EQ(get_string(heap, s, 3, 2, &text, &length), OUT_OF_BOUNDS);
    EXPECT_EQ(get_string(heap, s, 5, -1, &text, &length), OUT_OF_BOUNDS);
    // Starting exactly at the end is a valid empty range. The call must also overwrite text, which
    // still holds a pointer freed above.
    ASSERT_EQ(get_string(heap, s, 4, -1, &text, &length), 0);
    EXPECT_EQ(length, 0);
    std::free(text);
}

TEST_F(HeapTest, ConstantStringsAreInternedPerContent) {
    Value source = create_string(heap, "hello world", -1);
    Value first, second, third;
    ASSERT_EQ(get_const_string(heap, heap, source, 0, 5, &first), 0);
    // Replacing the final 'd' widens the whole source, yet the range "hello" must still find the
    // entry made from the one-byte source. Lookup therefore depends on content, not on the
    // source's width.
    ASSERT_EQ(set_array_elem(heap, source, 10, int_value(0x1F600)), 0);  // a 4-byte source
    ASSERT_EQ(get_const_string(heap, heap, source, 0, 5, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(is_const_string(heap, first));
    EXPECT_EQ(width(first), 1);
    EXPECT_EQ(text_of(first), "hello");
    ASSERT_EQ(get_const_string(heap, heap, first, 0, -1, &third), 0);
    EXPECT_EQ(third, first);  // already constant: returned as it is
    // This range takes in element 10, so the constant string really needs four bytes per element.
    ASSERT_EQ(get_const_string(heap, heap, source, 6, 5, &third), 0);
    EXPECT_EQ(width(third), 4);

    Heap* other = create_heap();
    Value foreign = create_string(other, "hello", -1);
    // The text is read from the other heap but interned in this one, so it yields the same handle
    // as before.
    ASSERT_EQ(get_const_string(heap, other, foreign, 0, -1, &third), 0);
    EXPECT_EQ(third, first);
    destroy_heap(other);

    Value array = create_array(heap, 2);
    EXPECT_EQ(get_const_string(heap, heap, array, 0, -1, &third), INVALID_ARRAY_ACCESS);
    ASSERT_EQ(set_array_elem(heap, source, 1, ref_value_of(2)), 0);
    EXPECT_EQ(get_const_string(heap, heap, source, 0, 3, &third), INVALID_ARRAY_ACCESS);
    // The source still holds the reference, but 9 + 5 = 14 exceeds its 11 elements and the bounds
    // error is what gets reported.
    EXPECT_EQ(get_const_string(heap, heap, source, 9, 5, &third), OUT_OF_BOUNDS);
}

TEST_F(HeapTest, ConstantStringsRejectEveryWrite) {
    Value source = str("const");
    Value c;
    ASSERT_EQ(get_const_string(heap, heap, source, 0, -1, &c), 0);
    // Taken after both strings exist, so the comparison at the end shows that the refused writes
    // left nothing allocated.
    int64_t size = get_heap_size(heap);
    Value values[1] = {int_value(70000)};
    uint8_t bytes[1] = {1};
    void* pointer = nullptr;
    EXPECT_EQ(set_array_elem(heap, c, 0, int_value(1)), CONST_STRING_WRITE);
    // 70000 does not fit the string's one-byte elements. The write must be refused before the
    // storage is widened, which the width and size checks below confirm.
    EXPECT_EQ(set_array_elem(heap, c, 0, int_value(70000)), CONST_STRING_WRITE);
    EXPECT_EQ(set_array_range(heap, c, 0, 1, values), CONST_STRING_WRITE);
    EXPECT_EQ(set_array_length(heap, c, 9), CONST_STRING_WRITE);
    EXPECT_EQ(append_array_elem(heap, c, int_value(1)), CONST_STRING_WRITE);
    EXPECT_EQ(set_array_bytes(heap, c, 0, 1, bytes), CONST_STRING_WRITE);
    EXPECT_EQ(copy_array(heap, c, 0, source, 0, 1), CONST_STRING_WRITE);
    EXPECT_EQ(lock_array(heap, c, 0, 1, &pointer, 1, LOCK_WRITE), CONST_STRING_WRITE);
    ASSERT_EQ(lock_array(heap, c, 0, 1, &pointer, 1, LOCK_READ), 0);
    ASSERT_EQ(unlock_array(heap, c, 0, 1, &pointer, 1, LOCK_READ), 0);
    EXPECT_EQ(text_of(c), "const");
    EXPECT_EQ(width(c), 1);
    EXPECT_EQ(get_heap_size(heap), size);
}

TEST_F(HeapTest, CollectedConstantStringsLeaveTheTable) {
    Value c;
    ASSERT_EQ(get_const_string(heap, heap, str("gone"), 0, -1, &c), 0);
    Value kept;
    ASSERT_EQ(get_const_string(heap, heap, str("kept"), 0, -1, &kept), 0);
    // This reference keeps the string alive through the collection; nothing holds the other one,
    // so its table entry has to go with it. An entry left behind would hand out a dead handle on
    // the next lookup.
    ASSERT_EQ(ref_value(heap, kept), 0);
    EXPECT_EQ(heap->const_strings.size(), 2u);
    collect_heap(heap);
    EXPECT_FALSE(is_string(heap, c));
    EXPECT_EQ(heap->const_strings.size(), 1u);
    Value again;
    ASSERT_EQ(get_const_string(heap, heap, str("kept"), 0, -1, &again), 0);
    EXPECT_EQ(again, kept);
}
