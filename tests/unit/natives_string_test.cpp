// Core string and number natives: parsing with and without defaults, the text of longs and
// doubles, UTF-8 conversions and constant strings.
#include <cmath>
#include <cstring>

#include "tests/unit/natives_test_util.h"

namespace {

// Splits a double into its low and high 32-bit words, in the order the natives take them. For 0.5,
// whose bits are 0x3FE0000000000000, that is 0 and 0x3FE00000. memcpy reads the bits without
// breaking the aliasing rules.
std::pair<Value, Value> double_words(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return {iv(int32_t(uint32_t(bits))), iv(int32_t(uint32_t(bits >> 32)))};
}

// Natives with a 64-bit result return the low word as the value and the high word in the error
// slot. Each word passes through uint32_t first, since a negative low word would otherwise be
// sign-extended over the high half.
double double_of(CallResult r) {
    uint64_t bits = uint64_t(uint32_t(r.value.value)) | (uint64_t(uint32_t(r.error.value)) << 32);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Joins the words as double_of does: value 0 with error slot 1 gives 4294967296.
int64_t long_of(CallResult r) {
    return int64_t(uint64_t(uint32_t(r.value.value)) | (uint64_t(uint32_t(r.error.value)) << 32));
}

}  // namespace

// When ok is false, value is not used: the form without a default must fail and the form with one
// must return that default.
struct ParseCase {
    const char* text;
    bool ok;
    int32_t value;
};

// Leading whitespace is accepted but trailing whitespace is not, and only decimal digits count.
// Numbers out of range are refused, not wrapped: cut to 32 bits, 4294967296 would come out as 0
// and 2147483648 as INT32_MIN.
TEST_F(NativesTest, ParseIntFollowsTheStandardConversion) {
    const ParseCase cases[] = {
        {"12", true, 12},           {" 12", true, 12},          {"\t-7", true, -7},
        {"+5", true, 5},            {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"12 ", false, 0},          {"", false, 0},             {" ", false, 0},
        {"4294967296", false, 0},   {"2147483648", false, 0},   {"1x", false, 0},
        {"0x10", false, 0},         {"1.5", false, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        CallResult r = call("string_parse_int#1", {str(c.text)});
        EXPECT_EQ(message_of(r.error), c.ok ? "" : "parse error");
        if (c.ok) {
            EXPECT_EQ(r.value, iv(c.value));
        }
        // No row of the table parses to -1, so getting -1 back can only mean that the default was
        // used. Falling back leaves the error slot empty.
        CallResult d = call("string_parse_int#2", {str(c.text), iv(-1)});
        EXPECT_EQ(d.value, iv(c.ok ? c.value : -1));
        EXPECT_EQ(d.error, NONE_VALUE);
    }
}

TEST_F(NativesTest, ParseErrorsAndDefaults) {
    // A zero between two digits: the text must not be read as just 1, up to the zero.
    Value with_nul = ints({'1', 0, '2'});
    const struct {
        const char* key;
        std::vector<Value> params;
        const char* message;
    } cases[] = {
        {"string_parse_int#1", {iv(5)}, "invalid array access"},
        {"string_parse_int#2", {iv(5), iv(1)}, "invalid array access"},
        {"string_parse_int#1", {with_nul}, "invalid null-terminated string"},
        {"string_parse_int#3", {str("12"), iv(0), iv(-1)}, "negative length"},
        {"string_parse_int#3", {str("12"), iv(1), iv(2)}, "array out of bounds access"},
        {"string_parse_int#4", {str("12"), iv(0), iv(-1), iv(0)}, "negative length"},
        {"string_parse_float#1", {str("1e")}, "parse error"},
        {"string_parse_long#1", {str("9223372036854775808")}, "parse error"},
        {"string_parse_long#3", {str("12"), iv(0), iv(-2)}, "negative length"},
        {"string_parse_double#1", {str("")}, "parse error"},
        {"string_parse_double#5", {with_nul, iv(0), iv(3), iv(1), iv(2)}, "invalid null-terminated string"},
    };
    // The parameters after the text are offset and length, so offset 1 with length 2 runs past the
    // two characters of 12. A default does not hide a negative length, as the string_parse_int#4
    // row shows, and string_parse_double#5 reports the embedded zero although it is given more
    // parameters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(error_of(c.key, c.params), c.message);
    }
    // Here the embedded zero counts as unparsable text and selects the default, for int and float
    // alike.
    EXPECT_EQ(call("string_parse_int#2", {with_nul, iv(-3)}).value, iv(-3));
    EXPECT_EQ(call("string_parse_float#4", {with_nul, iv(0), iv(3), fl(2.5f)}).value, fl(2.5f));
    EXPECT_EQ(call("string_parse_int#4", {str("x123y"), iv(1), iv(3), iv(0)}).value, iv(123));
    EXPECT_EQ(call("string_parse_int#3", {str("x123y"), iv(1), iv(2)}).value, iv(12));
    // A 64-bit default is given as low and high word and comes back the same way, so the 8 in the
    // error slot is half of the result and not an error.
    CallResult fallback = call("string_parse_long#5", {str("abc"), iv(0), iv(3), iv(7), iv(8)});
    EXPECT_EQ(fallback.value, iv(7));
    EXPECT_EQ(fallback.error, iv(8));
}

TEST_F(NativesTest, ParseWideNumbers) {
    EXPECT_EQ(call("string_parse_float#1", {str("2.5")}).value, fl(2.5f));
    // Too large a number for a float becomes infinity instead of a parse error. 1e-40 on the next
    // line lies below the smallest normal float, about 1.18e-38, and becomes zero.
    EXPECT_EQ(call("string_parse_float#1", {str("1e60")}).value, fl(INFINITY));
    EXPECT_EQ(call("string_parse_float#1", {str("1e-40")}).value, Value(fl(0.0f)));  // flushed
    EXPECT_EQ(long_of(call("string_parse_long#1", {str("-9223372036854775808")})), INT64_MIN);
    // Offset 1 and length 10 skip the x. The result is 2^32, with low word 0 and high word 1, so
    // it shows that the high word is really delivered.
    EXPECT_EQ(long_of(call("string_parse_long#3", {str("x4294967296"), iv(1), iv(10)})),
              4294967296LL);
    EXPECT_EQ(double_of(call("string_parse_double#1", {str(" 0.1")})), 0.1);
    EXPECT_EQ(double_of(call("string_parse_double#3", {str("[1e300]"), iv(1), iv(5)})), 1e300);
}

TEST_F(NativesTest, NumberTexts) {
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {100, "100.0"}, {1e21, "1e21"}, {0.1, "0.10000000000000001"}, {-2.5, "-2.5"},
        {1e-7, "9.9999999999999995e-08"}, {0, "0.0"}, {3, "3.0"},
    };
    // Seventeen significant digits are printed where needed, so 0.1 shows its tail. A whole number
    // gets .0 to keep it apart from an integer, but 1e21 with its exponent does not.
    for (const auto& c : doubles) {
        auto [low, high] = double_words(c.value);
        EXPECT_EQ(text_of(call("string_from_double#2", {low, high}).value), c.text);
    }
    EXPECT_EQ(text_of(call("string_from_long#2", {iv(-1), iv(-1)}).value), "-1");
    EXPECT_EQ(text_of(call("string_from_long#2", {iv(0), iv(1)}).value), "4294967296");
    EXPECT_EQ(text_of(call("string_from_long#2", {iv(0), iv(INT32_MIN)}).value),
              "-9223372036854775808");
    Value s = str("n=");
    // The three-parameter forms append to the string given first and return that same string. s
    // therefore grows from n= to n=42 and then to n=420.5.
    CallResult appended = call("string_from_long#3", {s, iv(42), iv(0)});
    EXPECT_EQ(appended.value, s);
    EXPECT_EQ(text_of(s), "n=42");
    auto [low, high] = double_words(0.5);
    EXPECT_EQ(call("string_from_double#3", {s, low, high}).value, s);
    EXPECT_EQ(text_of(s), "n=420.5");
    EXPECT_EQ(error_of("string_from_long#3", {iv(3), iv(1), iv(0)}), "invalid array access");
}

TEST_F(NativesTest, Utf8Conversions) {
    // Six bytes that hold three characters of two, one and three bytes. Offset and length count
    // bytes, so offset 2 with length 4 below covers the a and the whole three-byte character.
    Value bytes = ints({0xC3, 0xA9, 'a', 0xE2, 0x82, 0xAC});
    Value decoded = call("string_from_utf8#1", {bytes}).value;
    EXPECT_TRUE(is_string(heap, decoded));
    EXPECT_EQ(ints_of(decoded), (std::vector<int32_t>{0xE9, 'a', 0x20AC}));
    EXPECT_EQ(ints_of(call("string_from_utf8#3", {bytes, iv(2), iv(4)}).value),
              (std::vector<int32_t>{'a', 0x20AC}));
    Value s = str(">");
    EXPECT_EQ(call("string_from_utf8#4", {s, bytes, iv(0), iv(2)}).value, s);
    EXPECT_EQ(ints_of(s), (std::vector<int32_t>{'>', 0xE9}));
    EXPECT_EQ(call("string_from_utf8#2", {s, ints({'z'})}).value, s);
    EXPECT_EQ(text_of(s), ">\xC3\xA9z");

    // The result is a plain byte array and not a string. The zero character becomes a single zero
    // byte, and 0x1F600 takes four bytes.
    Value encoded = call("string_to_utf8#1", {ints({0xE9, 0, 0x1F600})}).value;
    EXPECT_FALSE(is_string(heap, encoded));
    EXPECT_EQ(ints_of(encoded), (std::vector<int32_t>{0xC3, 0xA9, 0, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(ints_of(call("string_to_utf8#3", {str("abcd"), iv(1), iv(2)}).value),
              (std::vector<int32_t>{'b', 'c'}));
    Value out = ints({1});
    EXPECT_EQ(call("string_to_utf8#2", {out, str("hi")}).value, out);
    EXPECT_EQ(call("string_to_utf8#4", {out, str("xyz"), iv(2), iv(1)}).value, out);
    EXPECT_EQ(ints_of(out), (std::vector<int32_t>{1, 'h', 'i', 'z'}));

    const struct {
        const char* key;
        std::vector<Value> params;
        const char* message;
    } errors[] = {
        {"string_from_utf8#1", {ints({300})}, "invalid byte array"},
        {"string_from_utf8#1", {iv(1)}, "invalid array access"},
        {"string_from_utf8#3", {ints({1}), iv(-1), iv(1)}, "negative offset"},
        {"string_from_utf8#3", {ints({1}), iv(0), iv(-1)}, "negative length"},
        {"string_from_utf8#3", {ints({1}), iv(1), iv(1)}, "array out of bounds access"},
        {"string_from_utf8#4", {iv(0), ints({1}), iv(0), iv(1)}, "invalid array access"},
        {"string_to_utf8#3", {str("ab"), iv(0), iv(-1)}, "negative length"},
        {"string_to_utf8#4", {ints({}), str("ab"), iv(-1), iv(1)}, "negative offset"},
        {"string_to_utf8#1", {iv(4)}, "invalid array access"},
    };
    // The rows cover an element above 255, ranges with a negative or too large bound, and a
    // destination or source that is no array.
    for (const auto& c : errors) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(error_of(c.key, c.params), c.message);
    }
}

TEST_F(NativesTest, ConstStringsAndTextForms) {
    Value a = call("string_const#1", {str("abc")}).value;
    // Characters 1 to 3 of xabcx are abc again. Constant strings with equal text are one and the
    // same value, so a plain comparison is enough.
    Value b = call("string_const#3", {str("xabcx"), iv(1), iv(3)}).value;
    EXPECT_TRUE(is_const_string(heap, a));
    EXPECT_EQ(a, b);
    EXPECT_EQ(error_of("string_const#1", {iv(1)}), "invalid array access");

    Value list = ints({1});
    ASSERT_EQ(append_array_elem(heap, list, str("a")), 0);
    ASSERT_EQ(append_array_elem(heap, list, fl(2.5f)), 0);
    EXPECT_EQ(text_of(call("to_string#1", {list}).value), "[1, \"a\", 2.5]");
    // A second parameter of 1 selects the form with one element per line, indented by two spaces;
    // 0 gives the same text as to_string#1.
    EXPECT_EQ(text_of(call("to_string#2", {list, iv(1)}).value), "[\n  1,\n  \"a\",\n  2.5\n]");
    EXPECT_EQ(text_of(call("to_string#2", {list, iv(0)}).value), "[1, \"a\", 2.5]");
}
