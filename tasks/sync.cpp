// Auto-reset events and deadlines on std::mutex, std::condition_variable and CLOCK_MONOTONIC.

#include "tasks/sync.h"

#include <chrono>
#include <ctime>

// A flag under a mutex holds a signal until one wait consumes it, so repeated signals before that
// count once; Deadline fixes its due time at construction and gives each wait what remains.
void AutoResetEvent::signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
    condition_.notify_one();
}

void AutoResetEvent::wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate returns at once for an earlier signal and sleeps again after a spurious
    // wake-up.
    condition_.wait(guard, [this] { return set_; });
    set_ = false;
}

bool AutoResetEvent::wait_for(int64_t milliseconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!condition_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [this] { return set_; })) {
        return false;
    }
    set_ = false;
    return true;
}

int64_t monotonic_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down: 2 s and 5,999,999 ns give 2005.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Deadline::Deadline(int32_t timeout) : timeout_(timeout) {
    if (timeout > 0) due_ = monotonic_milliseconds() + timeout;
}

int64_t Deadline::remaining() const {
    if (timeout_ <= 0) return 0;
    int64_t left = due_ - monotonic_milliseconds();
    return left > 0 ? left : 0;
}

bool Deadline::wait(AutoResetEvent& event) const {
    if (unlimited()) {
        event.wait();
        return true;
    }
    int64_t left = remaining();
    // With no time left the event is untouched, so a pending signal stays for a later wait.
    return left >= 1 && event.wait_for(left);
}
