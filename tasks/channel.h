// Channels: messages between any threads that hold a handle. A synchronous channel (size 0)
// hands one sender's value straight to a receiver; an asynchronous one keeps up to `size`
// copies in a queue heap of its own. Handles carry a two-bit tag in the record pointer:
// owned (the handle channel_create made), shared (a copy of a full channel), sender half,
// receiver half.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"
#include "tasks/sync.h"

struct Heap;
struct ChannelSetEntry;

enum ChannelTag : uintptr_t {
    CHANNEL_OWNED = 0,
    CHANNEL_SENDER = 1,
    CHANNEL_RECEIVER = 2,
    CHANNEL_SHARED = 3,
};

struct Channel {
    // Handles in ordinary Heaps and in queue heaps, and channel-set entries; guarded by
    // count_lock, which is never held while another lock is taken (handles are copied and
    // freed while other channels' locks are held).
    int32_t ordinary_count = 1;
    int32_t queue_count = 0;
    int32_t member_count = 0;
    std::mutex count_lock;

    int32_t size = 0;            // queue capacity; 0: synchronous
    Heap* queue_heap = nullptr;  // asynchronous: owned plain Heap marked with the queue key
    Value queue;                 // asynchronous: array in the queue heap, referenced
    Heap* offering_heap = nullptr;  // synchronous: the Heap whose value is on offer
    Value offered;                  // synchronous: that value, in the offering Heap
    int offer_status = 0;           // synchronous: 0, or the copy error a receiver reported
    ChannelSetEntry* members = nullptr;  // one entry per set the channel belongs to

    // Guards everything above except the counts. Re-entrant because copying a message that
    // holds this very channel runs the handle's operations under it.
    std::recursive_mutex lock;
    AutoResetEvent space_event;  // a sender may try again
    AutoResetEvent taken_event;  // the synchronous offer was taken or refused
    AutoResetEvent data_event;   // a value became available
};

// What one send attempt gave; FAILED leaves the error value in the sender's *error.
enum class SendResult { DONE, TIMED_OUT, FAILED };

// Sends by the rules of an asynchronous (queued) or synchronous (offered) channel, waiting by
// the timeout rules; a synchronous send with timeout 0 never delivers.
SendResult send_queued(Heap* heap, Channel* channel, Value message, int32_t timeout,
                       Value* error);
SendResult send_offered(Heap* heap, Channel* channel, Value message, int32_t timeout,
                        Value* error);

// What one receive attempt gave.
enum class ReceiveResult { VALUE, NOTHING, FAILED };

// Receives once from the channel into `heap`, waiting by the timeout rules (0 never waits).
// VALUE: *out holds the copy; FAILED: *error holds the error value.
ReceiveResult channel_receive_value(Heap* heap, Channel* channel, int32_t timeout, Value* out,
                                    Value* error);

// True when the channel has something for a receiver. Call under the channel's lock.
bool channel_has_data(const Channel* channel);

// Puts every entry of the channel's sets on their ready lists; false when one cannot grow.
// Call under the channel's lock.
[[nodiscard]] bool notify_channel_sets(Channel* channel);

// A channel-set entry's reference on the record, so the record outlives the entry even when
// the set and the channel's last handle die in the same collection.
void retain_channel_member(Channel* channel);
void release_channel_member(Channel* channel);

// A new handle with the tag; the caller has already counted it (ordinary_count). On failure
// the count is given back and none is returned.
Value create_channel_handle(Heap* heap, Channel* channel, ChannelTag tag);
void add_ordinary_reference(Channel* channel);

// Ordinary plus queue handles, capped at 2147483647.
int32_t channel_shared_count(Channel* channel);

// The record and tag behind a channel handle; nullptr when the value is not one.
Channel* channel_of_handle(Heap* heap, Value handle, ChannelTag* tag);

// Registers the channel natives (channel_create#0 to channel_get_size#1). False when memory
// runs out.
[[nodiscard]] bool register_channel_natives(Heap* heap);
