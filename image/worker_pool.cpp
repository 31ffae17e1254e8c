// Workers wait on one condition variable for a batch of jobs; each job number is handed out
// once through an atomic counter, and the caller takes jobs too, so a batch never waits for
// a worker that is busy elsewhere. One batch runs at a time (the pool lock serialises them).

#include "image/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int MAX_WORKERS = 64;
constexpr int64_t BAND_PIXELS = 100000;

struct Batch {
    const std::function<void(int32_t)>* job = nullptr;
    int32_t count = 0;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
};

struct Pool {
    std::mutex batch_lock;  // one batch at a time, across all painters and threads
    std::mutex lock;        // guards the fields below
    std::condition_variable wake;
    std::condition_variable finished;
    Batch* batch = nullptr;
    uint64_t generation = 0;
    int active = 0;  // workers inside the current batch
    int started = 0;
    int workers = 0;  // processors, found on first use
};

Pool& pool() {
    static Pool* instance = new Pool;  // lives for the process; workers never exit
    return *instance;
}

// Takes jobs of the batch until none is left; the last one to finish wakes the caller.
void drain(Pool& p, Batch* batch) {
    for (;;) {
        int32_t index = batch->next.fetch_add(1);
        if (index >= batch->count) return;
        (*batch->job)(index);
        if (batch->done.fetch_add(1) + 1 == batch->count) {
            std::lock_guard<std::mutex> guard(p.lock);
            p.finished.notify_all();
        }
    }
}

void worker_main() {
    Pool& p = pool();
    uint64_t seen = 0;
    for (;;) {
        Batch* batch;
        {
            std::unique_lock<std::mutex> guard(p.lock);
            p.wake.wait(guard, [&] { return p.batch && p.generation != seen; });
            seen = p.generation;
            batch = p.batch;
            ++p.active;
        }
        drain(p, batch);
        std::lock_guard<std::mutex> guard(p.lock);
        --p.active;
        p.finished.notify_all();
    }
}

// Starts workers up to processors − 1 (the caller is the last one); false if none could start.
bool ensure_workers(Pool& p, int wanted) {
    std::lock_guard<std::mutex> guard(p.lock);
    while (p.started < wanted) {
        try {
            std::thread(worker_main).detach();
        } catch (...) {
            return p.started > 0;
        }
        ++p.started;
    }
    return true;
}

}  // namespace

int render_worker_count() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.workers == 0) {
        int n = int(std::thread::hardware_concurrency());
        p.workers = std::clamp(n, 1, MAX_WORKERS);
    }
    return p.workers;
}

bool run_parallel(int32_t count, const std::function<void(int32_t)>& job) {
    if (count <= 0) return true;
    int workers = render_worker_count();
    if (count == 1 || workers == 1) {
        for (int32_t i = 0; i < count; ++i) job(i);
        return true;
    }
    Pool& p = pool();
    std::lock_guard<std::mutex> serial(p.batch_lock);
    if (!ensure_workers(p, workers - 1)) return false;
    Batch batch;
    batch.job = &job;
    batch.count = count;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.batch = &batch;
        ++p.generation;
        p.wake.notify_all();
    }
    drain(p, &batch);
    std::unique_lock<std::mutex> guard(p.lock);
    // The batch lives on this stack: wait until every worker that took it has let go, and
    // withdraw it under the same lock so no late waker can pick it up.
    p.finished.wait(guard, [&] { return batch.done.load() == batch.count && p.active == 0; });
    p.batch = nullptr;
    return true;
}

bool run_row_bands(int32_t y1, int32_t y2, int32_t width,
                   const std::function<void(int32_t, int32_t)>& job) {
    int32_t rows = y2 - y1;
    if (rows <= 0 || width <= 0) return true;
    int32_t band_rows = int32_t(std::max<int64_t>(1, (BAND_PIXELS + width - 1) / width));
    int32_t bands = (rows + band_rows - 1) / band_rows;
    if (bands < 2 || render_worker_count() == 1) {
        job(y1, y2);
        return true;
    }
    return run_parallel(bands, [&](int32_t band) {
        int32_t top = y1 + band * band_rows;
        job(top, std::min(y2, top + band_rows));
    });
}
