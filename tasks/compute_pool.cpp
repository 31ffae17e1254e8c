// Compute pools: per Heap, made on first use, a set of worker threads each with a Heap of its
// own. A job's function and data are copied into an idle worker's Heap, the worker runs it,
// and its result is copied back when the job is finished in the pool's Heap, which then calls
// the job's finish function. A parallel loop gives each worker one chunk of an integer range;
// while it runs, the workers may read the pool's Heap through parent references, because its
// thread is blocked in the loop until every chunk has ended.
//
// Only the pool Heap's thread drives the pool. One lock guards the worker lists and states; a
// worker's Heap belongs to the worker thread while its job runs and to the pool's thread
// otherwise (the hand-over always passes through the lock).

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/oriel.h"
#include "tasks/compute.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

enum class WorkerState { IDLE, QUEUED, RUNNING, FINISHED };

struct ComputePool;

struct ComputeWorker {
    ComputePool* pool = nullptr;
    Heap* heap = nullptr;
    std::thread thread;
    std::condition_variable wake;  // a job was queued, or the pool stops
    WorkerState state = WorkerState::IDLE;

    // The job: function and data are values of the worker's Heap; finish function and data
    // values of the pool's Heap, externally referenced there until the job is finished.
    Value function = NONE_VALUE;
    Value data = NONE_VALUE;
    bool has_finish = false;
    Value finish = NONE_VALUE;
    Value finish_data = NONE_VALUE;
    bool chunk = false;  // a chunk of a parallel loop, called as function(data, from, to, index)
    int32_t from = 0, to = 0, index = 0;

    // The outcome, values of the worker's Heap. Nothing runs in that Heap between the end of
    // the job and the copy of the outcome, so nothing can collect them.
    Value result = NONE_VALUE;
    Value error = NONE_VALUE;

    // parent_ref_get's copies during a chunk: a hash of word -> copy in the worker's Heap.
    Value parent_cache = NONE_VALUE;
};

struct ComputePool {
    Heap* owner = nullptr;
    const TaskLibraryCallbacks* callbacks = nullptr;
    int32_t core_count = 1;
    std::vector<std::unique_ptr<ComputeWorker>> workers;

    std::mutex lock;
    std::condition_variable changed;     // a job finished
    std::vector<ComputeWorker*> idle;
    std::deque<ComputeWorker*> finished;  // in the order the jobs ended
    bool stopping = false;
    std::atomic<bool> parallel{false};   // a parallel loop runs: parent references read `owner`

    // Loops run directly in the owner's Heap (short ranges, a single worker): their nesting
    // depth, and parent_ref_get's copies while any runs.
    int32_t direct_depth = 0;
    Value direct_cache = NONE_VALUE;
};

bool has_error(Value error) { return error.value != 0 || error.is_ref != 0; }

int32_t processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int32_t(count) : 1;
}

ComputeWorker* worker_of(Heap* heap) {
    return static_cast<ComputeWorker*>(get_heap_data(heap, task_library_ids().parent_heap_key));
}

ComputePool* pool_of(Heap* heap) {
    return static_cast<ComputePool*>(get_heap_data(heap, task_library_ids().compute_pool_key));
}

// Drops a parent_ref_get cache held in `heap`.
void drop_cache(Heap* heap, Value* cache) {
    if (cache->value) unref_value(heap, *cache);
    *cache = NONE_VALUE;
}

// ---- Worker threads ----

void run_job(ComputeWorker* worker) {
    Heap* heap = worker->heap;
    Value error = NONE_VALUE;
    if (worker->chunk) {
        Value args[4] = {worker->data, int_value(worker->from), int_value(worker->to),
                         int_value(worker->index)};
        worker->result = call_function(heap, worker->function, 4, &error, args);
        drop_cache(heap, &worker->parent_cache);
    } else {
        worker->result = call_function(heap, worker->function, 1, &error, &worker->data);
    }
    worker->error = error;
    worker->function = worker->data = NONE_VALUE;
}

void worker_main(ComputeWorker* worker) {
    ComputePool* pool = worker->pool;
    std::unique_lock<std::mutex> guard(pool->lock);
    for (;;) {
        worker->wake.wait(guard,
                          [&] { return pool->stopping || worker->state == WorkerState::QUEUED; });
        if (pool->stopping) return;
        worker->state = WorkerState::RUNNING;
        guard.unlock();
        run_job(worker);
        guard.lock();
        worker->state = WorkerState::FINISHED;
        pool->finished.push_back(worker);
        pool->changed.notify_all();
    }
}

// ---- The pool ----

// Stops the workers (a running job ends first) and releases everything. The pool's own Heap
// is not touched: this runs while it is destroyed.
void destroy_pool(void* data) {
    auto* pool = static_cast<ComputePool*>(data);
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->stopping = true;
        for (auto& worker : pool->workers) worker->wake.notify_all();
    }
    for (auto& worker : pool->workers) {
        if (worker->thread.joinable()) worker->thread.join();
        if (worker->heap) destroy_heap(worker->heap);
    }
    delete pool;
}

// The workers with their Heaps and threads; false when any of them cannot be made.
bool start_workers(ComputePool* pool, int32_t count) {
    int key = task_library_ids().parent_heap_key;
    for (int32_t i = 0; i < count; i++) {
        auto* worker = new (std::nothrow) ComputeWorker;
        if (!worker) return false;
        pool->workers.emplace_back(worker);
        worker->pool = pool;
        worker->heap = pool->callbacks->create_heap(pool->callbacks->create_heap_data);
        if (!worker->heap || set_heap_data(worker->heap, key, worker, nullptr)) return false;
        try {
            worker->thread = std::thread(worker_main, worker);
        } catch (const std::system_error&) {
            return false;
        }
        pool->idle.push_back(worker);
    }
    return true;
}

// The Heap's pool, made on first use; nullptr after storing the error.
ComputePool* get_pool(Heap* heap, const TaskLibraryCallbacks* callbacks, Value* error) {
    if (ComputePool* pool = pool_of(heap)) return pool;
    int key = task_library_ids().compute_pool_key;
    auto* pool = new (std::nothrow) ComputePool;
    // A failed store releases the pool at once; once stored, dropping the entry releases it
    // with whatever start_workers made.
    if (!pool || set_heap_data(heap, key, pool, destroy_pool)) {
        native_fail(heap, error, "out of memory");
        return nullptr;
    }
    pool->owner = heap;
    pool->callbacks = callbacks;
    pool->core_count = processor_count();
    if (!start_workers(pool, pool->core_count > 1 ? pool->core_count + 1 : 1)) {
        (void)set_heap_data(heap, key, nullptr, nullptr);
        native_fail(heap, error, "out of memory");
        return nullptr;
    }
    return pool;
}

void make_idle(ComputePool* pool, ComputeWorker* worker) {
    std::lock_guard<std::mutex> guard(pool->lock);
    worker->state = WorkerState::IDLE;
    pool->idle.push_back(worker);
    pool->changed.notify_all();
}

void queue_job(ComputePool* pool, ComputeWorker* worker) {
    std::lock_guard<std::mutex> guard(pool->lock);
    worker->state = WorkerState::QUEUED;
    worker->wake.notify_all();
}

// Copies a value of the worker's Heap into the pool's Heap; false with *error set.
bool bring_back(ComputePool* pool, ComputeWorker* worker, Value value, Value* out, Value* error) {
    const TaskLibraryCallbacks* callbacks = pool->callbacks;
    return clone_in(pool->owner, worker->heap, value, out, callbacks->load, callbacks->load_data,
                    error) == OK;
}

// Copies the job's function and data into an idle worker's Heap; false with *error (of the
// pool's Heap) set.
bool load_job(ComputePool* pool, ComputeWorker* worker, Value function, Value data,
              Value* error) {
    const TaskLibraryCallbacks* callbacks = pool->callbacks;
    Value worker_error = NONE_VALUE;
    if (clone_in(worker->heap, pool->owner, function, &worker->function, callbacks->load,
                 callbacks->load_data, &worker_error) == OK &&
        clone_in(worker->heap, pool->owner, data, &worker->data, callbacks->load,
                 callbacks->load_data, &worker_error) == OK) {
        return true;
    }
    worker->function = worker->data = NONE_VALUE;
    Value copy = NONE_VALUE;
    if (bring_back(pool, worker, worker_error, &copy, error)) *error = copy;
    return false;
}

// Takes a finished job's outcome into the pool's Heap (the result only when `want_result`)
// and makes the worker idle again; false with *error set when the job or the copy failed.
bool take_outcome(ComputePool* pool, ComputeWorker* worker, bool want_result, Value* result,
                  Value* error) {
    bool failed = has_error(worker->error);
    bool ok = true;
    if (failed || want_result) {
        Value copy = NONE_VALUE;
        ok = bring_back(pool, worker, failed ? worker->error : worker->result, &copy, error);
        if (ok && failed) *error = copy;
        if (ok && !failed) *result = copy;
    }
    worker->result = worker->error = NONE_VALUE;
    make_idle(pool, worker);
    return ok && !failed;
}

// Finishes one ended job: its result comes over and its finish function runs here. False with
// *error set when the job, the copy or the finish function failed.
bool finish_job(ComputePool* pool, ComputeWorker* worker, Value* error) {
    Heap* heap = pool->owner;
    bool has_finish = worker->has_finish;
    Value finish = worker->finish;
    Value finish_data = worker->finish_data;
    worker->has_finish = false;
    worker->finish = worker->finish_data = NONE_VALUE;
    Value result = NONE_VALUE;
    bool ok = take_outcome(pool, worker, has_finish, &result, error);
    if (ok && has_finish) {
        Value args[2] = {finish_data, result};
        call_function(heap, finish, 2, error, args);
        ok = !has_error(*error);
    }
    if (has_finish) {
        unref_value(heap, finish);
        unref_value(heap, finish_data);
    }
    return ok;
}

// The ended job that was first to end, or nullptr. Call with the lock held.
ComputeWorker* take_finished(ComputePool* pool) {
    if (pool->finished.empty()) return nullptr;
    ComputeWorker* worker = pool->finished.front();
    pool->finished.pop_front();
    return worker;
}

// Finishes ended jobs until `ready` holds (checked under the lock), waiting for jobs to end
// meanwhile; false with *error set when finishing one failed.
template <typename Ready>
bool finish_until(ComputePool* pool, Value* error, Ready ready) {
    for (;;) {
        ComputeWorker* worker = nullptr;
        {
            std::unique_lock<std::mutex> guard(pool->lock);
            while (!ready() && !(worker = take_finished(pool))) pool->changed.wait(guard);
        }
        if (!worker) return true;
        if (!finish_job(pool, worker, error)) return false;
    }
}

// An idle worker taken off the idle list, finishing ended jobs while none is idle; nullptr
// with *error set when finishing one failed.
ComputeWorker* acquire_worker(ComputePool* pool, Value* error) {
    if (!finish_until(pool, error, [&] { return !pool->idle.empty(); })) return nullptr;
    std::lock_guard<std::mutex> guard(pool->lock);
    ComputeWorker* worker = pool->idle.back();
    pool->idle.pop_back();
    return worker;
}

bool all_idle(const ComputePool* pool) { return pool->idle.size() == pool->workers.size(); }

// ---- Natives ----

// compute_task_run#2: process function, process data; compute_task_run#4: also finish function
// and finish data.
Value native_compute_task_run(Heap* heap, Value* error, int32_t count, Value* params,
                              void* data) {
    // Copied first: finishing other jobs below runs script code, which may move the stack.
    Value function = params[0];
    Value process_data = params[1];
    bool has_finish = count == 4;
    Value finish = has_finish ? params[2] : NONE_VALUE;
    Value finish_data = has_finish ? params[3] : NONE_VALUE;
    if (function == NONE_VALUE) return native_fail(heap, error, "must provide process function");
    ComputePool* pool = get_pool(heap, static_cast<TaskLibraryCallbacks*>(data), error);
    if (!pool) return NONE_VALUE;
    ComputeWorker* worker = acquire_worker(pool, error);
    if (!worker) return NONE_VALUE;
    if (!load_job(pool, worker, function, process_data, error)) {
        make_idle(pool, worker);
        return NONE_VALUE;
    }
    if (has_finish) {
        bool kept = ref_value(heap, finish) == OK;
        if (kept && ref_value(heap, finish_data)) {
            unref_value(heap, finish);
            kept = false;
        }
        if (!kept) {
            worker->function = worker->data = NONE_VALUE;
            make_idle(pool, worker);
            return native_fail(heap, error, "out of memory");
        }
        worker->has_finish = true;
        worker->finish = finish;
        worker->finish_data = finish_data;
    }
    worker->chunk = false;
    queue_job(pool, worker);
    return NONE_VALUE;
}

// compute_task_check_finished#0
Value native_compute_task_check_finished(Heap* heap, Value* error, int32_t, Value*, void*) {
    ComputePool* pool = pool_of(heap);
    if (pool) finish_until(pool, error, [&] { return pool->finished.empty(); });
    return NONE_VALUE;
}

// compute_task_finish_all#0
Value native_compute_task_finish_all(Heap* heap, Value* error, int32_t, Value*, void*) {
    ComputePool* pool = pool_of(heap);
    if (pool) finish_until(pool, error, [&] { return pool->finished.empty() && all_idle(pool); });
    return NONE_VALUE;
}

// compute_task_get_core_count#0
Value native_compute_task_get_core_count(Heap* heap, Value*, int32_t, Value*, void*) {
    ComputePool* pool = pool_of(heap);
    return int_value(pool ? pool->core_count : processor_count());
}

// Calls function(data, start, end, 0) in the loop's own Heap.
Value run_directly(Heap* heap, ComputePool* pool, Value* error, Value function, Value data,
                   int32_t start, int32_t end) {
    Value args[4] = {data, int_value(start), int_value(end), int_value(0)};
    pool->direct_depth++;
    call_function(heap, function, 4, error, args);
    if (--pool->direct_depth == 0) drop_cache(heap, &pool->direct_cache);
    return NONE_VALUE;
}

struct Chunking {
    int32_t count;
    int64_t length;
};

// Splits a range of g iterations, with at least m per chunk, over n workers.
Chunking split_range(int64_t g, int64_t m, int64_t n) {
    if (g < m * n) {
        int64_t count = g / m;
        int64_t length = (g + count - 1) / count;
        return {int32_t(count), std::max(length, g / count)};
    }
    return {int32_t(n), std::max(m, g / n)};
}

// Runs the chunks on the (all idle) workers and waits for every one that started; the first
// error in chunk order, or of a failed start, lands in *error.
void run_chunks(ComputePool* pool, Value* error, Value function, Value data,
                int32_t start, int32_t end, Chunking chunking) {
    std::vector<ComputeWorker*> started;
    Value start_error = NONE_VALUE;
    pool->parallel.store(true);
    for (int32_t i = 0; i < chunking.count; i++) {
        int64_t from = start + i * chunking.length;
        if (from >= end) break;
        int64_t to = i == chunking.count - 1 ? end : std::min<int64_t>(from + chunking.length, end);
        ComputeWorker* worker;
        {
            std::lock_guard<std::mutex> guard(pool->lock);
            worker = pool->idle.back();
            pool->idle.pop_back();
        }
        if (!load_job(pool, worker, function, data, &start_error)) {
            make_idle(pool, worker);
            break;
        }
        worker->chunk = true;
        worker->from = int32_t(from);
        worker->to = int32_t(to);
        worker->index = i;
        started.push_back(worker);
        queue_job(pool, worker);
    }
    {
        std::unique_lock<std::mutex> guard(pool->lock);
        pool->changed.wait(guard, [&] {
            return std::all_of(started.begin(), started.end(), [](ComputeWorker* worker) {
                return worker->state == WorkerState::FINISHED;
            });
        });
        for (ComputeWorker* worker : started) {
            pool->finished.erase(std::find(pool->finished.begin(), pool->finished.end(), worker));
        }
        pool->parallel.store(false);
    }
    // Only now may this Heap change again: copying errors over allocates in it.
    for (ComputeWorker* worker : started) {
        Value chunk_error = NONE_VALUE;
        if (!take_outcome(pool, worker, false, nullptr, &chunk_error) && !has_error(*error)) {
            *error = chunk_error;
        }
        worker->chunk = false;
    }
    if (has_error(start_error) && !has_error(*error)) *error = start_error;
}

// compute_task_run_parallel#4: start, end, function, data; #5: start, end, minimum
// iterations per chunk, function, data.
Value native_compute_task_run_parallel(Heap* heap, Value* error, int32_t count, Value* params,
                                       void* data) {
    int32_t start = params[0].value;
    int32_t end = params[1].value;
    int64_t minimum = count == 5 ? std::max(params[2].value, 1) : 1;
    Value function = params[count - 2];
    Value loop_data = params[count - 1];
    int64_t range = int64_t(end) - start;
    if (range <= 0) return NONE_VALUE;
    ComputePool* pool = get_pool(heap, static_cast<TaskLibraryCallbacks*>(data), error);
    if (!pool) return NONE_VALUE;
    int64_t workers = int64_t(pool->workers.size());
    if (range < 2 * minimum || workers == 1) {
        return run_directly(heap, pool, error, function, loop_data, start, end);
    }
    if (!finish_until(pool, error, [&] { return pool->finished.empty() && all_idle(pool); })) {
        return NONE_VALUE;
    }
    run_chunks(pool, error, function, loop_data, start, end,
               split_range(range, minimum, workers));
    return NONE_VALUE;
}

}  // namespace

ParentAccess parent_access(Heap* heap) {
    ComputeWorker* worker = worker_of(heap);
    if (worker && worker->chunk && worker->pool->parallel.load()) {
        return {worker->pool->owner, &worker->parent_cache};
    }
    ComputePool* pool = pool_of(heap);
    if (pool && pool->direct_depth > 0) return {heap, &pool->direct_cache};
    return {heap, nullptr};
}

bool register_compute_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    static const NativeEntry entries[] = {
        {"compute_task_run#2", native_compute_task_run},
        {"compute_task_run#4", native_compute_task_run},
        {"compute_task_check_finished#0", native_compute_task_check_finished},
        {"compute_task_finish_all#0", native_compute_task_finish_all},
        {"compute_task_get_core_count#0", native_compute_task_get_core_count},
        {"compute_task_run_parallel#4", native_compute_task_run_parallel},
        {"compute_task_run_parallel#5", native_compute_task_run_parallel},
    };
    return register_natives(heap, entries, callbacks) && register_parent_ref_natives(heap);
}
