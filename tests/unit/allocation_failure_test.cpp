// Running out of memory while a Heap is made with every library, and while a script with
// imports loads: the 1st, 2nd, 3rd ... engine allocation fails in turn until the operation
// succeeds. Each failure must be clean (no Heap, or the error "out of memory" with nothing of
// the script left), and the final success must be whole. The sanitizer build adds that
// nothing leaks on any of these paths.

#include <gtest/gtest.h>

#include <string>

#include "launcher/full_heap.h"
#include "loader/load_script.h"
#include "runtime/debug.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

// Runs `attempt` with the nth allocation failing for n = 1, 2, ... until it reports success;
// `check_failure` sees every failed attempt. Returns the number of failed attempts.
template <typename Attempt, typename CheckFailure>
int fail_each_allocation(Attempt attempt, CheckFailure check_failure) {
    int failures = 0;
    for (int64_t n = 1; n < 100000; ++n) {
        debug_switches.fail_allocation_countdown = n;
        bool succeeded = attempt();
        bool injected = debug_switches.fail_allocation_countdown == 0;
        debug_switches.fail_allocation_countdown = 0;
        if (succeeded) return failures;
        EXPECT_TRUE(injected) << "failed at allocation " << n << " by itself";
        check_failure(n);
        ++failures;
    }
    ADD_FAILURE() << "never succeeded";
    return failures;
}

TEST(AllocationFailure, FullHeapCreationFailsCleanlyAtEveryAllocation) {
    Heap* reference = create_full_heap();
    ASSERT_NE(reference, nullptr);
    const size_t natives = reference->program.natives.size();

    Heap* heap = nullptr;
    int failures = fail_each_allocation([&] { return (heap = create_full_heap()) != nullptr; },
                                        [](int64_t) {});
    ASSERT_NE(heap, nullptr);
    // Every native record is an allocation of its own, so each registration failed once.
    EXPECT_GT(failures, int(natives));
    // The Heap that finally came out is whole: every library, at the same indices.
    EXPECT_EQ(heap->program.natives.size(), natives);
    for (const char* key : {"array_create#1", "script_compile#2", "file_open#2", "async_quit#0",
                            "task_create#2", "process_create#4", "image_create#2", "memory_alloc#1",
                            "bigint_divrem#4", "get_resource_list#0"}) {
        const NativeRecord* got = find_native(heap, key);
        const NativeRecord* want = find_native(reference, key);
        ASSERT_TRUE(got && want) << key;
        EXPECT_EQ(got->index, want->index) << key;
    }
    destroy_heap(heap);
    destroy_heap(reference);
}

const char MAIN_TEXT[] =
    "import \"util/pair\";\n"
    "import \"util/name\";\n"
    "function main() { return pair_sum(pair_make(name_length(), 2)); }\n";
const char PAIR_TEXT[] =
    "import \"util/name\";\n"
    "function pair_make(a, b) { return [a, b + name_length() - 5]; }\n"
    "function pair_sum(p) { return p[0] + p[1]; }\n";
const char NAME_TEXT[] =
    "const NAME = \"oriel\";\n"
    "var @cache;\n"
    "function name_length() {\n"
    "    if (!cache) cache = { \"name\": NAME };\n"
    "    return length(cache{\"name\"});\n"
    "}\n";
const ScriptTableEntry SCRIPTS[] = {
    {"util/pair.orl", PAIR_TEXT, sizeof PAIR_TEXT - 1},
    {"util/name.orl", NAME_TEXT, sizeof NAME_TEXT - 1},
    {nullptr, nullptr, 0},
};

TEST(AllocationFailure, LoadScriptWithImportsFailsCleanlyAtEveryAllocation) {
    Heap* heap = nullptr;
    Value error = NONE_VALUE;
    Script* script = nullptr;
    int failures = fail_each_allocation(
        [&] {
            // A fresh Heap for every attempt, made while the failure switch is held back.
            int64_t countdown = debug_switches.fail_allocation_countdown;
            debug_switches.fail_allocation_countdown = 0;
            heap = create_full_heap();
            debug_switches.fail_allocation_countdown = countdown;
            if (!heap) return false;
            error = NONE_VALUE;
            script = load_script(heap, MAIN_TEXT, "main.orl", &error, load_from_table,
                                 const_cast<ScriptTableEntry*>(SCRIPTS));
            return script != nullptr;
        },
        [&](int64_t n) {
            // "out of memory", or the compiler's "not enough memory for constant string".
            std::string text = load_error_text(heap, error);
            EXPECT_TRUE(text.find("out of memory") != std::string::npos ||
                        text.find("not enough memory for constant string") != std::string::npos)
                << "at " << n << ": " << text;
            EXPECT_EQ(find_script(heap, "main.orl"), nullptr) << "at " << n;
            // The Heap stays usable: the same load succeeds once memory is there again.
            Value retry_error = NONE_VALUE;
            Script* retry = load_script(heap, MAIN_TEXT, "main.orl", &retry_error,
                                        load_from_table, const_cast<ScriptTableEntry*>(SCRIPTS));
            ASSERT_NE(retry, nullptr) << "at " << n << ": " << load_error_text(heap, retry_error);
            Value call_error = NONE_VALUE;
            Value result = run_function(heap, retry, "main#0", &call_error, 0);
            EXPECT_EQ(call_error.value, 0) << "at " << n;
            EXPECT_EQ(result.value, 5 + 2) << "at " << n;
            destroy_heap(heap);
        });
    ASSERT_NE(script, nullptr);
    EXPECT_GE(failures, 3);  // the constant strings and the hash of the three scripts
    Value call_error = NONE_VALUE;
    Value result = run_function(heap, script, "main#0", &call_error, 0);
    EXPECT_EQ(call_error.value, 0);
    EXPECT_EQ(result.value, 5 + 2);
    destroy_heap(heap);
}

}  // namespace
