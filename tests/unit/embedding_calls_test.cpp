// The second form of host calls: arguments given as (value, flag) pairs.

#include <gtest/gtest.h>

#include <string>

#include "compiler_test_util.h"
#include "runtime/oriel.h"

namespace {

std::string text_of(Heap* heap, Value v) {
    std::string out;
    EXPECT_EQ(append_value_text(heap, v, false, &out), 0);
    return out;
}

// Each argument takes two variadic slots, its value and its reference flag, so the count passed is
// that of the arguments and not of the slots: count 2 is followed by four numbers.
TEST(EmbeddingCalls, PairsCarryIntegersFloatsAndReferences) {
    CompilerFixture f;
    Script* script = f.load(
        "function pair(a, b) { return [a, b]; }\n"
        "function none() { return 5; }\n");
    ASSERT_NE(script, nullptr) << f.error_text();
    Heap* heap = f.heap();
    Value pair = get_function(heap, script, "pair#2");
    Value error;

    Value text = create_string(heap, "s", -1);
    // A float travels as the integer in its value field, together with the flag stored beside it.
    Value half = float_value(0.5f);
    Value result = call_function(heap, pair, 2, &error, text.value, text.is_ref, half.value,
                                 half.is_ref);
    EXPECT_EQ(error.value, 0);
    EXPECT_EQ(text_of(heap, result), "[\"s\", 0.5]");
    result = call_function(heap, pair, 2, &error, -3, 0, 7, 0);
    EXPECT_EQ(text_of(heap, result), "[-3, 7]");

    result = run_function(heap, script, "pair#2", &error, 2, 1, 0, 2, 0);
    EXPECT_EQ(text_of(heap, result), "[1, 2]");
    EXPECT_EQ(run_function(heap, script, "none#0", &error, 0).value, 5);
    EXPECT_EQ(call_function(heap, get_function(heap, script, "none#0"), 0, &error).value, 5);

    // One pair for a function of two parameters is refused by the count check.
    call_function(heap, pair, 1, &error, 1, 0);
    EXPECT_EQ(text_of(heap, error), "\"improper number of function parameters\"");
    // Here the parameter count is part of the key, so the lookup of pair#3 already fails.
    run_function(heap, script, "pair#3", &error, 3, 1, 0, 2, 0, 3, 0);
    EXPECT_EQ(text_of(heap, error), "\"function pair#3 not found\"");
}

}  // namespace
