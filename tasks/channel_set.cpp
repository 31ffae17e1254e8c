// Channel sets: membership (a chained hash table keyed by channel record), the ready list
// that channels update under their own lock, and channel_set_receive#4, which also runs the
// Heap's pending I/O work when the event loop is integrated.

#include "tasks/channel_set.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/oriel.h"
#include "tasks/async_integration.h"
#include "tasks/channel.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

constexpr int32_t INITIAL_BUCKETS = 16;
constexpr int32_t MAX_BUCKETS = 4096;
constexpr int32_t INITIAL_READY_CAPACITY = 4;
constexpr int32_t MAX_READY_ENTRIES = 134217727;

// Robert Jenkins' 32-bit integer hash.
uint32_t mix_address(const void* pointer) {
    uint32_t a = uint32_t(reinterpret_cast<uintptr_t>(pointer));
    a = (a + 0x7ed55d16) + (a << 12);
    a = (a ^ 0xc761c23c) ^ (a >> 19);
    a = (a + 0x165667b1) + (a << 5);
    a = (a + 0xd3a2646c) ^ (a << 9);
    a = (a + 0xfd7046c5) + (a << 3);
    a = (a ^ 0xb55a4f09) ^ (a >> 16);
    return a;
}

ChannelSetEntry** bucket_of(ChannelSet* set, const Channel* channel) {
    return &set->buckets[mix_address(channel) & uint32_t(set->bucket_count - 1)];
}

// Spreads the entries over `count` buckets, keeping each chain's order; on failure the old
// table stays.
void rehash(ChannelSet* set, int32_t count) {
    auto** buckets = static_cast<ChannelSetEntry**>(std::calloc(size_t(count), sizeof(ChannelSetEntry*)));
    if (!buckets) return;
    ChannelSetEntry** old = set->buckets;
    int32_t old_count = set->bucket_count;
    set->buckets = buckets;
    set->bucket_count = count;
    for (int32_t i = 0; i < old_count; i++) {
        ChannelSetEntry* entry = old[i];
        while (entry) {
            ChannelSetEntry* next = entry->bucket_next;
            ChannelSetEntry** link = bucket_of(set, entry->channel);
            while (*link) link = &(*link)->bucket_next;
            entry->bucket_next = nullptr;
            *link = entry;
            entry = next;
        }
    }
    std::free(old);
}

void remove_ready(ChannelSet* set, ChannelSetEntry* entry) {
    int32_t index = entry->ready_index;
    if (index < 0) return;
    ChannelSetEntry* last = set->ready[--set->ready_count];
    set->ready[index] = last;
    last->ready_index = index;
    entry->ready_index = -1;
}

void unlink_from_channel(ChannelSetEntry* entry) {
    Channel* channel = entry->channel;
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    for (ChannelSetEntry** link = &channel->members; *link; link = &(*link)->channel_next) {
        if (*link == entry) {
            *link = entry->channel_next;
            break;
        }
    }
}

void free_entry(ChannelSetEntry* entry) {
    Channel* channel = entry->channel;
    delete entry;
    release_channel_member(channel);
}

// Every channel forgets its entries before the set goes, so no sender can reach it after.
void destroy_set(ChannelSet* set) {
    for (int32_t i = 0; i < set->bucket_count; i++) {
        ChannelSetEntry* entry = set->buckets[i];
        while (entry) {
            ChannelSetEntry* next = entry->bucket_next;
            unlink_from_channel(entry);
            free_entry(entry);
            entry = next;
        }
    }
    std::free(set->buckets);
    std::free(set->ready);
    delete set;
}

// Keeps every member's channel handle and key alive.
void mark_entries(Heap* heap, ChannelSet* set) {
    for (int32_t i = 0; i < set->bucket_count; i++) {
        for (ChannelSetEntry* entry = set->buckets[i]; entry; entry = entry->bucket_next) {
            mark_ref(heap, entry->channel_value);
            mark_ref(heap, entry->key);
        }
    }
}

void* channel_set_callback(Heap* heap, int operation, void* pointer, void* argument) {
    auto* set = static_cast<ChannelSet*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            destroy_set(set);
            return nullptr;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(uintptr_t(set == argument));
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(uintptr_t(uint32_t(reinterpret_cast<uintptr_t>(set))));
        case HANDLE_OP_TO_STRING: {
            char* text = static_cast<char*>(std::malloc(64));
            if (text) std::snprintf(text, 64, "ChannelSet(%p,count=%d)", pointer, set->entry_count);
            return text;
        }
        case HANDLE_OP_MARK_REFS:
            mark_entries(heap, set);
            return nullptr;
        default:
            return nullptr;  // no copy: a set never leaves its Heap
    }
}

ChannelSet* set_argument(Heap* heap, Value value, Value* error) {
    auto* set = static_cast<ChannelSet*>(
        get_handle(heap, value, task_library_ids().channel_set_type, nullptr));
    if (!set) native_fail(heap, error, "invalid channel set handle");
    return set;
}

// A channel that may receive, for membership changes.
Channel* receiving_channel(Heap* heap, Value value, Value* error) {
    ChannelTag tag;
    Channel* channel = channel_of_handle(heap, value, &tag);
    if (!channel) native_fail(heap, error, "invalid channel handle");
    else if (tag == CHANNEL_SENDER) native_fail(heap, error, "can't receive on sender channel");
    else return channel;
    return nullptr;
}

ChannelSetEntry** find_link(ChannelSet* set, const Channel* channel) {
    ChannelSetEntry** link = bucket_of(set, channel);
    while (*link && (*link)->channel != channel) link = &(*link)->bucket_next;
    return link;
}

// channel_set_create#0
Value native_channel_set_create(Heap* heap, Value* error, int32_t, Value*, void*) {
    auto* set = new (std::nothrow) ChannelSet;
    if (set) {
        set->buckets = static_cast<ChannelSetEntry**>(
            std::calloc(INITIAL_BUCKETS, sizeof *set->buckets));
        set->bucket_count = INITIAL_BUCKETS;
    }
    if (!set || !set->buckets) {
        delete set;
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    Value handle = create_value_handle(heap, task_library_ids().channel_set_type, set,
                                       channel_set_callback);
    return handle.value ? handle : error_from_code(heap, error, OUT_OF_MEMORY);
}

// channel_set_add#3: set, channel, key.
Value native_channel_set_add(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ChannelSet* set = set_argument(heap, params[0], error);
    Channel* channel = set ? receiving_channel(heap, params[1], error) : nullptr;
    if (!channel) return NONE_VALUE;
    if (set->entry_count > set->bucket_count / 2 && set->bucket_count < MAX_BUCKETS) {
        rehash(set, set->bucket_count * 2);
    }
    ChannelSetEntry** link = find_link(set, channel);
    if (*link) return native_fail(heap, error, "channel is already added");
    auto* entry = new (std::nothrow)
        ChannelSetEntry{set, channel, params[1], params[2], nullptr, nullptr, -1};
    if (!entry) return error_from_code(heap, error, OUT_OF_MEMORY);
    retain_channel_member(channel);
    *link = entry;
    set->entry_count++;
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    entry->channel_next = channel->members;
    channel->members = entry;
    if (channel_has_data(channel) && !notify_channel_sets(channel)) {
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    return NONE_VALUE;
}

// channel_set_remove#2: set, channel.
Value native_channel_set_remove(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ChannelSet* set = set_argument(heap, params[0], error);
    Channel* channel = set ? receiving_channel(heap, params[1], error) : nullptr;
    if (!channel) return NONE_VALUE;
    ChannelSetEntry** link = find_link(set, channel);
    ChannelSetEntry* entry = *link;
    if (!entry) return native_fail(heap, error, "channel is not present");
    *link = entry->bucket_next;
    set->entry_count--;
    unlink_from_channel(entry);
    {
        std::lock_guard<std::recursive_mutex> guard(set->lock);
        remove_ready(set, entry);
    }
    free_entry(entry);
    return NONE_VALUE;
}

// Makes the set the one this Heap's thread waits on, so that I/O notifications wake it.
void begin_wait(AsyncIntegration* integration, ChannelSet* set) {
    if (!integration) return;
    std::lock_guard<std::mutex> guard(integration->lock);
    integration->waited_set = set;
    integration->waited_event = &set->ready_event;
}

// Forgets the waited set once no notification is touching it any more.
void end_wait(AsyncIntegration* integration) {
    if (!integration) return;
    std::unique_lock<std::mutex> guard(integration->lock);
    while (integration->busy) {
        guard.unlock();
        integration->event.wait();
        guard.lock();
    }
    integration->waited_set = nullptr;
    integration->waited_event = nullptr;
}

struct Delivery {
    Value key;
    Value message;
};

enum class Pass { DELIVERED, DROPPED, NOTHING };

// Receives once, without waiting, from each ready channel in list order until one delivers a
// value other than the timeout key (or fails). Called with the set's lock held once; returns
// with it held, except after a delivery.
Pass scan_ready(Heap* heap, ChannelSet* set, std::unique_lock<std::recursive_mutex>& guard,
                Value error_key, Value timeout_key, Delivery* delivery) {
    Pass pass = Pass::NOTHING;
    int32_t index = 0;
    while (index < set->ready_count) {
        ChannelSetEntry* entry = set->ready[index];
        guard.unlock();  // channel before set: never take a channel's lock while holding this
        Value value = NONE_VALUE;
        Value failure = NONE_VALUE;
        ReceiveResult result = channel_receive_value(heap, entry->channel, 0, &value, &failure);
        if (result == ReceiveResult::FAILED) {
            *delivery = {error_key, failure};
            return Pass::DELIVERED;
        }
        if (result == ReceiveResult::VALUE) {
            if (!(value == timeout_key)) {
                *delivery = {entry->key, value};
                return Pass::DELIVERED;
            }
            pass = Pass::DROPPED;
        }
        guard.lock();
        // An entry that left the list had the last one moved into its place.
        if (index < set->ready_count && set->ready[index] == entry) index++;
    }
    return pass;
}

// channel_set_receive#4: set, error key, timeout, timeout key. Two results: the key, and the
// message in the error position.
Value native_channel_set_receive(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ChannelSet* set = set_argument(heap, params[0], error);
    if (!set) return NONE_VALUE;
    Value error_key = params[1];
    Value timeout_key = params[3];
    AsyncIntegration* integration = get_async_integration(heap);
    begin_wait(integration, set);
    Deadline deadline(params[2].value);
    Delivery delivery{timeout_key, NONE_VALUE};
    std::unique_lock<std::recursive_mutex> guard(set->lock);
    for (;;) {
        if (integration && integration->pending.exchange(false)) {
            // I/O callbacks may send on channels of this set: they take a channel's lock,
            // which must not wait behind this set's lock.
            guard.unlock();
            integration->process(heap);
            guard.lock();
        }
        Pass pass = scan_ready(heap, set, guard, error_key, timeout_key, &delivery);
        if (pass == Pass::DELIVERED) break;
        // A dropped value's channel may hold more, and its signal was already consumed.
        if (pass == Pass::DROPPED) continue;
        guard.unlock();
        bool woken = deadline.wait(set->ready_event);
        if (!woken) break;
        guard.lock();
    }
    end_wait(integration);
    *error = delivery.message;
    return delivery.key;
}

}  // namespace

bool register_channel_set_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"channel_set_create#0", native_channel_set_create},
        {"channel_set_add#3", native_channel_set_add},
        {"channel_set_remove#2", native_channel_set_remove},
        {"channel_set_receive#4", native_channel_set_receive},
    };
    return register_natives(heap, entries, nullptr);
}

bool channel_set_mark_ready(ChannelSetEntry* entry) {
    ChannelSet* set = entry->set;
    std::lock_guard<std::recursive_mutex> guard(set->lock);
    if (entry->ready_index < 0) {
        if (set->ready_count == set->ready_capacity) {
            int32_t capacity = set->ready_capacity ? set->ready_capacity * 2 : INITIAL_READY_CAPACITY;
            if (capacity > MAX_READY_ENTRIES) return false;
            auto** grown = static_cast<ChannelSetEntry**>(
                std::realloc(set->ready, size_t(capacity) * sizeof(ChannelSetEntry*)));
            if (!grown) return false;
            set->ready = grown;
            set->ready_capacity = capacity;
        }
        entry->ready_index = set->ready_count;
        set->ready[set->ready_count++] = entry;
    }
    set->ready_event.signal();
    return true;
}

void channel_set_unmark_ready(ChannelSetEntry* entry) {
    std::lock_guard<std::recursive_mutex> guard(entry->set->lock);
    remove_ready(entry->set, entry);
}
