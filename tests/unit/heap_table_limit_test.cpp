// An object table that reached its limit: an allocation that finds no free slot collects
// before it gives up, so dead objects make room again without heap_collect, and a table full
// of live objects still hands scripts an "out of memory" error value with its trace. The
// tests lower the limit from 8,126,464 slots to 1024.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace {

constexpr uint32_t SMALL_TABLE = 1024;

std::string text_of(Heap* heap, Value v) {
    std::string out;
    EXPECT_EQ(append_value_text(heap, v, false, &out), 0);
    return out;
}

TEST(HeapTableLimit, DeadObjectsMakeRoomAgain) {
    Heap* heap = create_heap();
    heap->table_limit = SMALL_TABLE;
    std::vector<Value> held;
    for (Value array; (array = create_array(heap, 0)).value;) {
        ASSERT_EQ(ref_value(heap, array), 0);
        held.push_back(array);
        clear_temp_roots(heap);
    }
    EXPECT_EQ(heap->size, SMALL_TABLE);
    EXPECT_GT(held.size(), SMALL_TABLE - ERROR_RESERVE_SLOTS - 32);
    for (Value array : held) unref_value(heap, array);
    // Every allocation from here on used to fail until a collection was asked for.
    for (uint32_t i = 0; i < 4 * SMALL_TABLE; ++i) {
        ASSERT_NE(create_array(heap, 0).value, 0) << "allocation " << i;
        clear_temp_roots(heap);
    }
    destroy_heap(heap);
}

TEST(HeapTableLimit, ScriptsLearnWhyAndRecover) {
    CompilerFixture f;
    f.heap()->table_limit = SMALL_TABLE;
    Script* script = f.load(
        "var keep;\n"
        "function fill() {\n"
        "    keep = [];\n"
        "    for (;;) keep[] = [];\n"
        "}\n"
        "function refill(count) {\n"
        "    keep = null;\n"
        "    keep = [];\n"
        "    for (var i = 0; i < count; i++) keep[] = {};\n"
        "    return length(keep);\n"
        "}\n");
    ASSERT_NE(script, nullptr) << f.error_text();
    Heap* heap = f.heap();
    for (int round = 0; round < 3; ++round) {
        Value error;
        call_function(heap, get_function(heap, script, "fill#0"), 0, &error, nullptr);
        EXPECT_EQ(text_of(heap, error), "[\"out of memory\", [\"fill#0 (t.orl:4)\"]]");
        Value count = int_value(int32_t(SMALL_TABLE) / 2);
        Value refilled = call_function(heap, get_function(heap, script, "refill#1"), 1, &error, &count);
        EXPECT_EQ(error.value, 0) << text_of(heap, error);
        EXPECT_EQ(refilled.value, count.value);
    }
}

}  // namespace
