// The service-thread pool: one lock, a list of idle threads, each waiting on its own event
// for a job. A thread whose wait times out takes itself off the list under the lock, so a
// job handed to it can never be lost between its timeout and its exit.

#include "io/service_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

struct ServiceThread {
    std::condition_variable wake;  // with `job`, the thread's auto-reset event
    ServiceJob job = nullptr;
    void* argument = nullptr;
    ServiceThread* next_idle = nullptr;
};

std::mutex pool_lock;
ServiceThread* idle_threads = nullptr;

void remove_idle(ServiceThread* thread) {
    for (ServiceThread** link = &idle_threads; *link; link = &(*link)->next_idle) {
        if (*link == thread) {
            *link = thread->next_idle;
            return;
        }
    }
}

void service_thread_main(ServiceThread* self) {
    std::unique_lock<std::mutex> guard(pool_lock);
    for (;;) {
        ServiceJob job = self->job;
        void* argument = self->argument;
        self->job = nullptr;
        guard.unlock();
        job(argument);
        guard.lock();
        self->next_idle = idle_threads;
        idle_threads = self;
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(SERVICE_THREAD_LINGER_MS);
        while (!self->job) {
            if (self->wake.wait_until(guard, until) == std::cv_status::timeout && !self->job) {
                remove_idle(self);
                guard.unlock();
                delete self;
                return;
            }
        }
    }
}

}  // namespace

bool run_on_service_thread(ServiceJob job, void* argument) {
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        if (ServiceThread* idle = idle_threads) {
            idle_threads = idle->next_idle;
            idle->job = job;
            idle->argument = argument;
            idle->wake.notify_one();
            return true;
        }
    }
    auto* thread = new (std::nothrow) ServiceThread;
    if (!thread) return false;
    thread->job = job;
    thread->argument = argument;
    try {
        std::thread(service_thread_main, thread).detach();
    } catch (const std::system_error&) {
        delete thread;
        return false;
    }
    return true;
}
