// The shape of compiled code, read through the listing: constant forms, jumps and their
// long-form restart, switch tables, calls completed after parsing, literal chunks, and the
// frame bookkeeping of functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "compiler_test_util.h"
#include "runtime/heap.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The search resumes one character after each hit, so overlapping matches count too. It matches
// plain text: a count for "branch" would include "branch_long".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The minus sign and the character quote are resolved while compiling, so "-2" and "'a'" each
// become one constant with no operation after it.
TEST(CompilerBytecode, IntegerConstantsTakeTheShortestForm) {
    struct Case {
        const char* value;
        const char* instruction;
    } cases[] = {
        {"32", "const 32"},          {"63", "const 63"},          {"64", "const 64"},
        {"33", "const_p8 33"},       {"65", "const_p8 65"},       {"-1", "const -1"},
        {"-2", "const_n8 -2"},       {"256", "const_p8 256"},     {"257", "const_p16 257"},
        {"-256", "const_n8 -256"},   {"-257", "const_n16 -257"},  {"65536", "const_p16 65536"},
        {"65537", "const_i32 65537"}, {"-65537", "const_i32 -65537"}, {"0x7FFFFFFF", "const_i32 2147483647"},
        {"'a'", "const_p8 97"},
    };
    CompilerFixture f;
    for (const Case& c : cases) {
        std::string listing = f.listing(std::string("function f() { return ") + c.value + "; }",
                                        "f#0");
        // Position 4 is the first byte after the three-byte check_stack that starts at 1. The
        // closing newline keeps a shorter number from matching the start of a longer one.
        EXPECT_THAT(listing, HasSubstr(std::string("     4: ") + c.instruction + "\n")) << c.value;
    }
}

// The result of a + 1 lies on top of a, so a is at -2 when it is stored. A body that ends without
// a return pushes 0 and then 2, the number of values return has to clear: the 0 itself and the
// parameter. In the listing a line mark follows the instruction it belongs to, as after add.
TEST(CompilerBytecode, FunctionLayoutAndImplicitReturn) {
    CompilerFixture f;
    EXPECT_EQ(f.listing("function f(a) {\n  a = a + 1;\n}", "f#1"),
              "\nfunction f#1 [t.orl]\n"
              "     1: check_stack 2\n"
              "line=1\n"
              "     4: load -1\n"
              "     5: const 1\n"
              "     6: add\n"
              "line=2\n"
              "     7: store -2\n"
              "     8: const 0\n"
              "     9: const 2\n"
              "    10: return\n");
}

// p0 is at slot -255, and the pushed constant is one lower because the push itself moves the top.
// The result, -256, is the last value const_n8 can hold.
TEST(CompilerBytecode, TwoHundredFiftyFiveParameters) {
    std::string params, more;
    for (int i = 0; i < 255; ++i) params += (i ? ", p" : "p") + std::to_string(i);
    CompilerFixture f;
    std::string listing = f.listing("function f(" + params + ") { return p0; }", "f#255");
    // p0 sits in frame slot 1, below the other 254 parameters.
    EXPECT_THAT(listing, HasSubstr("     4: const_n8 -256\n     6: loadn\n")) << listing;
    EXPECT_EQ(f.error_of("function f(" + params + ", extra) {}"),
              "t.orl(1): more than 255 parameters");
}

// The body takes about 2800 bytes, past the 2047 a short jump can span. In the near case the
// branch at 5 ends at 7, and its distance 2 skips the constant and the store, which leads to 9.
TEST(CompilerBytecode, ShortJumpsRestartInLongFormWhenTooFar) {
    std::string body;
    for (int i = 0; i < 700; ++i) body += "x = x + 1;\n";  // 4 bytes each
    CompilerFixture f;
    std::string near = f.listing("function f(x) { if (x) { x = 1; } }", "f#1");
    EXPECT_THAT(near, HasSubstr("branch 2 => 9"));
    std::string far = f.listing("function f(x) { if (x) {\n" + body + "} }", "f#1");
    EXPECT_THAT(far, HasSubstr("branch_long"));
    // The colon before and the space after the name match the short form alone, so this shows that
    // no short branch is left in the function.
    EXPECT_THAT(far, Not(HasSubstr(": branch ")));
}

// The long body is about 400 bytes, beyond the 255 of the one-byte operand and well within sixteen
// bits.
TEST(CompilerBytecode, BackwardJumpsPickTheSmallestLoopForm) {
    std::string body;
    for (int i = 0; i < 100; ++i) body += "x = x + 1;\n";
    CompilerFixture f;
    EXPECT_THAT(f.listing("function f(x) { while (x) { x = x - 1; } }", "f#1"),
                HasSubstr("loop_i8"));
    EXPECT_THAT(f.listing("function f(x) { while (x) {\n" + body + "} }", "f#1"),
                HasSubstr("loop_i16"));
}

// The labels are out of order in the source, so ascending rows in the listing must come from
// sorting and not from the order of parsing.
TEST(CompilerBytecode, SwitchTableEntriesAreSortedWithRanges) {
    CompilerFixture f;
    std::string listing = f.listing(
        "function f(x) { switch (x) { case 5: x = 1; case 1..3: x = 2; break; case 10: x = 3; } }",
        "f#1");
    size_t range = listing.find("| case 1..3 =>"), five = listing.find("| case 5 =>"),
           ten = listing.find("| case 10 =>");
    ASSERT_NE(range, std::string::npos) << listing;
    EXPECT_LT(range, five);
    EXPECT_LT(five, ten);
    // Four pairs: the range takes two. No default: it is the end of the switch.
    int start = 0, end = 0, fallback = 0;
    size_t at = listing.find("table_start=");
    ASSERT_EQ(std::sscanf(listing.c_str() + at, "table_start=%d table_end=%d default=%d", &start,
                          &end, &fallback),
              3);
    // The table has an 8-byte header and pairs of two four-byte numbers, so it is 8 + 4 * 8 = 40
    // bytes long.
    EXPECT_EQ(end - start, 8 + 4 * 8);
    EXPECT_EQ(fallback, end);
}

// When the call in f is compiled, g has not been seen yet. The call uses const_i32 because its
// operand has a fixed width and can be filled in later without moving the code behind it.
TEST(CompilerBytecode, CallsToLaterFunctionsAreCompleted) {
    CompilerFixture f;
    std::string listing = f.listing(
        "function f() { return g(1); } function g(a) { return a; }", "f#0");
    Script* script = f.load("");  // the same heap: t.orl is registered already
    ASSERT_NE(script, nullptr);
    int32_t g = script->functions.at("g#1");
    EXPECT_THAT(listing, HasSubstr("const_i32 " + std::to_string(g) + "\n"));
    EXPECT_THAT(listing, HasSubstr("call_direct\n"));
}

// The call comes before the script's own api and could already be bound to the imported one. The
// own definition still has to win, so the listing must hold its number.
TEST(CompilerBytecode, OwnFunctionTakesOverAnImportedCall) {
    CompilerFixture f;
    f.add_script("lib", "function api() { return 1; }");
    std::string listing = f.listing(
        "import \"lib\"; function f() { return api(); } function api() { return 2; }", "f#0");
    Script* script = f.load("");
    ASSERT_NE(script, nullptr);
    int32_t own = script->functions.at("api#0");
    EXPECT_THAT(listing, HasSubstr("const_i32 " + std::to_string(own) + "\n")) << listing;
}

// The first 256 elements are pushed and gathered by one create_array; the other 44 are appended
// one by one. The elements are single digits with one-byte constants, so "const_p8 256" can only
// be the chunk's count.
TEST(CompilerBytecode, ArrayLiteralsMaterialiseInChunks) {
    std::string elements;
    for (int i = 0; i < 300; ++i) elements += (i ? ", " : "") + std::to_string(i % 10);
    CompilerFixture f;
    std::string listing = f.listing("function f() { return [" + elements + "]; }", "f#0");
    EXPECT_THAT(listing, HasSubstr("const_p8 256\n"));
    EXPECT_EQ(count_of(listing, "create_array"), 1);
    EXPECT_EQ(count_of(listing, "array_append"), 44);
}

// The second load copies a for the test, so a itself survives as the result. A branch is taken on
// a false value, so lognot makes it jump when a is true; otherwise the pop removes a before b is
// evaluated.
TEST(CompilerBytecode, LogicalOperatorsKeepTheDecidingValue) {
    CompilerFixture f;
    std::string listing = f.listing("function f(a, b) { return a || b; }", "f#2");
    EXPECT_THAT(listing, HasSubstr("load -2\n     5: load -1\n     6: lognot\n     7: branch"));
    EXPECT_THAT(listing, HasSubstr("pop\n"));
}

// With t and u on the stack, the product lies above both, so t is at -3 at the time of the store
// and u is on top afterwards.
TEST(CompilerBytecode, StatementExpressionLeavesOneValue) {
    CompilerFixture f;
    std::string listing =
        f.listing("function f() { var r = { var t = 5; var u = 6; = t * u }; return r; }", "f#0");
    // t * u is stored into t's slot, u is dropped, and r is that slot.
    EXPECT_THAT(listing, HasSubstr("mul\nline=1\n     9: store -3\n    10: pop\n")) << listing;
    EXPECT_THAT(listing, HasSubstr("const 2\n"));  // return counts result slot and r
}

// array_set takes the array, the index and the value off the stack, but the 5 is still in its old
// place above the top. Pushing the constant 1 covers just the first of those three slots, and
// loadn then reaches the 5.
TEST(CompilerBytecode, ElementStoresReadBackTheirValue) {
    CompilerFixture f;
    std::string listing = f.listing("function f(a) { return a[0] = 5; }", "f#1");
    EXPECT_THAT(listing, HasSubstr("array_set\nline=1\n"));
    EXPECT_THAT(listing, HasSubstr("     8: const 1\n     9: loadn\n")) << listing;
}

TEST(CompilerBytecode, TimeChecksOnlyWithATimeLimit) {
    CompilerFixture f;
    const char* source = "function f(x) { while (x) { x = g(x); } } function g(x) { return x; }";
    EXPECT_THAT(f.listing(source, "f#1"), Not(HasSubstr("check_time_limit")));
    // A second load under the same name would return the code compiled without checks, so the
    // fixture has to start over. The deadline is set before loading because the checks are put in
    // while compiling.
    f.reset();
    f.heap()->time_deadline = -1;
    ASSERT_NE(f.load(source), nullptr);
    std::string listing;
    // The empty load returns the script already registered in this heap, so the code compiled
    // under the deadline is what gets listed.
    ASSERT_TRUE(list_script_code(f.heap(), f.load(""), "f#1", &listing));
    EXPECT_EQ(count_of(listing, "check_time_limit"), 2) << listing;
}

// An unknown native does not stop the load. The call compiles to code that returns an error text
// as the second result, so the failure appears when that code runs.
TEST(CompilerBytecode, MissingNativeReturnsAnErrorWhereCalled) {
    CompilerFixture f;
    std::string listing = f.listing("function f() { return @missing(1); }", "f#0");
    EXPECT_THAT(listing, HasSubstr("return2\n"));
    EXPECT_THAT(listing, HasSubstr("const_string\n"));
}

}  // namespace
