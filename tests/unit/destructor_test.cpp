// Destructors seen from the host: their script code runs at the first safe point after the
// collection that found them, never inside it, and never once the Heap is being destroyed.

#include <gtest/gtest.h>

#include "loader/load_script.h"
#include "native/native_library.h"
#include "runtime/oriel.h"

namespace {

int destructor_runs = 0;

Value native_count(Heap*, Value*, int32_t, Value*, void*) {
    ++destructor_runs;
    return NONE_VALUE;
}

constexpr char SCRIPT[] =
    "function on_destroy(data) { count(); }\n"
    "function arm() { destructor_create(on_destroy#1, [1]); }\n"
    "function keep() { return destructor_create(on_destroy#1, [2]); }\n"
    "function nothing() { }\n";

class DestructorTest : public ::testing::Test {
protected:
    Heap* heap = create_heap();
    Script* script = nullptr;

    ~DestructorTest() override {
        if (heap) destroy_heap(heap);
    }
    void destroy() {
        destroy_heap(heap);
        heap = nullptr;
    }

    void SetUp() override {
        destructor_runs = 0;
        ASSERT_TRUE(register_native_interface(heap));
        register_native_function(heap, "count#0", native_count, nullptr);
        Value error;
        script = load_script(heap, SCRIPT, "d.orl", &error, refuse_loading, nullptr);
        ASSERT_NE(script, nullptr) << load_error_text(heap, error);
    }

    Value run(const char* key) {
        Value error;
        Value result = run_function(heap, script, key, &error, 0, nullptr);
        EXPECT_EQ(error.value, 0) << key;
        return result;
    }
};

// The host's own collection only queues the call; the next host call runs it as it ends.
TEST_F(DestructorTest, RunsAtTheNextHostCallAfterTheCollection) {
    run("arm#0");
    collect_heap(heap);
    EXPECT_EQ(destructor_runs, 0);
    run("nothing#0");
    EXPECT_EQ(destructor_runs, 1);
    collect_heap(heap);
    run("nothing#0");
    EXPECT_EQ(destructor_runs, 1);
}

TEST_F(DestructorTest, DestroyedHeapRunsNeitherQueuedNorLiveDestructors) {
    ASSERT_EQ(ref_value(heap, run("keep#0")), 0);  // still alive at destruction
    run("arm#0");
    collect_heap(heap);  // queued, not yet run
    destroy();
    EXPECT_EQ(destructor_runs, 0);
}

}  // namespace
