// The execution engine from the host's side: call errors, results and errors of host calls,
// stack limits, time limits and stop requests from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "compiler_test_util.h"
#include "runtime/bytecode.h"
#include "runtime/debug.h"
#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/translate.h"

namespace {

std::string text_of(Heap* heap, Value v) {
    std::string out;
    EXPECT_EQ(append_value_text(heap, v, false, &out), 0);
    return out;
}

// The message of an error value, or the text of anything else.
std::string message_of(Heap* heap, Value error) {
    Value message;
    // Errors raised by running code are arrays with the message in element 0, while call errors
    // are plain strings. Strings are kept out of this branch so that they are shown whole and not
    // by their first element.
    if (is_array(heap, error) && !is_string(heap, error) &&
        get_array_elem(heap, error, 0, &message) == 0) {
        return text_of(heap, message);
    }
    return text_of(heap, error);
}

TEST(Engine, HostCallsCheckReferenceAndArgumentCount) {
    CompilerFixture f;
    Script* script = f.load("function add(a, b) { return a + b; }");
    ASSERT_NE(script, nullptr) << f.error_text();
    Heap* heap = f.heap();
    Value add = get_function(heap, script, "add#2");
    Value args[2] = {int_value(40), int_value(2)};
    Value error;
    EXPECT_EQ(call_function(heap, add, 2, &error, args).value, 42);
    EXPECT_EQ(error.value, 0);

    // A refused call returns 0 and sets a plain string as the error. The checks run before any
    // script code: argument count, kind of reference, name, then a null script.
    EXPECT_EQ(call_function(heap, add, 1, &error, args).value, 0);
    EXPECT_EQ(text_of(heap, error), "\"improper number of function parameters\"");
    EXPECT_EQ(call_function(heap, int_value(5), 0, &error, nullptr).value, 0);
    EXPECT_EQ(text_of(heap, error), "\"invalid function reference\"");
    EXPECT_EQ(run_function(heap, script, "missing#0", &error, 0, nullptr).value, 0);
    EXPECT_EQ(text_of(heap, error), "\"function missing#0 not found\"");
    EXPECT_EQ(run_function(heap, nullptr, "add#2", &error, 2, args).value, 0);
    EXPECT_EQ(text_of(heap, error), "\"script not provided\"");

    // The sum would be 2147483648, one above the largest 32-bit signed integer. This error arises
    // inside the function, so its text is read with message_of.
    Value overflow[2] = {int_value(2147483647), int_value(1)};
    call_function(heap, add, 2, &error, overflow);
    EXPECT_EQ(message_of(heap, error), "\"integer overflow\"");
    EXPECT_EQ(heap->stack_length, 0) << "the host call leaves the stack as it found it";
}

TEST(Engine, ReturnTwoReachesTheHost) {
    CompilerFixture f;
    Script* script = f.load("function pair() { return 5, \"second\"; }\n"
                            "function outer() { var x = pair(); return x + 1; }");
    ASSERT_NE(script, nullptr) << f.error_text();
    Value error;
    Value result = run_function(f.heap(), script, "outer#0", &error, 0, nullptr);
    // The second return value acts as an error: outer takes only one result from pair, so it stops
    // there and hands both values on. Had x + 1 run, the result would be 6.
    EXPECT_EQ(result.value, 5);
    EXPECT_EQ(text_of(f.heap(), error), "\"second\"");
}

TEST(Engine, RecursionStopsAtTheStackLimit) {
    CompilerFixture f;
    Script* script = f.load("function down(n) { return down(n + 1); }");
    ASSERT_NE(script, nullptr);
    Heap* heap = f.heap();
    Value error;
    Value zero = int_value(0);
    // The function has no end condition, so the recursion can stop only with an error, and the
    // limit is met long before n could overflow.
    run_function(heap, script, "down#1", &error, 1, &zero);
    EXPECT_EQ(message_of(heap, error), "\"stack overflow\"");
    EXPECT_LE(get_stack_size(heap), get_max_stack_size(heap));
    // The second run shows that the heap stays usable after an overflow and that a limit lowered
    // between calls takes effect.
    set_max_stack_size(heap, 64);
    run_function(heap, script, "down#1", &error, 1, &zero);
    EXPECT_EQ(message_of(heap, error), "\"stack overflow\"");
}

const char* const LOOP = "function spin(n) { var i = 0; while (i < n) { i++; } return i; }";

TEST(Engine, TimeLimitStopsOnlyCodeCompiledUnderIt) {
    CompilerFixture f;
    Heap* heap = f.heap();
    Script* untimed = f.load(LOOP, "untimed.orl");
    // The limit is set between the two loads on purpose: time checks are compiled in at load time,
    // so the same source gets them only in the second script.
    set_time_limit(heap, 1);
    Script* timed = f.load(LOOP, "timed.orl");
    ASSERT_NE(untimed, nullptr);
    ASSERT_NE(timed, nullptr);
    // Two billion turns cannot finish within a limit of 1, and the number still fits a 32-bit
    // integer.
    Value many = int_value(2000000000), error;
    run_function(heap, timed, "spin#1", &error, 1, &many);
    EXPECT_EQ(message_of(heap, error), "\"execution time limit reached\"");
    EXPECT_EQ(get_remaining_time(heap), 0);

    // The limit is still set and used up here, yet the loop compiled without checks runs all its
    // turns.
    Value some = int_value(3000000);
    EXPECT_EQ(run_function(heap, untimed, "spin#1", &error, 1, &some).value, 3000000);
    EXPECT_EQ(error.value, 0);
    set_time_limit(heap, 0);
    // With no limit set the remaining time is -1, which keeps it apart from 0, a limit that has
    // been used up.
    EXPECT_EQ(get_remaining_time(heap), -1);
}

TEST(Engine, StopFromAnotherThread) {
    CompilerFixture f;
    Heap* heap = f.heap();
    set_time_limit(heap, -1);  // no deadline, but time checks compiled in
    Script* script = f.load(LOOP);
    ASSERT_NE(script, nullptr);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // The request is repeated until the run is over, so the test does not depend on a single
        // stop arriving after the loop has started.
        while (!done.load()) {
            stop_execution(heap);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Value forever = int_value(2147483647), error;
    run_function(heap, script, "spin#1", &error, 1, &forever);
    done.store(true);
    // The thread uses the heap, so it must have ended before the fixture goes out of scope.
    stopper.join();
    EXPECT_EQ(message_of(heap, error), "\"execution stop\"");
}

// Under a time limit every call gets a time check; dynamic calls, in one- and two-result form,
// still load and run.
TEST(Engine, DynamicCallsLoadUnderATimeLimit) {
    CompilerFixture f;
    set_time_limit(f.heap(), 10000);
    Script* script = f.load(
        "function inc(x) { return x + 1; }\n"
        "function run() { var f = inc#1; var (v, e) = (7)(1); var (w, e2) = (f)(1, 2);\n"
        "    return [(f)(1), (inc#1)(2), v, e[0], e2[0]]; }");
    ASSERT_NE(script, nullptr) << f.error_text();
    Value error;
    // The two-result form catches the error instead of leaving run: calling 7 gives v = 0 with an
    // error in e, and two arguments for inc give one in e2. The plain calls give 1 + 1 = 2 and 2 +
    // 1 = 3.
    Value result = run_function(f.heap(), script, "run#0", &error, 0, nullptr);
    EXPECT_EQ(error.value, 0);
    EXPECT_EQ(text_of(f.heap(), result), "[2, 3, 0, \"invalid function reference\", "
                                         "\"improper number of function parameters\"]");
}

// The table after a switch is aligned to 4 bytes; the translator must find it after any
// amount of padding, including none.
TEST(Engine, SwitchWorksAtEveryTableAlignment) {
    // The function in front has a different length in each case, which moves the code of f and
    // with it the padding its table needs.
    const char* pads[] = {"", "function p() {}", "function p(a) { return a; }",
                          "function p(a) { return a + 1; }"};
    for (const char* pad : pads) {
        CompilerFixture f;
        Script* script = f.load(std::string(pad) + "\nfunction f(x) { switch (x) { case 5: x = 1; "
                                "case 1..3: x = 2; break; case 10: x = 3; } return x; }");
        ASSERT_NE(script, nullptr) << f.error_text();
        // Case 5 has no break, so input 5 sets x to 1, falls into the range case and ends as 2.
        // Inputs 7 and 0 match no case and come back unchanged.
        for (auto [in, out] : {std::pair{2, 2}, {5, 2}, {10, 3}, {7, 7}, {0, 0}}) {
            Value arg = int_value(in), error;
            EXPECT_EQ(run_function(f.heap(), script, "f#1", &error, 1, &arg).value, out)
                << "pad '" << pad << "' input " << in;
        }
    }
}

TEST(Engine, TranslatorRefusesInconsistentCode) {
    CompilerFixture f;
    Script* script = f.load("function f(a) { return a; }");
    ASSERT_NE(script, nullptr);
    Heap* heap = f.heap();
    FunctionRecord* function = heap->program.functions[size_t(script->functions.at("f#1"))];
    // Loading has already translated the function. That result is dropped first so that
    // translate_functions works on the changed code.
    release_translation(function);
    // Make the function's `load -1` read far below the frame.
    for (uint32_t p = function->code_start; p < function->code_end; ++p) {
        // The short form keeps the offset in the opcode, biased by 64, so -1 is OP_LOAD + 63 and
        // the bare OP_LOAD means -64.
        if (heap->program.code[p] == OP_LOAD + 64 - 1) heap->program.code[p] = OP_LOAD;
    }
    EXPECT_STREQ(translate_functions(heap, size_t(function->id), size_t(function->id) + 1),
                 "internal error: stack below zero");
}

// Reads and writes through literal keys take the short forms, also in compound assignments
// (which read through copies of the hash and the key); other keys keep the general ones.
TEST(Engine, LiteralHashKeysTakeTheirShortForms) {
    CompilerFixture f;
    Script* script = f.load(
        "function f(h, k) { h{\"x\"} += h{7}; h{\"y\"} = h{k}; return h{\"x\"}; }\n"
        "function g() { var h = { \"x\": 1, 7: 5, \"z\": 2 }; return [f(h, \"z\"), h]; }");
    ASSERT_NE(script, nullptr) << f.error_text();
    Heap* heap = f.heap();
    const FunctionRecord* function = heap->program.functions[size_t(script->functions.at("f#2"))];
    int counts[I_COUNT] = {};
    // Counts the translated instructions by kind. The three constant reads are the one inside +=,
    // h{7} and the returned h{"x"}; the two constant stores are those to "x" and "y".
    for (const Insn& insn : static_cast<const TranslatedFunction*>(function->translated)->code) {
        ++counts[insn.op];
    }
    EXPECT_EQ(counts[I_HASH_GET_CONST], 3);
    EXPECT_EQ(counts[I_HASH_SET_CONST], 2);
    EXPECT_EQ(counts[I_HASH_GET], 1) << "h{k}";
    EXPECT_EQ(counts[I_HASH_SET], 0);
    EXPECT_EQ(counts[I_CONST_STRING], 0) << "every string key was folded";
    Value error;
    Value result = run_function(heap, script, "g#0", &error, 0, nullptr);
    EXPECT_EQ(error.value, 0);
    // The first statement makes "x" 1 + 5 = 6, and the second copies h{"z"} = 2 to the new key
    // "y", which prints last because it was added last.
    EXPECT_EQ(text_of(heap, result), "[6, { \"x\": 6, 7: 5, \"z\": 2, \"y\": 2 }]");
}

// A literal-key store that must rebuild the table first and cannot fails with "out of
// memory" and leaves the hash as it was.
TEST(Engine, LiteralKeyStoreThatCannotRebuildFailsCleanly) {
    CompilerFixture f;
    Script* script = f.load(
        "function put(h) { h{\"c\"} = 3; return h; }\n"
        "function two() { var h = {}; h{1} = 1; h{2} = 2; return h; }");
    ASSERT_NE(script, nullptr) << f.error_text();
    Heap* heap = f.heap();
    Value error;
    // A rehearsal on another hash: it lets the stack grow now, so that the first allocation of the
    // later run is the rebuild and not the stack.
    Value empty = create_hash(heap);
    run_function(heap, script, "put#1", &error, 1, &empty);  // the stack has grown for put
    ASSERT_EQ(error.value, 0);
    Value h = run_function(heap, script, "two#0", &error, 0, nullptr);
    ASSERT_EQ(error.value, 0);
    debug_switches.fail_allocation_countdown = 1;  // the rebuild's storage
    run_function(heap, script, "put#1", &error, 1, &h);
    // A countdown of 0 proves that the failure was really used. It is then switched off, or later
    // allocations would not be checked under normal conditions.
    bool injected = debug_switches.fail_allocation_countdown == 0;
    debug_switches.fail_allocation_countdown = 0;
    EXPECT_TRUE(injected);
    EXPECT_EQ(message_of(heap, error), "\"out of memory\"");
    EXPECT_EQ(text_of(heap, h), "{ 1: 1, 2: 2 }");
    // The same store succeeds once memory is available, so the failed attempt left a hash that is
    // not only unchanged but still usable.
    run_function(heap, script, "put#1", &error, 1, &h);
    EXPECT_EQ(error.value, 0);
    EXPECT_EQ(text_of(heap, h), "{ 1: 1, 2: 2, \"c\": 3 }");
}

}  // namespace
