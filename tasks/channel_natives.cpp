// The channel natives: creating channels, sending and receiving, halves, sizes.

#include <new>

#include "runtime/oriel.h"
#include "tasks/channel.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

// A new channel of `size` (0: synchronous) and its owned handle.
Value create_channel(Heap* heap, Value* error, int32_t size) {
    auto* channel = new (std::nothrow) Channel;
    if (!channel) return error_from_code(heap, error, OUT_OF_MEMORY);
    channel->size = size;
    if (size > 0) {
        // Only a channel with a queue gets this second Heap. A channel of size 0 skips the whole
        // block and is created without queue_heap or queue.
        channel->queue_heap = create_heap();
        // set_heap_data returns nonzero on failure, hence the negation. Storing the channel under
        // queue_heap_key lets code that holds only the queue's Heap find its channel.
        bool ok = channel->queue_heap &&
                  !set_heap_data(channel->queue_heap, task_library_ids().queue_heap_key, channel,
                                 nullptr);
        if (ok) {
            channel->queue = create_array(channel->queue_heap, 0);
            // The external reference keeps the array alive in queue_heap, where otherwise nothing
            // shown here would refer to it and a collection could free it.
            ok = channel->queue.value && !ref_value(channel->queue_heap, channel->queue);
        }
        if (!ok) {
            destroy_heap(channel->queue_heap);
            delete channel;
            return error_from_code(heap, error, OUT_OF_MEMORY);
        }
    }
    Value handle = create_channel_handle(heap, channel, CHANNEL_OWNED);
    return handle.value ? handle : error_from_code(heap, error, OUT_OF_MEMORY);
}

// Resolves a handle to its channel and stores the handle's kind in `tag`, which may be null when
// any kind will do. On nullptr the error is already set, so callers just return NONE_VALUE.
Channel* channel_argument(Heap* heap, Value value, ChannelTag* tag, Value* error) {
    Channel* channel = channel_of_handle(heap, value, tag);
    if (!channel) native_fail(heap, error, "invalid channel handle");
    return channel;
}

// A channel that may send (or receive): the error of the wrong half otherwise.
Channel* channel_for(Heap* heap, Value value, bool sending, Value* error) {
    ChannelTag tag;
    Channel* channel = channel_argument(heap, value, &tag, error);
    if (!channel) return nullptr;
    // Only the opposite half is refused, so an owned handle passes this check and the one below
    // and can both send and receive.
    if (sending && tag == CHANNEL_RECEIVER) {
        native_fail(heap, error, "can't send on receiver channel");
        return nullptr;
    }
    if (!sending && tag == CHANNEL_SENDER) {
        native_fail(heap, error, "can't receive on sender channel");
        return nullptr;
    }
    return channel;
}

// channel_create#0, channel_create#1: size.
Value native_channel_create(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    // The form without arguments must not read params[0]. It gives size 0, which is valid here
    // although channel_set_size#2 rejects it.
    int32_t size = count == 1 ? params[0].value : 0;
    if (size < 0) return native_fail(heap, error, "size can't be negative");
    return create_channel(heap, error, size);
}

// channel_send#2: channel, message; channel_send#3: channel, message, timeout.
Value native_channel_send(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    Channel* channel = channel_for(heap, params[0], true, error);
    if (!channel) return NONE_VALUE;
    int32_t timeout = count == 3 ? params[2].value : -1;
    // channel_set_size#2 can't move a channel from one path to the other: it refuses channels of
    // size 0 and new sizes below 1.
    SendResult result = channel->size > 0 ? send_queued(heap, channel, params[1], timeout, error)
                                          : send_offered(heap, channel, params[1], timeout, error);
    // The two-argument form never reports an outcome. With a timeout, the script gets 1 for a
    // message that was sent and 0 for one that was not; a failure is reported through *error
    // instead.
    if (result == SendResult::FAILED || count == 2) return NONE_VALUE;
    return int_value(result == SendResult::DONE ? 1 : 0);
}

// channel_receive#1: channel; channel_receive#3: channel, timeout, timeout value.
Value native_channel_receive(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    Channel* channel = channel_for(heap, params[0], false, error);
    if (!channel) return NONE_VALUE;
    int32_t timeout = count == 3 ? params[1].value : -1;
    Value message = NONE_VALUE;
    switch (channel_receive_value(heap, channel, timeout, &message, error)) {
        case ReceiveResult::VALUE:
            return message;
        case ReceiveResult::NOTHING:
            // params[2] exists only in the three-argument form, so this relies on a receive with
            // timeout -1 never ending in NOTHING.
            return params[2];
        default:
            return NONE_VALUE;
    }
}

// A half of the channel: the value itself when it already is that half.
Value channel_half(Heap* heap, Value* error, Value value, ChannelTag half, ChannelTag other,
                   const char* refusal) {
    ChannelTag tag;
    Channel* channel = channel_argument(heap, value, &tag, error);
    if (!channel) return NONE_VALUE;
    // No handle is created and no reference added here, so asking a sender for its sender returns
    // the same value however often it is repeated.
    if (tag == half) return value;
    if (tag == other) return native_fail(heap, error, refusal);
    // Past both checks the value is the owned handle. The new half is a further handle to the same
    // channel, so its reference is counted before the handle exists.
    add_ordinary_reference(channel);
    Value handle = create_channel_handle(heap, channel, half);
    return handle.value ? handle : error_from_code(heap, error, OUT_OF_MEMORY);
}

// channel_get_sender#1
Value native_channel_get_sender(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return channel_half(heap, error, params[0], CHANNEL_SENDER, CHANNEL_RECEIVER,
                        "can't get sender channel from receiver channel");
}

// channel_get_receiver#1
Value native_channel_get_receiver(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return channel_half(heap, error, params[0], CHANNEL_RECEIVER, CHANNEL_SENDER,
                        "can't get receiver channel from sender channel");
}

// channel_get_shared_count#1
Value native_channel_get_shared_count(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Channel* channel = channel_argument(heap, params[0], nullptr, error);
    return channel ? int_value(channel_shared_count(channel)) : NONE_VALUE;
}

// channel_set_size#2: channel, size. Senders already waiting notice at the next receive.
Value native_channel_set_size(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ChannelTag tag;
    Channel* channel = channel_argument(heap, params[0], &tag, error);
    if (!channel) return NONE_VALUE;
    // Holders of a sender or receiver half can use the channel but not resize it.
    if (tag != CHANNEL_OWNED) {
        return native_fail(heap, error, "can't change queue size on non-owned channel");
    }
    if (params[1].value < 1) return native_fail(heap, error, "invalid size");
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    // A channel created with size 0 has no queue array, so storing a positive size would send
    // messages down the queued path with nothing to hold them.
    if (channel->size == 0) return native_fail(heap, error, "not asynchronous channel");
    // Only the limit changes and queued messages stay. Going from 10 to 2 with 5 messages queued
    // leaves all 5 in place, above the new limit.
    channel->size = params[1].value;
    return NONE_VALUE;
}

// channel_get_size#1
Value native_channel_get_size(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Channel* channel = channel_argument(heap, params[0], nullptr, error);
    if (!channel) return NONE_VALUE;
    // Pairs with the lock held in channel_set_size#2, so a resize from another thread is seen
    // either entirely or not at all.
    std::lock_guard<std::recursive_mutex> guard(channel->lock);
    return int_value(channel->size);
}

}  // namespace

// The number after # is the argument count. Forms that share a function, such as channel_send#2
// and #3, are told apart inside it by `count`, so a new form needs both an entry here and handling
// there.
bool register_channel_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"channel_create#0", native_channel_create},
        {"channel_create#1", native_channel_create},
        {"channel_send#2", native_channel_send},
        {"channel_send#3", native_channel_send},
        {"channel_receive#1", native_channel_receive},
        {"channel_receive#3", native_channel_receive},
        {"channel_get_sender#1", native_channel_get_sender},
        {"channel_get_receiver#1", native_channel_get_receiver},
        {"channel_get_shared_count#1", native_channel_get_shared_count},
        {"channel_set_size#2", native_channel_set_size},
        {"channel_get_size#1", native_channel_get_size},
    };
    return register_natives(heap, entries, nullptr);
}
