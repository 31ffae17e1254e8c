// The machine-code engine from the host's side: its code region's limit and protection,
// choosing the engine per Heap, and one script run on both engines side by side.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "compiler_test_util.h"
#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/machine_code.h"

namespace {

std::string text_of(Heap* heap, Value v) {
    std::string out;
    EXPECT_EQ(append_value_text(heap, v, false, &out), 0);
    return out;
}

// Lines of /proc/self/maps whose mapping may be written and executed at once.
std::string writable_and_executable_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line)) {
        std::string permissions = line.substr(line.find(' ') + 1, 4);
        if (permissions[1] == 'w' && permissions[2] == 'x') found += line + "\n";
    }
    return found;
}

const char* const PROGRAM = R"(
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
function deep(n) { return n == 0 ? [][n] : deep(n - 1); }
function run(n) {
    var parts = [];
    for (var i = 0; i < n; i++) parts[] = fib(i) % 7;
    var h = { "sum": 0 };
    for (var i = 0; i < length(parts); i++) h{"sum"} += parts[i];
    var x = { 1.5 * 2.0 };
    return [h{"sum"}, parts, { x > 2.9 } ? "yes" : "no"];
}
)";

TEST(MachineCode, RunsWhereAvailableAndNeverMapsWritableCode) {
    if (!machine_code_available()) GTEST_SKIP() << "no machine code on this platform";
    CompilerFixture f;
    ASSERT_TRUE(set_machine_code(f.heap(), true));
    Script* script = f.load(PROGRAM);
    ASSERT_NE(script, nullptr) << f.error_text();
    EXPECT_TRUE(f.heap()->execution.machine_code);
    EXPECT_NE(f.heap()->execution.code_region, nullptr);
    EXPECT_EQ(writable_and_executable_mappings(), "");
    // The engine is chosen for good once code is loaded.
    EXPECT_FALSE(set_machine_code(f.heap(), false));
    EXPECT_TRUE(set_machine_code(f.heap(), true));
}

TEST(MachineCode, BothEnginesGiveTheSameResultsAndErrors) {
    if (!machine_code_available()) GTEST_SKIP() << "no machine code on this platform";
    std::string texts[2];
    for (int engine = 0; engine < 2; ++engine) {
        CompilerFixture f;
        ASSERT_TRUE(set_machine_code(f.heap(), engine == 1));
        Script* script = f.load(PROGRAM);
        ASSERT_NE(script, nullptr) << f.error_text();
        Value args[1] = {int_value(15)}, error;
        Value result = run_function(f.heap(), script, "run#1", &error, 1, args);
        texts[engine] = text_of(f.heap(), result);
        args[0] = int_value(3);  // an error three calls deep, with its trace
        run_function(f.heap(), script, "deep#1", &error, 1, args);
        texts[engine] += " " + text_of(f.heap(), error);
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[1],
              "[48, [0, 1, 1, 2, 3, 5, 1, 6, 0, 6, 6, 5, 4, 2, 6], \"yes\"] "
              "[\"array out of bounds access\", [\"deep#1 (t.orl:3)\", \"deep#1 (t.orl:3)\", "
              "\"deep#1 (t.orl:3)\", \"deep#1 (t.orl:3)\"]]");
}

TEST(MachineCode, CodeBeyondTheRegionLimitIsRefusedWithOutOfMemory) {
    if (!machine_code_available()) GTEST_SKIP() << "no machine code on this platform";
    CompilerFixture f;
    ASSERT_TRUE(set_machine_code(f.heap(), true));
    set_code_region_limit(f.heap(), 64);
    EXPECT_EQ(f.load(PROGRAM), nullptr);
    EXPECT_NE(f.error_text().find("out of memory"), std::string::npos) << f.error_text();
    // Nothing of the failed load stays: with room again the same script loads and runs.
    set_code_region_limit(f.heap(), size_t(1) << 30);
    Script* script = f.load(PROGRAM);
    ASSERT_NE(script, nullptr) << f.error_text();
    Value args[1] = {int_value(3)}, error;
    Value result = run_function(f.heap(), script, "run#1", &error, 1, args);
    EXPECT_EQ(text_of(f.heap(), result), "[2, [0, 1, 1], \"yes\"]");
}

}  // namespace
