// Hostile sources against the compiler's limits: nesting of every recursive construct (a
// load error, never a native stack overflow, also on a thread with a small stack), the
// function id range, and the read-ahead of brace expressions, which stays linear in the
// tokens however deep the braces nest.

#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler_test_util.h"
#include "frontend/compiler.h"
#include "frontend/compiler_state.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace {

std::string repeat(const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * size_t(times));
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A function body returning an expression nested `depth` times.
struct NestedCase {
    const char* name;
    std::function<std::string(int depth)> source;
};

std::string returning(const std::string& expression) {
    return "function f(a) { return " + expression + "; }";
}

std::string extended_operands(int depth) {
    std::string text = "2.0";
    for (int i = 0; i < depth; ++i) text = "{ " + text + " * 2.0 }";
    return returning(text);
}

const std::vector<NestedCase>& nested_cases() {
    static const std::vector<NestedCase> cases = {
        {"parentheses", [](int d) { return returning(repeat("(", d) + "1" + repeat(")", d)); }},
        {"array literals", [](int d) { return returning(repeat("[", d) + "1" + repeat("]", d)); }},
        {"hash literals",
         [](int d) { return returning(repeat("{1: ", d) + "1" + repeat("}", d)); }},
        {"concatenations",
         [](int d) { return returning(repeat("{ ", d) + "1" + repeat(" }", d)); }},
        {"statement expressions",
         [](int d) { return returning(repeat("{ = ", d) + "1" + repeat(" }", d)); }},
        {"extended operands", extended_operands},
        {"indexes", [](int d) { return returning(repeat("a[", d) + "0" + repeat("]", d)); }},
        {"hash keys", [](int d) { return returning(repeat("a{", d) + "0" + repeat("}", d)); }},
        {"calls", [](int d) { return returning(repeat("f(", d) + "1" + repeat(")", d)); }},
        {"dynamic calls",
         [](int d) { return returning(repeat("(a)(", d) + "1" + repeat(")", d)); }},
        {"negations", [](int d) { return returning(repeat("!", d) + "1"); }},
        {"minus signs", [](int d) { return returning(repeat("- ", d) + "a"); }},
        {"assignments", [](int d) { return returning(repeat("a = ", d) + "1"); }},
        {"conditionals", [](int d) { return returning(repeat("a ? 1 : ", d) + "2"); }},
        {"blocks",
         [](int d) { return "function f() { " + repeat("{", d) + repeat("}", d) + " }"; }},
        {"if statements",
         [](int d) { return "function f(a) { " + repeat("if (a) ", d) + "a = 1; }"; }},
        {"else-if chains",
         [](int d) { return "function f(a) { " + repeat("if (a) {} else ", d) + "a = 1; }"; }},
        {"loops", [](int d) { return "function f(a) { " + repeat("while (a) ", d) + "; }"; }},
    };
    return cases;
}

constexpr char NESTING_ERROR[] = "t.orl(1): maximum nesting limit reached";

// The depth at which the sanitizer build's native stack overflowed before the budget.
TEST(CompilerLimits, DeepNestingIsALoadError) {
    CompilerFixture f;
    for (const NestedCase& c : nested_cases()) {
        EXPECT_EQ(f.error_of(c.source(10000)), NESTING_ERROR) << c.name;
        EXPECT_EQ(f.error_of(c.source(200)), "OK") << c.name;
    }
}

// The function body's statement and the returned expression take two levels, each pair of
// parentheses one more; each block one.
TEST(CompilerLimits, NestingAtTheLimitAndOnePast) {
    CompilerFixture f;
    auto parentheses = nested_cases()[0].source;
    auto blocks = nested_cases()[14].source;
    EXPECT_EQ(f.error_of(parentheses(MAX_NESTING - 2)), "OK");
    EXPECT_EQ(f.error_of(parentheses(MAX_NESTING - 1)), NESTING_ERROR);
    EXPECT_EQ(f.error_of(blocks(MAX_NESTING)), "OK");
    EXPECT_EQ(f.error_of(blocks(MAX_NESTING + 1)), NESTING_ERROR);
    // The error stops the compilation: the script is not half loaded.
    EXPECT_EQ(f.error_of(parentheses(MAX_NESTING - 1) + "\nfunction g() {}"), NESTING_ERROR);
    EXPECT_EQ(find_script(f.heap(), "t.orl"), nullptr);
}

// Runs `body` on a thread whose whole stack is `bytes`.
void run_with_stack(size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Every construct compiled to the end of the budget fits in half the 8 MB stack that task
// threads get, also in the sanitizer build.
TEST(CompilerLimits, DeepestNestingFitsHalfATaskStack) {
    std::vector<std::string> errors;
    run_with_stack(4 << 20, [&errors] {
        CompilerFixture f;
        for (const NestedCase& c : nested_cases()) errors.push_back(f.error_of(c.source(MAX_NESTING + 1)));
    });
    ASSERT_EQ(errors.size(), nested_cases().size());
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i], NESTING_ERROR) << nested_cases()[i].name;
    }
}

// Function references are FUNCREF_BASE + id, so the ids end below MAX_FUNCTIONS. The table
// is first filled with empty entries, as if earlier scripts had declared those functions.
TEST(CompilerLimits, FunctionIdsEndBelowTheReferenceRange) {
    CompilerFixture f;
    auto load_after = [&f](size_t filled, int functions) {
        f.reset();
        f.heap()->program.functions.resize(filled, nullptr);
        std::string text;
        for (int i = 0; i < functions; ++i) {
            text += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
        }
        return f.load(text);
    };
    // At the limit: the last id is MAX_FUNCTIONS - 1 and its reference works.
    Script* script = load_after(MAX_FUNCTIONS - 10, 10);
    ASSERT_NE(script, nullptr) << f.error_text();
    Value last = get_function(f.heap(), script, "f9#0");
    EXPECT_EQ(last.value, FUNCREF_BASE + MAX_FUNCTIONS - 1);
    Value error;
    EXPECT_EQ(call_function(f.heap(), last, 0, &error, nullptr).value, 9);
    EXPECT_EQ(error.value, 0);
    // One past: the declaration that has no id left fails, and nothing of the script stays.
    EXPECT_EQ(load_after(MAX_FUNCTIONS - 10, 11), nullptr);
    EXPECT_EQ(f.error_text(), "t.orl(11): maximum function limit reached");
    EXPECT_EQ(f.heap()->program.functions.size(), size_t(MAX_FUNCTIONS - 10));
}

int64_t count_tokens(const std::string& text) {
    Scanner scanner;
    scanner_init_text(&scanner, text.c_str());
    int64_t count = 0;
    while (next_token(&scanner)) ++count;
    return count;
}

CompileResult compile_text(Heap* heap, Script* script, const std::string& text) {
    Scanner scanner;
    scanner_init_text(&scanner, text.c_str());
    return compile_script(heap, script, &scanner, ImportLoader(), CompileOptions());
}

// Reading ahead decides every brace it passes, so nested braces are read once: the tokens
// read ahead stay within the tokens of the expression (reading from each brace anew would
// take a number quadratic in the depth).
TEST(CompilerLimits, BraceReadAheadIsLinear) {
    const int depth = MAX_NESTING - 10;
    struct Case {
        const char* name;
        std::string expression;
    } cases[] = {
        {"concatenations", repeat("{ ", depth) + "1" + repeat(" }", depth)},
        {"hashes with nested keys", repeat("{ ", depth) + "1" + repeat(": 2 }", depth)},
        {"extended operators", repeat("{ ", depth) + "1.0" + repeat(" * 2.0 }", depth)},
    };
    for (const Case& c : cases) {
        Heap* heap = create_heap();
        Script script;
        script.file_name = "t.orl";
        CompileResult result = compile_text(heap, &script, returning(c.expression));
        EXPECT_EQ(result.status, CompileStatus::OK) << c.name << ": " << (result.message ? result.message : "");
        EXPECT_LE(result.tokens_read_ahead, uint64_t(count_tokens(c.expression))) << c.name;
        destroy_heap(heap);
    }
}

// The kinds of brace expressions, also inside one another and around unbalanced brackets,
// where the compiler's message depends on the kind it chose.
TEST(CompilerLimits, BraceKindsInsideEachOther) {
    CompilerFixture f;
    struct Case {
        const char* expression;
        const char* expected;  // the value's text, or the load error
    } cases[] = {
        {"{ { 1: 2 }: { 3 } }", "{ { 1: 2 }: \"3\" }"},
        {"{ { 2.0 * 3.0 }, { var x = 4; = x }, {} }", "\"6.04{}\""},
        {"{ { 3.0 * 2.0 } + { 1.0 + 1.0 } }", "8.0"},
        {"{ (1) * 2.0 + [3][0] }", "t.orl(1): can't mix additive and multiplicative operations in a single extended operator"},
        {"{ { 1 } = 2 }", "t.orl(1): expected ';'"},
        {"{ ( { 1 ] } ) }", "t.orl(1): expected ','"},
        {"{ 1 ] { 2, 3 } }", "t.orl(1): expected ','"},
    };
    for (const Case& c : cases) {
        f.reset();
        Script* script = f.load("function f() { return " + std::string(c.expression) + "; }");
        std::string got = f.error_text();
        if (script) {
            Value error;
            Value result = call_function(f.heap(), get_function(f.heap(), script, "f#0"), 0, &error, nullptr);
            got.clear();
            EXPECT_EQ(append_value_text(f.heap(), error.value ? error : result, false, &got), 0);
        }
        EXPECT_EQ(got, c.expected) << c.expression;
    }
}

}  // namespace
