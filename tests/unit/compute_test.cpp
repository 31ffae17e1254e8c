// The compute pool under memory exhaustion: a job started while the Nth allocation fails (in
// making the pool, its worker heaps, or the copies into a worker's heap) gives a clean "out
// of memory", and the pool works afterwards; the sanitizer build reports anything a failed
// step leaves behind, including half-made pools.

#include <gtest/gtest.h>

#include <algorithm>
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

const char* const JOB_SCRIPT =
    "function job(data) { return length(data); }\n"
    "function done(slot, result) { slot[0] = slot[0] + result; }\n";

// Every heap, the workers' included, loads the one script of this test.
Script* load_job_script(Heap* heap, const char* name, Value* error, void*) {
    if (std::string(name) != "job") return refuse_loading(heap, name, error, nullptr);
    return load_script(heap, JOB_SCRIPT, "job", error, load_job_script, nullptr);
}

Heap* make_task_heap(void*) {
    Heap* heap = create_heap();
    if (heap && !register_task_library(heap, make_task_heap, nullptr, load_job_script, nullptr)) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}

class ComputePool : public ::testing::Test {
protected:
    void SetUp() override {
        heap_ = make_task_heap(nullptr);
        ASSERT_NE(heap_, nullptr);
        Value error = NONE_VALUE;
        script_ = load_job_script(heap_, "job", &error, nullptr);
        ASSERT_NE(script_, nullptr);
    }
    void TearDown() override { destroy_heap(heap_); }

    Value call(const std::string& key, std::vector<Value> params, Value* error) {
        return call_native(heap_, key, std::move(params), error);
    }

    std::string message_of(Value error) { return error_message(heap_, error); }

    Heap* heap_ = nullptr;
    Script* script_ = nullptr;
};

TEST_F(ComputePool, JobsStartedWhileAllocationsFailEndCleanly) {
    Value job = get_function(heap_, script_, "job#1");
    Value done = get_function(heap_, script_, "done#2");
    ASSERT_NE(job.value, 0);
    Value slot = create_array(heap_, 1);
    ASSERT_EQ(ref_value(heap_, slot), 0);
    int32_t started = 0;
    int failures = 0;
    // Every early allocation one by one, then ever larger steps through the worker heaps.
    for (int64_t n = 1; n < 1000000 && started < 3; n += std::max<int64_t>(1, n / 16)) {
        Value data = create_array(heap_, 3);
        Value error;
        debug_switches.fail_allocation_countdown = n;
        call("compute_task_run#4", {job, data, done, slot}, &error);
        bool injected = debug_switches.fail_allocation_countdown == 0;
        debug_switches.fail_allocation_countdown = 0;
        if (error.value != 0) {
            EXPECT_TRUE(injected) << "failed at allocation " << n << " by itself";
            EXPECT_EQ(message_of(error), "out of memory") << "at allocation " << n;
            ++failures;
        } else {
            ++started;
        }
        clear_temp_roots(heap_);
        collect_heap(heap_);
    }
    EXPECT_EQ(started, 3);
    EXPECT_GE(failures, 10);
    Value error;
    call("compute_task_finish_all#0", {}, &error);
    EXPECT_EQ(error.value, 0);
    Value sum;
    ASSERT_EQ(get_array_elem(heap_, slot, 0, &sum), 0);
    EXPECT_EQ(sum.value, 9);  // three jobs, each the length of its three-element data
}

}  // namespace
