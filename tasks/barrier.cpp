// Barriers: a fixed number of threads meet, and none goes on until all have arrived. The
// record is shared by every Heap holding a handle to it (copying a handle adds a reference).
// Arrivals are counted per generation; the last arrival opens the barrier by advancing the
// generation, so a fast thread that comes round again waits for the next generation instead
// of slipping through the one still being released.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "runtime/oriel.h"
#include "tasks/compute.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

struct Barrier {
    std::atomic<int32_t> refs{1};
    std::mutex lock;
    std::condition_variable opened;
    int32_t num_tasks = 0;
    int32_t waiting = 0;
    uint32_t generation = 0;
    // The marker of the generation's first arrival, a value of that arrival's Heap; valid
    // while it waits, which it does until the generation ends.
    Heap* marker_heap = nullptr;
    Value marker = NONE_VALUE;
};

void release_barrier(Barrier* barrier) {
    if (barrier->refs.fetch_sub(1) == 1) delete barrier;
}

void* barrier_handle_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* barrier = static_cast<Barrier*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_barrier(barrier);
            return nullptr;
        case HANDLE_OP_COPY:
            barrier->refs.fetch_add(1);
            return barrier;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(uintptr_t(barrier == argument));
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(uintptr_t(uint32_t(reinterpret_cast<uintptr_t>(barrier))));
        case HANDLE_OP_TO_STRING: {
            char* text = static_cast<char*>(std::malloc(64));
            if (text) std::snprintf(text, 64, "barrier(%p,num_tasks=%d)", pointer, barrier->num_tasks);
            return text;
        }
        default:
            return nullptr;
    }
}

// barrier_create#1: number of tasks.
Value native_barrier_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (params[0].is_ref || params[0].value < 1) {
        return native_fail(heap, error, "number of tasks must be positive");
    }
    auto* barrier = new (std::nothrow) Barrier;
    if (!barrier) return native_fail(heap, error, "out of memory");
    barrier->num_tasks = params[0].value;
    Value handle = create_value_handle(heap, task_library_ids().barrier_type, barrier,
                                       barrier_handle_callback);
    return handle.value ? handle : native_fail(heap, error, "out of memory");
}

// barrier_wait#1: barrier; barrier_wait#2: barrier, marker value.
Value native_barrier_wait(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    auto* barrier = static_cast<Barrier*>(
        get_handle(heap, params[0], task_library_ids().barrier_type, nullptr));
    if (!barrier) return native_fail(heap, error, "invalid barrier handle");
    bool with_marker = count == 2;
    Value marker = with_marker ? params[1] : NONE_VALUE;

    std::unique_lock<std::mutex> guard(barrier->lock);
    if (barrier->waiting < 0 || barrier->waiting >= barrier->num_tasks) {
        return native_fail(heap, error, "memory corruption");
    }
    if (with_marker) {
        if (barrier->waiting == 0) {
            barrier->marker_heap = heap;
            barrier->marker = marker;
        } else if (!barrier->marker_heap ||
                   !compare_values_between(barrier->marker_heap, barrier->marker, heap, marker)) {
            return native_fail(heap, error, "marker mismatch");
        }
    }
    if (++barrier->waiting == barrier->num_tasks) {
        barrier->waiting = 0;
        barrier->generation++;
        barrier->marker_heap = nullptr;
        barrier->marker = NONE_VALUE;
        barrier->opened.notify_all();
        return NONE_VALUE;
    }
    uint32_t generation = barrier->generation;
    barrier->opened.wait(guard, [&] { return barrier->generation != generation; });
    return NONE_VALUE;
}

}  // namespace

bool register_barrier_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"barrier_create#1", native_barrier_create},
        {"barrier_wait#1", native_barrier_wait},
        {"barrier_wait#2", native_barrier_wait},
    };
    return register_natives(heap, entries, nullptr);
}
