// The thread primitives of the task library: an auto-reset event (a two-state signal that
// wakes one waiter and resets itself) built from a mutex, a condition variable and a flag,
// the monotonic millisecond clock, and the deadline rule every timeout argument follows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class AutoResetEvent {
public:
    // Sets the event; one waiter (present or next) consumes it.
    void signal();
    // Waits until the event is set, then resets it.
    void wait();
    // Waits at most `milliseconds`; true when the event was consumed, false on timeout.
    bool wait_for(int64_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool set_ = false;
};

// Milliseconds of the monotonic clock.
int64_t monotonic_milliseconds();

// A timeout argument: positive waits at most that long from now, 0 only looks, negative waits
// without limit. Each wait is for the remaining time; a remainder below 1 counts as expired.
class Deadline {
public:
    explicit Deadline(int32_t timeout);
    bool unlimited() const { return timeout_ < 0; }
    // Milliseconds left, at most 0 once expired (and always 0 for a timeout of 0).
    int64_t remaining() const;
    bool expired() const { return !unlimited() && remaining() < 1; }
    // Waits on the event by these rules; false when the wait timed out (or had no time).
    bool wait(AutoResetEvent& event) const;

private:
    int32_t timeout_;
    int64_t due_ = 0;
};
