// Channel sets: one thread waits on many channels at once and learns which one delivered by
// the key given when the channel was added. Members live in a chained hash table keyed by
// the channel record's address; channels that have something to deliver put their entry on
// the set's ready list, so a wait costs in proportion to the ready channels, not the members.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"
#include "tasks/sync.h"

struct Channel;
struct ChannelSet;
struct Heap;

// One per (set, channel) pair.
struct ChannelSetEntry {
    ChannelSet* set;
    Channel* channel;
    Value channel_value;  // the handle given to channel_set_add#3, kept alive by the set
    Value key;            // kept alive by the set
    ChannelSetEntry* bucket_next;
    ChannelSetEntry* channel_next;  // the channel's membership list
    int32_t ready_index;  // place in the set's ready list, or -1; guarded by the set's lock
};

struct ChannelSet {
    // Re-entrant: I/O callbacks run inside a wait may send on channels of this very set.
    std::recursive_mutex lock;
    AutoResetEvent ready_event;
    ChannelSetEntry** buckets = nullptr;  // touched only by the set's own Heap thread
    int32_t entry_count = 0;
    int32_t bucket_count = 0;
    ChannelSetEntry** ready = nullptr;  // guarded by lock; never holds an entry twice
    int32_t ready_count = 0;
    int32_t ready_capacity = 0;
};

// Puts the entry on its set's ready list (unless there) and wakes the set. Takes the set's
// lock; callers hold the channel's lock. False when the list cannot grow.
[[nodiscard]] bool channel_set_mark_ready(ChannelSetEntry* entry);
// Takes the entry off its set's ready list if it is there. Takes the set's lock.
void channel_set_unmark_ready(ChannelSetEntry* entry);

// Registers channel_set_create#0, channel_set_add#3, channel_set_remove#2 and
// channel_set_receive#4. False when memory runs out.
[[nodiscard]] bool register_channel_set_natives(Heap* heap);
