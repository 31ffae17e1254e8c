// The Heap's AsyncIntegration record, the notify procedure the I/O loop calls from its
// waiting thread, and the two dispatcher natives.

#include "tasks/async_integration.h"

#include <new>

#include "runtime/oriel.h"
#include "tasks/channel_set.h"
#include "tasks/task_library.h"

namespace {

void free_integration(void* data) { delete static_cast<AsyncIntegration*>(data); }

// dispatcher_get_time#0: the monotonic clock in milliseconds, wrapping at 32 bits.
Value native_dispatcher_get_time(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(int32_t(uint32_t(uint64_t(monotonic_milliseconds()))));
}

// dispatcher_integrate_async#0: hands the notify procedure to the I/O loop, once per Heap.
Value native_dispatcher_integrate_async(Heap* heap, Value* error, int32_t, Value*, void*) {
    AsyncIntegration* integration = get_async_integration(heap);
    if (!integration) {
        *error = create_error_string(heap, "async integration is not available");
        return NONE_VALUE;
    }
    if (integration->active) {
        *error = create_error_string(heap, "async integration is already active");
        return NONE_VALUE;
    }
    integration->active = true;
    integration->integrate(heap, async_integration_notify, integration);
    return NONE_VALUE;
}

}  // namespace

bool register_async_integration(Heap* heap, AsyncIntegrateFunction integrate,
                                AsyncProcessFunction process) {
    auto* integration = new (std::nothrow) AsyncIntegration;
    if (!integration) return false;
    integration->integrate = integrate;
    integration->process = process;
    // set_heap_data frees the record itself when it cannot be stored.
    return set_heap_data(heap, task_library_ids().async_integration_key, integration,
                         free_integration) == 0;
}

AsyncIntegration* get_async_integration(Heap* heap) {
    return static_cast<AsyncIntegration*>(
        get_heap_data(heap, task_library_ids().async_integration_key));
}

// While busy is set the waiter may not forget its set, so the set stays alive for as long as
// this procedure touches it without the integration's lock.
void async_integration_notify(void* data) {
    auto* integration = static_cast<AsyncIntegration*>(data);
    std::unique_lock<std::mutex> guard(integration->lock);
    ChannelSet* set = integration->waited_set;
    if (!set) {
        integration->pending = true;
        return;
    }
    integration->busy = true;
    guard.unlock();
    {
        std::lock_guard<std::recursive_mutex> set_guard(set->lock);
        integration->pending = true;
        set->ready_event.signal();
    }
    guard.lock();
    integration->busy = false;
    integration->event.signal();
}

bool register_dispatcher_natives(Heap* heap) {
    const NativeEntry entries[] = {
        {"dispatcher_get_time#0", native_dispatcher_get_time},
        {"dispatcher_integrate_async#0", native_dispatcher_integrate_async},
    };
    return register_natives(heap, entries);
}
