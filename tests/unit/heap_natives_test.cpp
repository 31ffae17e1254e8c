// The heap natives under memory exhaustion: failing the 1st, 2nd, 3rd ... allocation of an
// operation until it succeeds gives a clean "out of memory" each time, and the sanitizer
// build reports anything a failed step leaves behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "loader/load_script.h"
#include "runtime/debug.h"
#include "runtime/oriel.h"
#include "tasks/task_library.h"
#include "tests/unit/native_call_util.h"

namespace {

// Hands itself to register_task_library as a callback, so a heap made through that callback
// carries the same library as this one. On null the caller owns nothing: either create_heap
// failed, or registration failed and the heap was destroyed first.
Heap* make_task_heap(void*) {
    Heap* heap = create_heap();
    if (heap && !register_task_library(heap, make_task_heap, nullptr, refuse_loading, nullptr)) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}

class HeapNatives : public ::testing::Test {
protected:
    // Takes an external reference on each new value before the next call, so a collection during
    // that call cannot free it. The last step, heap_ref#2, adds the reference held within the
    // inner heap. Afterwards handle_ and inner_array_ stay valid through every clear_temp_roots
    // and collect_heap in the tests.
    void SetUp() override {
        heap_ = make_task_heap(nullptr);
        ASSERT_NE(heap_, nullptr);
        Value error = NONE_VALUE;
        handle_ = call("heap_create#0", {}, &error);
        ASSERT_EQ(error.value, 0);
        ASSERT_EQ(ref_value(heap_, handle_), 0);
        inner_array_ = call("heap_create_array#2", {handle_, int_value(3)}, &error);
        ASSERT_EQ(error.value, 0);
        ASSERT_EQ(ref_value(heap_, inner_array_), 0);
        ASSERT_EQ(call("heap_ref#2", {handle_, inner_array_}, &error).value, 0);
        ASSERT_EQ(error.value, 0);
    }
    void TearDown() override { destroy_heap(heap_); }

    Value call(const std::string& key, std::vector<Value> params, Value* error) {
        return call_native(heap_, key, std::move(params), error);
    }

    std::string message_of(Value error) { return error_message(heap_, error); }

    Heap* heap_ = nullptr;
    Value handle_;
    Value inner_array_;  // an inner array of 3 elements, referenced inside and out
};

// Each case runs with a growing countdown until one run has no error. If an operation makes two
// allocations, n = 1 and n = 2 fail, n = 3 leaves the countdown above zero and succeeds, and
// failures ends at 2.
TEST_F(HeapNatives, EveryAllocationFailureIsACleanOutOfMemory) {
    Value outer_array = create_array(heap_, 3);
    ASSERT_EQ(ref_value(heap_, outer_array), 0);
    Value text = create_string(heap_, "some text", -1);
    ASSERT_EQ(ref_value(heap_, text), 0);
    Value nested = create_array(heap_, 2);
    ASSERT_EQ(set_array_elem(heap_, nested, 0, text), 0);
    ASSERT_EQ(set_array_elem(heap_, nested, 1, create_hash(heap_)), 0);
    // outer_array, text and nested are used again in later rounds, after temporary roots were
    // cleared and the heap collected, so they need external references. The hash inside nested
    // needs none, as nested reaches it.
    ASSERT_EQ(ref_value(heap_, nested), 0);
    struct Case {
        const char* key;
        std::vector<Value> params;  // after the heap handle
    };
    const std::vector<Case> cases = {
        {"heap_create_array#2", {int_value(4)}},
        {"heap_create_string#2", {text}},
        {"heap_clone_to#2", {nested}},
        {"heap_to_string#2", {inner_array_}},
        {"heap_get_array_range#6", {inner_array_, int_value(0), int_value(3), outer_array,
                                    int_value(0)}},
        {"heap_serialize#2", {inner_array_}},
    };
    for (const Case& c : cases) {
        bool succeeded = false;
        int failures = 0;
        for (int64_t n = 1; n < 300 && !succeeded; ++n) {
            std::vector<Value> params = {handle_};
            params.insert(params.end(), c.params.begin(), c.params.end());
            Value error;
            debug_switches.fail_allocation_countdown = n;
            Value result = call(c.key, params, &error);
            // The countdown is read before it is reset: zero here means that the injected failure
            // was reached. An error with a count still left came from the operation itself.
            bool injected = debug_switches.fail_allocation_countdown == 0;
            // Injection is off before the checks, because message_of and the collection below must
            // not hit a planned failure.
            debug_switches.fail_allocation_countdown = 0;
            if (error.value != 0) {
                EXPECT_TRUE(injected) << c.key << " failed at allocation " << n << " by itself";
                EXPECT_EQ(message_of(error), "out of memory") << c.key << " at " << n;
                EXPECT_EQ(result.value, 0) << c.key;
                ++failures;
            } else {
                succeeded = true;
            }
            // Results and error values of this round become garbage here, so every n starts from
            // the same live objects.
            clear_temp_roots(heap_);
            collect_heap(heap_);
        }
        EXPECT_TRUE(succeeded) << c.key;
        // Without this check, a case whose allocations never reach the countdown would pass at n =
        // 1 with nothing tested.
        EXPECT_GE(failures, 1) << c.key;
    }
    // The heap and its referenced array came through unchanged.
    Value error;
    Value length = call("heap_get_array_length#2", {handle_, inner_array_}, &error);
    EXPECT_EQ(error.value, 0);
    EXPECT_EQ(length.value, 3);
}

TEST_F(HeapNatives, AHeapRecordOutlivesItsHeapWhileAsyncHandlesHoldIt) {
    Value error;
    Value async = call("heap_get_async#1", {handle_}, &error);
    ASSERT_EQ(error.value, 0);
    ASSERT_EQ(ref_value(heap_, async), 0);
    // Drops the external reference taken in SetUp. The async handle was referenced beforehand, so
    // the collection leaves it alive.
    unref_value(heap_, handle_);
    collect_heap(heap_);  // the heap handle goes, and its inner Heap with it
    EXPECT_EQ(call("async_heap_stop_execution#1", {async}, &error).value, 0);
    EXPECT_EQ(error.value, 0);
    // A second Heap (another task's) holds a copy; the record lives until both are gone.
    Heap* other = make_task_heap(nullptr);
    ASSERT_NE(other, nullptr);
    Value copy = NONE_VALUE;
    ASSERT_EQ(clone_between(other, heap_, async, &copy, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ref_value(other, copy), 0);
    unref_value(heap_, async);
    collect_heap(heap_);
    void* data = nullptr;
    NativeFunction stop = get_native_function(other, "async_heap_stop_execution#1", &data);
    ASSERT_NE(stop, nullptr);
    Value params[1] = {copy};
    // The call helper is bound to heap_, so the native is looked up in the other heap and called
    // directly with its own data pointer.
    stop(other, &error, 1, params, data);
    EXPECT_EQ(error.value, 0);
    destroy_heap(other);
}

}  // namespace
