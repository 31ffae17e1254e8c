// epoll and eventfd behind the completion queue.

#include "io/completion_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

// Turns epoll readiness into entries the event loop can dispatch. open() makes the epoll instance
// and registers the eventfd under a null pointer, arm() requests one report for a socket, and
// dequeue() translates reported flags into QUEUE_* bits. post() writes to the eventfd, so a thread
// blocked in dequeue() returns with a null-source entry. open() must succeed before the other
// calls; the destructor closes whichever descriptors it made, even after a partial failure.
CompletionQueue::~CompletionQueue() {
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (event_fd_ >= 0) close(event_fd_);
}

bool CompletionQueue::open() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &event) == 0;
}

bool CompletionQueue::arm(int fd, void* source, uint32_t operations) {
    if (!operations) return true;
    epoll_event event{};
    event.events = EPOLLONESHOT;
    if (operations & QUEUE_READABLE) event.events |= EPOLLIN | EPOLLRDHUP;
    if (operations & QUEUE_WRITABLE) event.events |= EPOLLOUT;
    event.data.ptr = source;
    // A socket stays registered but disabled after its one-shot report, so modifying is tried
    // first; ENOENT means this is its first arming.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) return true;
    return errno == ENOENT && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void CompletionQueue::remove(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void CompletionQueue::post() {
    uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the eventfd readable.
    [[maybe_unused]] ssize_t written = write(event_fd_, &one, sizeof one);
}

int CompletionQueue::dequeue(int timeout_ms, QueueEntry* entries) {
    epoll_event events[QUEUE_BATCH_SIZE];
    int count = epoll_wait(epoll_fd_, events, QUEUE_BATCH_SIZE, timeout_ms < 0 ? -1 : timeout_ms);
    if (count < 0) return 0;  // EINTR: the caller recomputes its wait and comes back
    for (int i = 0; i < count; i++) {
        entries[i].source = events[i].data.ptr;
        uint32_t flags = events[i].events;
        uint32_t ready = 0;
        if (flags & (EPOLLIN | EPOLLRDHUP)) ready |= QUEUE_READABLE;
        if (flags & EPOLLOUT) ready |= QUEUE_WRITABLE;
        // epoll reports these two even when not requested; setting both bits lets whichever
        // operation is waiting run and meet the failure.
        if (flags & (EPOLLHUP | EPOLLERR)) ready |= QUEUE_READABLE | QUEUE_WRITABLE;
        entries[i].ready = ready;
        if (!entries[i].source) {
            // Reading resets the counter; otherwise the eventfd would stay readable and each later
            // wait would return at once.
            uint64_t count_read;
            [[maybe_unused]] ssize_t got = read(event_fd_, &count_read, sizeof count_read);
        }
    }
    return count;
}
