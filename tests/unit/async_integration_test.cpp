// The task library's side of the I/O loop integration: the record stored per Heap, and the
// notify procedure that marks work as pending and wakes the set a Heap's thread waits on.

#include <gtest/gtest.h>

#include "runtime/oriel.h"
#include "tasks/async_integration.h"
#include "tasks/channel_set.h"
#include "tasks/sync.h"

namespace {

void record_integrate(Heap*, AsyncNotifyFunction, void*) {}
void ignore_process(Heap*) {}

TEST(AsyncIntegration, StoredPerHeapUnderTheTaskLibrarysKey) {
    Heap* with = create_heap();
    Heap* without = create_heap();
    ASSERT_TRUE(register_async_integration(with, record_integrate, ignore_process));
    AsyncIntegration* integration = get_async_integration(with);
    ASSERT_NE(integration, nullptr);
    EXPECT_EQ(integration->integrate, record_integrate);
    EXPECT_EQ(integration->process, ignore_process);
    EXPECT_FALSE(integration->active);
    EXPECT_EQ(get_async_integration(without), nullptr);
    destroy_heap(with);  // frees the record
    destroy_heap(without);
}

TEST(AsyncIntegration, NotifyWithoutWaiterOnlyMarksPending) {
    AsyncIntegration integration;
    async_integration_notify(&integration);
    EXPECT_TRUE(integration.pending);
    EXPECT_FALSE(integration.busy);
    EXPECT_FALSE(integration.event.wait_for(0));
}

TEST(AsyncIntegration, NotifyWakesTheWaitedSet) {
    AsyncIntegration integration;
    ChannelSet set;
    integration.waited_set = &set;
    integration.waited_event = &set.ready_event;
    async_integration_notify(&integration);
    EXPECT_TRUE(integration.pending);
    EXPECT_FALSE(integration.busy);
    EXPECT_TRUE(set.ready_event.wait_for(0));
    EXPECT_TRUE(integration.event.wait_for(0));  // a waiter for busy to clear may go on
}

TEST(AutoResetEvent, OneSignalIsConsumedByOneWait) {
    AutoResetEvent event;
    event.signal();
    event.signal();  // already set: still one
    EXPECT_TRUE(event.wait_for(0));
    EXPECT_FALSE(event.wait_for(0));
}

TEST(Deadline, ZeroOnlyLooksAndNegativeHasNoLimit) {
    Deadline poll(0);
    EXPECT_FALSE(poll.unlimited());
    EXPECT_TRUE(poll.expired());
    AutoResetEvent event;
    event.signal();
    EXPECT_FALSE(poll.wait(event));  // no time to wait: the signal stays
    Deadline forever(-1);
    EXPECT_TRUE(forever.unlimited());
    EXPECT_FALSE(forever.expired());
    EXPECT_TRUE(forever.wait(event));
}

}  // namespace
