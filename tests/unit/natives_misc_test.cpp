// Core natives for references and control: error values, weak references, calls through
// function references, heap controls, the performance log and log/dump through a replaced
// log#1.
#include <regex>

#include "loader/load_script.h"
#include "runtime/engine.h"
#include "tests/unit/natives_test_util.h"

namespace {

// Collects what is logged, in place of the core log#1.
std::vector<std::string> logged;

// Copies the message out of the heap with get_string and frees that copy itself; text starts as
// nullptr so that free is harmless when get_string fails. The odd result 77 lets a test see that
// dump and perf_log hand back what the current log#1 returned.
Value capture_log(Heap* heap, Value*, int32_t, Value* params, void*) {
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(heap, params[0], 0, -1, &text, &length) == 0) logged.emplace_back(text, size_t(length));
    std::free(text);
    return int_value(77);
}

}  // namespace

class ScriptNativesTest : public NativesTest {
protected:
    // A failed load is recorded with EXPECT and returned as null, because ASSERT cannot be used in
    // a function that returns a value, so callers check the pointer before they run anything. The
    // name t.orl is what later shows up in traces.
    Script* load(const char* text) {
        Value error = NONE_VALUE;
        Script* script = load_script(heap, text, "t.orl", &error, nullptr, nullptr);
        EXPECT_NE(script, nullptr) << (error.value ? load_error_text(heap, error) : "");
        return script;
    }
};

TEST_F(ScriptNativesTest, ErrorOmitsItsOwnCall) {
    Script* script = load("function main() {\n  var e = 0;\n  return 0, error(\"boom\");\n}\n");
    ASSERT_NE(script, nullptr);
    Value error = NONE_VALUE;
    run_function(heap, script, "main#0", &error, 0, nullptr);
    EXPECT_EQ(message_of(error), "boom");
    Value trace;
    ASSERT_EQ(get_array_elem(heap, error, 1, &trace), 0);
    EXPECT_EQ(text(trace), "[\"main#0 (t.orl:3)\"]");
}

// Here the trace has two entries: the failing native comes first, without a file and line, then
// the script function that called it.
TEST_F(ScriptNativesTest, NativeErrorsStartWithTheNativesKey) {
    Script* script = load("function main() {\n  return string_parse_int(\"x\");\n}\n");
    ASSERT_NE(script, nullptr);
    Value error = NONE_VALUE;
    run_function(heap, script, "main#0", &error, 0, nullptr);
    EXPECT_EQ(message_of(error), "parse error");
    Value trace;
    ASSERT_EQ(get_array_elem(heap, error, 1, &trace), 0);
    EXPECT_EQ(text(trace), "[\"string_parse_int#1\", \"main#0 (t.orl:2)\"]");
}

TEST_F(ScriptNativesTest, FuncrefCall) {
    Script* script = load("function add(a, b) { return a + b; }\n");
    ASSERT_NE(script, nullptr);
    Value add = get_function(heap, script, "add#2");
    CallResult sum = call("funcref_call#2", {add, ints({2, 40})});
    EXPECT_EQ(sum.value, iv(42));
    EXPECT_EQ(sum.error, NONE_VALUE);
    // The first two errors are plain strings, not arrays of message and trace, which message_of
    // marks with <plain>. A parameter list that is no array gives an ordinary error value instead.
    EXPECT_EQ(error_of("funcref_call#2", {add, ints({1})}), "<plain>improper number of function parameters");
    EXPECT_EQ(error_of("funcref_call#2", {iv(3), ints({})}), "<plain>invalid function reference");
    EXPECT_EQ(error_of("funcref_call#2", {add, iv(1)}), "invalid array access");
}

TEST_F(NativesTest, WeakReferences) {
    Value target = ints({1});
    Value weak = call("weakref_create#1", {target}).value;
    ASSERT_TRUE(is_weak_ref(heap, weak));
    // A second request for the same target yields the same weak reference.
    EXPECT_EQ(call("weakref_create#1", {target}).value, weak);
    EXPECT_EQ(call("weakref_get#1", {weak}).value, target);
    EXPECT_EQ(call("weakref_create#1", {iv(0)}).value, NONE_VALUE);
    EXPECT_EQ(call("weakref_get#1", {iv(0)}).value, NONE_VALUE);
    EXPECT_EQ(error_of("weakref_get#1", {target}), "invalid array access");
    EXPECT_EQ(error_of("weakref_create#1", {weak}), "nested weak reference");
    EXPECT_EQ(error_of("weakref_create#2", {target, iv(4)}), "invalid array access");
    EXPECT_EQ(error_of("weakref_create#1", {iv(5)}), "invalid array access");

    // A container is told when the target goes.
    Value container = ints({});
    // container and watched are held by ref_value to outlive the collection, while dying has no
    // holder. When it goes, the 9 is appended to container.
    ASSERT_EQ(ref_value(heap, container), 0);
    Value dying = ints({2});
    Value watched = call("weakref_create#3", {dying, container, iv(9)}).value;
    ASSERT_EQ(ref_value(heap, watched), 0);
    call("heap_collect#0", {});
    EXPECT_EQ(call("weakref_get#1", {watched}).value, NONE_VALUE);
    EXPECT_EQ(ints_of(container), (std::vector<int32_t>{9}));
}

TEST_F(NativesTest, HeapSizeIsInKibRoundedUp) {
    int64_t bytes = get_heap_size(heap);
    EXPECT_EQ(call("heap_size#0", {}).value, iv(int32_t((bytes + 1023) / 1024)));
    // 2^42 bytes are 2^32 KiB, more than an int32_t holds, so the result stops at 0x7FFFFFFF. The
    // same amount is taken off afterwards to restore the accounting.
    adjust_heap_size(heap, int64_t(1) << 42);
    EXPECT_EQ(call("heap_size#0", {}).value, iv(0x7FFFFFFF));
    adjust_heap_size(heap, -(int64_t(1) << 42));
}

TEST_F(NativesTest, DumpAndPerfLogPrintThroughTheCurrentLog) {
    logged.clear();
    register_native_function(heap, "log#1", capture_log, nullptr);
    Value list = ints({1});
    EXPECT_EQ(call("dump#1", {list}).value, iv(77));
    EXPECT_EQ(call("perf_reset#0", {}).value, NONE_VALUE);
    EXPECT_EQ(call("perf_log#1", {str("step")}).value, iv(77));
    EXPECT_EQ(call("perf_log#1", {list}).value, iv(77));
    // Three entries for four calls show that perf_reset logs nothing. The first perf_log after it
    // prints one time, the next one two.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "[\n  1\n]");
    EXPECT_TRUE(std::regex_match(logged[1], std::regex(R"(step \[\d+\.\d{3} ms\])"))) << logged[1];
    EXPECT_TRUE(std::regex_match(logged[2], std::regex(R"(\[1\] \[\d+\.\d{3} ms, \d+\.\d{3} ms\])")))
        << logged[2];
}

TEST_F(NativesTest, CoreLogWritesOneMaskedLine) {
    testing::internal::CaptureStderr();
    // The literal is split after \x01 because the hex escape would otherwise take in the c.
    EXPECT_EQ(call("log#1", {str("a\tb\x01""c\xC3\xA9")}).value, NONE_VALUE);
    EXPECT_EQ(call("log#1", {ints({1, 2})}).value, NONE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a\tb?c\xC3\xA9\n[1, 2]\n");
}
