// The completion queue of an event loop, on epoll plus an eventfd. A socket joins epoll on
// its first arming, and only ever with one-shot interest while its source has an operation
// pending: epoll then reports a source at most once per arming and never one without work
// waiting, so a source with nothing pending may be freed at any time. The source performs
// the non-blocking call itself. Posted wake-ups come through the eventfd (null source).
#pragma once

#include <cstdint>

// Operations a source can be armed for.
constexpr uint32_t QUEUE_READABLE = 1;
constexpr uint32_t QUEUE_WRITABLE = 2;

// One dequeued entry: a source and what it is ready for (readable, writable, or both on a
// hang-up or error), or a posted wake-up (source nullptr).
struct QueueEntry {
    void* source;
    uint32_t ready;
};

// At most this many entries per dequeue.
constexpr int QUEUE_BATCH_SIZE = 32;

class CompletionQueue {
public:
    ~CompletionQueue();
    // False when the epoll instance or the eventfd cannot be made.
    [[nodiscard]] bool open();
    // Arms one-shot interest in the operations (none: nothing happens); false on failure.
    bool arm(int fd, void* source, uint32_t operations);
    void remove(int fd);
    // Wakes a waiter; safe from any thread.
    void post();
    // Waits up to timeout_ms (negative: without limit) and fills at most QUEUE_BATCH_SIZE
    // entries; returns their number (0 after a timeout or an interrupted wait).
    int dequeue(int timeout_ms, QueueEntry* entries);

private:
    int epoll_fd_ = -1;
    int event_fd_ = -1;
};
