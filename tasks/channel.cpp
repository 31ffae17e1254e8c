// The Channel record: its handle operations and lifetime, and the send and receive rules of
// both kinds. The natives that wrap them are in channel_natives.cpp.

#include "tasks/channel.h"

#include <cstdio>
#include <cstdlib>

#include "loader/load_script.h"
#include "runtime/oriel.h"
#include "tasks/channel_set.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

// Moves messages between Heaps and decides when the shared record and its queue die. A queued send
// clones the value into the queue heap and a receive clones it out again, while an offered send
// leaves the value in the sender's Heap until a receiver clones it from there. Waiters release the
// channel's lock before sleeping on an event and test the state again on waking, since a signal is
// only a hint. Sends and receives also mark and unmark the channel's set entries. Handle
// operations keep three counts, and the record is deleted when all are zero.
constexpr uintptr_t TAG_MASK = 3;

Channel* untagged(void* pointer) {
    return reinterpret_cast<Channel*>(reinterpret_cast<uintptr_t>(pointer) & ~TAG_MASK);
}

ChannelTag tag_of(void* pointer) {
    return ChannelTag(reinterpret_cast<uintptr_t>(pointer) & TAG_MASK);
}

// Decides which count a handle belongs to. Handles lying in queues are counted apart, so a channel
// whose last handles sit in its own queue does not keep itself alive.
bool is_queue_heap(Heap* heap) {
    return get_heap_data(heap, task_library_ids().queue_heap_key) != nullptr;
}

// Takes over the caller's held lock and always releases it. The unlock must come before the delete
// because the mutex is part of the record.
void destroy_if_unused(Channel* channel, std::unique_lock<std::mutex>& counts) {
    bool unused = !channel->ordinary_count && !channel->queue_count && !channel->member_count;
    counts.unlock();
    if (unused) delete channel;
}

// With the last ordinary handle gone nobody can send or receive any more: the queue heap and
// every message in it go now, handles to this very channel included (the pin keeps the
// record alive while they are freed).
void drop_queue_heap(Channel* channel) {
    Heap* queue_heap;
    Value queue;
    {
        // Detaches the queue under the lock but leaves the freeing until after it is released, so
        // destroying the messages runs their handle operations without this channel's lock held.
        std::lock_guard<std::recursive_mutex> guard(channel->lock);
        queue_heap = channel->queue_heap;
        queue = channel->queue;
        channel->queue_heap = nullptr;
        channel->queue = NONE_VALUE;
    }
    if (!queue_heap) return;
    unref_value(queue_heap, queue);
    destroy_heap(queue_heap);
}

// Example: the last ordinary handle goes while one handle to this channel is queued.
// ordinary_count falls to 0, the pin raises queue_count from 1 to 2, freeing the message brings it
// to 1 and removing the pin to 0, so the record is deleted once, here, unless a set entry still
// holds it.
void release_handle(Channel* channel, bool in_queue_heap) {
    std::unique_lock<std::mutex> counts(channel->count_lock);
    if (in_queue_heap) {
        channel->queue_count--;
    } else if (--channel->ordinary_count == 0 && channel->size > 0) {
        channel->queue_count++;  // the pin
        // Freeing queued handles can come back into release_handle for this channel, and
        // count_lock is not recursive, so holding it here would deadlock.
        counts.unlock();
        drop_queue_heap(channel);
        counts.lock();
        channel->queue_count--;
    }
    destroy_if_unused(channel, counts);
}

// A copy into another Heap shares the record; a copy of the owned handle is a shared one.
void* copy_handle(void* pointer, Heap* destination) {
    Channel* channel = untagged(pointer);
    std::lock_guard<std::mutex> counts(channel->count_lock);
    // Without an ordinary handle the queue is being dropped or already gone, so the copy is
    // refused. Test and increment share one hold of count_lock, so the last handle cannot vanish
    // between them.
    if (channel->ordinary_count == 0) return nullptr;
    if (is_queue_heap(destination)) channel->queue_count++;
    else channel->ordinary_count++;
    ChannelTag tag = tag_of(pointer) == CHANNEL_OWNED ? CHANNEL_SHARED : tag_of(pointer);
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(channel) | tag);
}

char* handle_text(void* pointer) {
    // Indexed by the tag value, so the order must follow ChannelTag; owned (0) and shared (3) both
    // print as Channel.
    static const char* const kinds[] = {"Channel", "ChannelSender", "ChannelReceiver", "Channel"};
    Channel* channel = untagged(pointer);
    ChannelTag tag = tag_of(pointer);
    const char* owned = tag == CHANNEL_OWNED ? ",owned" : "";
    char* text = static_cast<char*>(std::malloc(64));
    if (!text) return nullptr;
    if (channel->size > 0) {
        std::snprintf(text, 64, "%s(%p,size=%d%s)", kinds[tag], static_cast<void*>(channel),
                      channel->size, owned);
    } else {
        std::snprintf(text, 64, "%s(%p,sync%s)", kinds[tag], static_cast<void*>(channel), owned);
    }
    return text;
}

void* channel_handle_callback(Heap* heap, int operation, void* pointer, void* argument) {
    switch (operation) {
        case HANDLE_OP_FREE:
            release_handle(untagged(pointer), is_queue_heap(heap));
            return nullptr;
        case HANDLE_OP_COPY:
            return copy_handle(pointer, static_cast<Heap*>(argument));
        case HANDLE_OP_COMPARE:
            // Tags are stripped from both sides, so the sender and receiver halves of one channel
            // are equal. The hash below strips them too, as equal handles must hash alike.
            return reinterpret_cast<void*>(uintptr_t(untagged(pointer) == untagged(argument)));
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(
                uintptr_t(uint32_t(reinterpret_cast<uintptr_t>(untagged(pointer)))));
        case HANDLE_OP_TO_STRING:
            return handle_text(pointer);
        default:
            return nullptr;
    }
}

// Called with the channel's lock held, when the channel no longer has anything to receive.
void unmark_channel_sets(Channel* channel) {
    for (ChannelSetEntry* entry = channel->members; entry; entry = entry->channel_next) {
        channel_set_unmark_ready(entry);
    }
}

// Takes element 0 of the queue; 0 or an ErrorCode.
int take_first(Heap* queue_heap, Value queue, int32_t length, Value* message) {
    int code = get_array_elem(queue_heap, queue, 0, message);
    // Closes the gap by shifting the rest down: with length 3, [a, b, c] becomes [b, c, c] and is
    // then cut to [b, c]. The cost grows with the queue length.
    if (!code) code = copy_array(queue_heap, queue, 0, queue, 1, length - 1);
    if (!code) code = set_array_length(queue_heap, queue, length - 1);
    return code;
}

// A failed length read counts as an empty queue.
int32_t queue_length(const Channel* channel) {
    int32_t length = 0;
    if (get_array_length(channel->queue_heap, channel->queue, &length)) return 0;
    return length;
}

ReceiveResult receive_queued(Heap* heap, Channel* channel, int32_t timeout, Value* out,
                             Value* error) {
    // Made once, before the loop, so repeated wake-ups share one time limit instead of each
    // starting a new one.
    Deadline deadline(timeout);
    std::unique_lock<std::recursive_mutex> guard(channel->lock);
    int32_t length;
    // Another receiver may empty the queue between the signal and the relock, so the length is
    // read again after each wait. A message already there is taken without waiting, even with
    // timeout 0.
    while ((length = queue_length(channel)) == 0) {
        guard.unlock();
        bool woken = deadline.wait(channel->data_event);
        guard.lock();
        if (!woken) return ReceiveResult::NOTHING;
    }
    Value message = NONE_VALUE;
    int code = take_first(channel->queue_heap, channel->queue, length, &message);
    // Length 1 before the take means the queue is now empty, so the sets must stop reporting this
    // channel as ready.
    if (!code && length == 1) unmark_channel_sets(channel);
    // The taken message is unreachable in the queue heap now, but copying it allocates only
    // in the receiving Heap, so nothing collects it first.
    if (code) error_from_code(heap, error, code);
    else code = clone_in(heap, channel->queue_heap, message, out, refuse_loading, nullptr, error);
    // Must follow the clone, because it may reclaim the message just taken out. A message whose
    // clone failed is gone from the queue as well.
    collect_heap(channel->queue_heap);
    channel->space_event.signal();
    // Two messages sent before one receiver woke leave one signal: pass it on.
    if (length > 1) channel->data_event.signal();
    return code ? ReceiveResult::FAILED : ReceiveResult::VALUE;
}

ReceiveResult receive_offered(Heap* heap, Channel* channel, int32_t timeout, Value* out,
                              Value* error) {
    Deadline deadline(timeout);
    std::unique_lock<std::recursive_mutex> guard(channel->lock);
    for (;;) {
        // An offer with a nonzero status has been refused and waits for its sender to withdraw it,
        // so it is passed over like no offer at all.
        if (!channel->offering_heap || channel->offer_status) {
            guard.unlock();
            bool woken = deadline.wait(channel->data_event);
            guard.lock();
            if (!woken) return ReceiveResult::NOTHING;
            continue;
        }
        // The sender's thread is blocked in its send, so its Heap is not touched meanwhile.
        Value failure = NONE_VALUE;
        // The error goes into a local first, so a refusal meant for the sender leaves nothing in
        // this receiver's *error.
        int code = clone_in(heap, channel->offering_heap, channel->offered, out, refuse_loading,
                            nullptr, &failure);
        if (code == UNSERIALIZABLE_REFERENCE) {
            // The sender gets the error; this receiver goes on waiting.
            channel->offer_status = code;
            channel->taken_event.signal();
            continue;
        }
        // Clearing offering_heap tells the sender its value was taken. This also happens when the
        // clone failed for another reason: the receiver then gets the error and the send still
        // counts as done.
        channel->offering_heap = nullptr;
        channel->offered = NONE_VALUE;
        unmark_channel_sets(channel);
        channel->taken_event.signal();
        if (!code) return ReceiveResult::VALUE;
        *error = failure;
        return ReceiveResult::FAILED;
    }
}

}  // namespace

Value create_channel_handle(Heap* heap, Channel* channel, ChannelTag tag) {
    // The tag fits in the low two bits because a Channel is aligned to at least 4 bytes.
    return create_value_handle(heap, task_library_ids().channel_type,
                               reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(channel) | tag),
                               channel_handle_callback);
}

Channel* channel_of_handle(Heap* heap, Value handle, ChannelTag* tag) {
    void* pointer = get_handle(heap, handle, task_library_ids().channel_type, nullptr);
    if (!pointer) return nullptr;
    if (tag) *tag = tag_of(pointer);
    return untagged(pointer);
}

void add_ordinary_reference(Channel* channel) {
    std::lock_guard<std::mutex> counts(channel->count_lock);
    channel->ordinary_count++;
}

int32_t channel_shared_count(Channel* channel) {
    std::lock_guard<std::mutex> counts(channel->count_lock);
    // Summed in 64 bits, since two large 32-bit counts could overflow before the cap applies.
    int64_t total = int64_t(channel->ordinary_count) + channel->queue_count;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(total);
}

void retain_channel_member(Channel* channel) {
    std::lock_guard<std::mutex> counts(channel->count_lock);
    channel->member_count++;
}

// A member reference keeps only the record's memory, not its queue, so a set entry may outlast the
// queue heap.
void release_channel_member(Channel* channel) {
    std::unique_lock<std::mutex> counts(channel->count_lock);
    channel->member_count--;
    destroy_if_unused(channel, counts);
}

bool channel_has_data(const Channel* channel) {
    // queue_heap is null once the last ordinary handle has gone, so it is tested before the length
    // is read.
    if (channel->size > 0) return channel->queue_heap && queue_length(channel) > 0;
    return channel->offering_heap && channel->offer_status == 0;
}

bool notify_channel_sets(Channel* channel) {
    bool ok = true;
    for (ChannelSetEntry* entry = channel->members; entry; entry = entry->channel_next) {
        // Goes on after a failure, so one set that cannot grow does not keep the others from being
        // marked.
        if (!channel_set_mark_ready(entry)) ok = false;
    }
    return ok;
}

ReceiveResult channel_receive_value(Heap* heap, Channel* channel, int32_t timeout, Value* out,
                                    Value* error) {
    return channel->size > 0 ? receive_queued(heap, channel, timeout, out, error)
                             : receive_offered(heap, channel, timeout, out, error);
}

SendResult send_queued(Heap* heap, Channel* channel, Value message, int32_t timeout,
                       Value* error) {
    Deadline deadline(timeout);
    std::unique_lock<std::recursive_mutex> guard(channel->lock);
    int32_t length;
    // With size 2, a length of 2 waits and a length of 1 goes on. The length read here stays valid
    // below because the lock is held from then on.
    while ((length = queue_length(channel)) >= channel->size) {
        guard.unlock();
        bool woken = deadline.wait(channel->space_event);
        guard.lock();
        if (!woken) return SendResult::TIMED_OUT;
    }
    Value copy = NONE_VALUE;
    // Function references travel by name: the queue heap loads no scripts.
    int code = clone_between(channel->queue_heap, heap, message, &copy, nullptr, nullptr,
                             nullptr);
    if (!code) code = append_array_elem(channel->queue_heap, channel->queue, copy);
    clear_temp_roots(channel->queue_heap);  // the queue holds the copy now
    if (code) {
        error_from_code(heap, error, code);
        return SendResult::FAILED;
    }
    channel->data_event.signal();
    // Two receives before one sender woke leave one signal: pass it on.
    if (length + 1 < channel->size) channel->space_event.signal();
    if (!notify_channel_sets(channel)) {
        error_from_code(heap, error, OUT_OF_MEMORY);
        return SendResult::FAILED;
    }
    return SendResult::DONE;
}

namespace {

// Call under the channel's lock. Clearing the status matters as much as clearing the Heap, and the
// signal lets the next sender make its offer.
void withdraw_offer(Channel* channel) {
    channel->offering_heap = nullptr;
    channel->offered = NONE_VALUE;
    channel->offer_status = 0;
    unmark_channel_sets(channel);
    channel->space_event.signal();
}

}  // namespace

SendResult send_offered(Heap* heap, Channel* channel, Value message, int32_t timeout,
                        Value* error) {
    Deadline deadline(timeout);
    std::unique_lock<std::recursive_mutex> guard(channel->lock);
    // One offer at a time: a second sender waits here until the slot is free.
    while (channel->offering_heap) {
        guard.unlock();
        bool woken = deadline.wait(channel->space_event);
        guard.lock();
        if (!woken) return SendResult::TIMED_OUT;
    }
    channel->offering_heap = heap;
    channel->offered = message;
    channel->offer_status = 0;
    channel->data_event.signal();
    if (!notify_channel_sets(channel)) {
        // The lock has been held since the offer was made, so no receiver has seen it and it can
        // be taken back whole.
        withdraw_offer(channel);
        error_from_code(heap, error, OUT_OF_MEMORY);
        return SendResult::FAILED;
    }
    for (;;) {
        // The slot is empty or already holds another sender's offer; either way this one was
        // taken. The receiver signals only taken_event, so waking the next waiting sender is left
        // to this thread.
        if (channel->offering_heap != heap) {
            channel->space_event.signal();
            return SendResult::DONE;
        }
        if (int status = channel->offer_status) {
            withdraw_offer(channel);
            error_from_code(heap, error, status);
            return SendResult::FAILED;
        }
        guard.unlock();
        // taken_event may still be set from an earlier send that timed out just as its offer was
        // taken. Such a wake-up changes nothing and the loop waits again.
        bool woken = deadline.wait(channel->taken_event);
        guard.lock();
        // A receiver may have taken the offer just as the time ran out: that still counts.
        if (!woken && channel->offering_heap == heap && channel->offer_status == 0) {
            withdraw_offer(channel);
            return SendResult::TIMED_OUT;
        }
    }
}
