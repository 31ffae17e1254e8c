// The event loop's pieces that scripts cannot reach directly: the timer list order (with
// due times across the wrap of the tick counter), handle copies between Heaps, the service
// threads, and the integration hooks driven the way the task library drives them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "io/async_integration.h"
#include "io/async_loop.h"
#include "io/service_threads.h"
#include "launcher/full_heap.h"
#include "loader/load_script.h"
#include "runtime/oriel.h"
#include "tasks/sync.h"

namespace {

// Inserts timers tagged 1, 2, ... (in their data) and returns the tags in list order.
std::vector<int> order_of(const std::vector<std::pair<bool, uint32_t>>& timers) {
    AsyncLoop loop;
    loop.heap = nullptr;
    int tag = 0;
    for (auto [immediate, due] : timers)
        insert_timer(&loop, new AsyncTimer{immediate, due, NONE_VALUE, int_value(++tag), nullptr});
    std::vector<int> tags;
    for (AsyncTimer* timer = loop.timers; timer; timer = timer->next)
        tags.push_back(timer->data.value);
    free_timers(&loop);
    return tags;
}

TEST(AsyncTimers, ImmediateFirstNewestFirstThenByDueTime) {
    struct Case {
        std::vector<std::pair<bool, uint32_t>> timers;
        std::vector<int> order;
    };
    const Case cases[] = {
        {{{false, 100}, {true, 0}, {true, 0}}, {3, 2, 1}},
        {{{false, 300}, {false, 100}, {false, 200}}, {2, 3, 1}},
        {{{false, 100}, {false, 100}, {false, 50}}, {3, 2, 1}},      // equal: newest first
        {{{false, 0xFFFFFFF0u}, {false, 0x10}, {true, 0}}, {3, 1, 2}},  // 0x10 is after the wrap
        {{{false, 500}, {true, 0}, {false, 400}, {false, 600}}, {2, 3, 1, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(order_of(c.timers), c.order);
}

Value call_native(Heap* heap, const char* key, std::vector<Value> params, Value* error) {
    void* data = nullptr;
    NativeFunction function = get_native_function(heap, key, &data);
    EXPECT_NE(function, nullptr) << key;
    *error = NONE_VALUE;
    return function(heap, error, int32_t(params.size()), params.data(), data);
}

std::string error_text(Heap* heap, Value error) {
    char* text = nullptr;
    int32_t length = 0;
    if (to_string(heap, error, false, &text, &length) != OK) return "?";
    std::string result(text, size_t(length));
    free(text);
    return result;
}

// A server from `key` (a create_local native) on the first free port from 24100.
Value local_server(Heap* heap, const char* key) {
    for (int32_t port = 24100; port < 25000; port++) {
        Value error;
        Value server = call_native(heap, key, {int_value(port)}, &error);
        if (!error.value) return server;
    }
    ADD_FAILURE() << "no free port";
    return NONE_VALUE;
}

TEST(TcpHandles, BlockingServerCopiesShareTheRecordAsyncOnesDoNotCopy) {
    Heap* first = create_full_heap();
    Heap* second = create_full_heap();
    Value server = local_server(first, "tcp_server_create_local#1");
    Value copy = NONE_VALUE, error = NONE_VALUE;
    ASSERT_EQ(clone_between(second, first, server, &copy, nullptr, nullptr, &error), OK);
    call_native(second, "tcp_server_close#1", {copy}, &error);
    EXPECT_EQ(error.value, 0);
    call_native(first, "tcp_server_close#1", {server}, &error);
    EXPECT_NE(error_text(first, error).find("TCP server is already closed"), std::string::npos);

    Value async_server = local_server(first, "async_tcp_server_create_local#1");
    EXPECT_EQ(clone_between(second, first, async_server, &copy, nullptr, nullptr, &error),
              UNSERIALIZABLE_REFERENCE);
    destroy_heap(second);
    destroy_heap(first);
}

struct Gate {
    AutoResetEvent started;
    AutoResetEvent release;
    std::atomic<int> runs{0};
    std::atomic<bool> left{false};  // the job no longer touches the gate

    // A gate must outlive its job: the job's wait may still be unlocking the event's mutex
    // after the test has signalled it.
    void wait_until_left() const {
        while (!left.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

void blocking_job(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->runs++;
    gate->started.signal();
    gate->release.wait();
    gate->left.store(true);
}

TEST(ServiceThreads, ABusyThreadDoesNotHoldBackTheNextJob) {
    Gate a, b;
    ASSERT_TRUE(run_on_service_thread(blocking_job, &a));
    a.started.wait();
    ASSERT_TRUE(run_on_service_thread(blocking_job, &b));
    b.started.wait();  // ran while the first job still blocks its thread
    a.release.signal();
    b.release.signal();
    a.wait_until_left();
    b.wait_until_left();
    EXPECT_EQ(a.runs + b.runs, 2);
}

const char* const INTEGRATED_SCRIPT = R"(
var hits;
function hit(x) { hits = hits + x; }
function hits() { return hits; }
function schedule(delay, x) { async_run_later(delay, hit#1, x); }
function drive() { return async_process(0); }
function stop() { return async_quit(); }
)";

void signal_event(void* data) { static_cast<AutoResetEvent*>(data)->signal(); }

Value run(Heap* heap, const Script* script, const char* key, std::vector<Value> args,
          Value* error) {
    *error = NONE_VALUE;
    return run_function(heap, script, key, error, int32_t(args.size()), args.data());
}

TEST(AsyncIntegrationHooks, TimersRunInProcessAndTheDrivingNativesRefuse) {
    Heap* heap = create_full_heap();
    Value error = NONE_VALUE;
    Script* script = load_script(heap, INTEGRATED_SCRIPT, "integrated.orl", &error, nullptr,
                                 nullptr);
    ASSERT_NE(script, nullptr);
    AutoResetEvent notified;
    async_loop_integrate(heap, signal_event, &notified);
    run(heap, script, "schedule#2", {int_value(0), int_value(1)}, &error);
    run(heap, script, "schedule#2", {int_value(5), int_value(10)}, &error);
    // Each notification hands over one batch; the timers run as the batches are processed.
    while (run(heap, script, "hits#0", {}, &error).value != 11) {
        notified.wait();
        async_loop_process(heap);
    }
    run(heap, script, "drive#0", {}, &error);
    EXPECT_NE(error_text(heap, error).find(
                  "can't use async_process when integrated with other event loop"),
              std::string::npos);
    run(heap, script, "stop#0", {}, &error);
    EXPECT_NE(
        error_text(heap, error).find("can't use async_quit when integrated with other event loop"),
        std::string::npos);
    destroy_heap(heap);  // ends the waiting thread
}

void ignore_notify(void*) {}

TEST(AsyncIntegrationHooksDeathTest, MisuseEndsTheProcessWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Heap* heap = create_full_heap();
            async_loop_process(heap);
        },
        "foreign event loop not registered!");
    EXPECT_DEATH(
        {
            Heap* heap = create_full_heap();
            async_loop_integrate(heap, ignore_notify, nullptr);
            async_loop_integrate(heap, ignore_notify, nullptr);
        },
        "foreign event loop already registered!");
}

}  // namespace
