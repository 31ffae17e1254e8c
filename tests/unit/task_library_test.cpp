// The task library seen from the host: the order of its ids, the integration seam with an
// event loop (driven here by fake hooks), and lifetimes that only a destroyed Heap shows:
// the sanitizer build reports any channel, set, task or transfer heap left behind, and any
// record used after it was freed.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "loader/load_script.h"
#include "runtime/oriel.h"
#include "tasks/async_integration.h"
#include "tasks/task_library.h"

namespace {

// Scripts that the heaps of these tests (and of their tasks) can load by name.
const char WORKER_TEXT[] =
    "function reply(n) { task_send(task_receive() + n); }\n"
    "function quit() { }\n";
const ScriptTableEntry SCRIPTS[] = {
    {"worker.orl", WORKER_TEXT, sizeof WORKER_TEXT - 1},
    {nullptr, nullptr, 0},
};

Heap* make_task_heap(void*) {
    Heap* heap = create_heap();
    if (heap && !register_task_library(heap, make_task_heap, nullptr, load_from_table,
                                       const_cast<ScriptTableEntry*>(SCRIPTS))) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}

std::string text_of(Heap* heap, Value v) {
    std::string out;
    EXPECT_EQ(append_value_text(heap, v, false, &out), 0);
    return out;
}

class TaskHeap : public ::testing::Test {
protected:
    void SetUp() override { heap_ = make_task_heap(nullptr); }
    void TearDown() override { destroy_heap(heap_); }

    Script* load(const char* text) {
        Value error = NONE_VALUE;
        Script* script = load_script(heap_, text, "test.orl", &error, load_from_table,
                                     const_cast<ScriptTableEntry*>(SCRIPTS));
        EXPECT_NE(script, nullptr) << (script ? "" : load_error_text(heap_, error));
        return script;
    }

    std::string run(Script* script, const char* key) {
        Value error = NONE_VALUE;
        Value result = run_function(heap_, script, key, &error, 0, nullptr);
        if (error.value || error.is_ref) return "error: " + text_of(heap_, error);
        return text_of(heap_, result);
    }

    Heap* heap_ = nullptr;
};

TEST(TaskLibraryIds, SevenTypesAndSixKeysInTheirOrder) {
    const TaskLibraryIds& ids = task_library_ids();
    const int types[] = {ids.task_type,    ids.heap_type,    ids.async_heap_type,
                         ids.heap_object_type, ids.barrier_type, ids.channel_type,
                         ids.channel_set_type};
    for (int i = 1; i < 7; i++) EXPECT_EQ(types[i], types[0] + i);
    EXPECT_LT(types[6], HANDLE_TYPE_CLEANUP);
    const int keys[] = {ids.callbacks_key,  ids.current_task_key, ids.compute_pool_key,
                        ids.queue_heap_key, ids.parent_heap_key,  ids.async_integration_key};
    for (int i = 1; i < 6; i++) EXPECT_EQ(keys[i], keys[0] + i);
    EXPECT_EQ(&task_library_ids(), &ids);
}

TEST_F(TaskHeap, CallbacksAreTheDataOfTheCreatingNatives) {
    void* data = nullptr;
    ASSERT_NE(get_native_function(heap_, "task_create#3", &data), nullptr);
    auto* callbacks = static_cast<TaskLibraryCallbacks*>(data);
    EXPECT_EQ(callbacks, get_heap_data(heap_, task_library_ids().callbacks_key));
    EXPECT_EQ(callbacks->create_heap, make_task_heap);
    EXPECT_EQ(callbacks->load, load_from_table);
    get_native_function(heap_, "task_send#2", &data);
    EXPECT_EQ(data, nullptr);
}

TEST_F(TaskHeap, TasksStartedFromHostHeapsLoadTheirScriptsThroughTheCallback) {
    Script* script = load(
        "function main() {\n"
        "    var task = task_create(\"worker\", \"reply#1\", [5]);\n"
        "    task_send(task, 37);\n"
        "    return task_receive(task);\n"
        "}\n");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(run(script, "main#0"), "42");
}

// Everything here dies with the Heap: a channel holding itself in its own queue, a set and
// its channel collected in the same pass, a task that ended with messages still queued.
TEST_F(TaskHeap, RecordsDieWithTheirLastHandle) {
    Script* script = load(
        "function cycles() {\n"
        "    var c = channel_create(3);\n"
        "    channel_send(c, c);\n"
        "    channel_send(c, [channel_get_receiver(c), channel_get_sender(c)]);\n"
        "    var set = channel_set_create();\n"
        "    var d = channel_create(1);\n"
        "    channel_set_add(set, d, [1]);\n"
        "    channel_send(d, set === set);\n"
        "    channel_set_add(set, c, 2);\n"
        "    return channel_get_shared_count(c);\n"
        "}\n"
        "function ended() {\n"
        "    var task = task_create(\"worker\", \"quit#0\", []);\n"
        "    for (var i = 0; i < 3; i++) task_send(task, [i, \"left over\"]);\n"
        "    return 0;\n"
        "}\n"
        "function collect() { heap_collect(); return 0; }\n");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(run(script, "cycles#0"), "6");
    EXPECT_EQ(run(script, "collect#0"), "0");
    EXPECT_EQ(run(script, "ended#0"), "0");
    EXPECT_EQ(run(script, "cycles#0"), "6");  // left for destroy_heap
}

// The fake event loop: integrate keeps the notify procedure, process runs the script's I/O
// callback on the Heap's thread.
AsyncNotifyFunction saved_notify = nullptr;
void* saved_notify_data = nullptr;
Script* io_script = nullptr;

void fake_integrate(Heap*, AsyncNotifyFunction notify, void* data) {
    saved_notify = notify;
    saved_notify_data = data;
}

void fake_process(Heap* heap) {
    Value error = NONE_VALUE;
    run_function(heap, io_script, "on_io#0", &error, 0, nullptr);
    EXPECT_EQ(error.value, 0);
}

TEST_F(TaskHeap, IntegratedIoWorkRunsInsideChannelSetWaits) {
    io_script = load(
        "var set;\n"
        "var io;\n"
        "function integrate() { dispatcher_integrate_async(); return 0; }\n"
        "function setup() {\n"
        "    set = channel_set_create();\n"
        "    io = channel_create(1);\n"
        "    channel_set_add(set, io, \"io\");\n"
        "    return 0;\n"
        "}\n"
        "function on_io() { channel_send(io, \"done by io\"); }\n"
        "function wait() {\n"
        "    var (key, message) = channel_set_receive(set, \"error\", -1, \"timeout\");\n"
        "    return [key, message];\n"
        "}\n");
    ASSERT_NE(io_script, nullptr);
    EXPECT_EQ(run(io_script, "integrate#0"),
              "error: [\"async integration is not available\", [\"dispatcher_integrate_async#0\", "
              "\"integrate#0 (test.orl:3)\"]]");
    ASSERT_TRUE(register_async_integration(heap_, fake_integrate, fake_process));
    EXPECT_EQ(run(io_script, "integrate#0"), "0");
    EXPECT_EQ(saved_notify, async_integration_notify);
    EXPECT_EQ(saved_notify_data, get_async_integration(heap_));
    EXPECT_EQ(run(io_script, "integrate#0").substr(0, 45),
              "error: [\"async integration is already active\"");
    EXPECT_EQ(run(io_script, "setup#0"), "0");

    // The I/O side's thread announces work while (or before) the Heap's thread waits.
    std::thread io_thread([] { saved_notify(saved_notify_data); });
    EXPECT_EQ(run(io_script, "wait#0"), "[\"io\", \"done by io\"]");
    io_thread.join();
    AsyncIntegration* integration = get_async_integration(heap_);
    EXPECT_EQ(integration->waited_set, nullptr);
    EXPECT_FALSE(integration->pending);
}

}  // namespace
