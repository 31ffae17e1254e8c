// Messages between a task and its creator side: two bounded queues in the task's transfer
// heap. Every message is copied into the transfer heap on sending and out of it on receiving,
// under the task's lock; the transfer heap is collected after every receive.

#include <chrono>
#include <thread>

#include "runtime/oriel.h"
#include "tasks/native_util.h"
#include "tasks/sync.h"
#include "tasks/task.h"
#include "tasks/task_internal.h"

namespace {

// The task whose function runs on this Heap's thread, or nullptr.
Task* current_task(Heap* heap) {
    return static_cast<Task*>(get_heap_data(heap, task_library_ids().current_task_key));
}

Value send_message(Heap* heap, Value* error, Task* task, Value queue, Value message) {
    std::unique_lock<std::mutex> guard(task->lock);
    for (;;) {
        int32_t length = 0;
        int code = get_array_length(task->transfer, queue, &length);
        if (!code && length >= task->queue_limit) {
            task->changed.wait(guard);
            continue;
        }
        Value copy = NONE_VALUE;
        if (!code) code = clone_between(task->transfer, heap, message, &copy, nullptr, nullptr,
                                        nullptr);
        if (!code) code = append_array_elem(task->transfer, queue, copy);
        clear_temp_roots(task->transfer);  // the queue holds the copy now
        if (code) return error_from_code(heap, error, code);
        task->changed.notify_all();
        return NONE_VALUE;
    }
}

// Waits until the queue holds a message; false when the timeout passed first.
bool wait_for_message(Task* task, Value queue, int32_t timeout,
                      std::unique_lock<std::mutex>& guard) {
    Deadline deadline(timeout);
    for (;;) {
        int32_t length = 0;
        if (get_array_length(task->transfer, queue, &length) || length >= 1) return true;
        if (deadline.unlimited()) {
            task->changed.wait(guard);
            continue;
        }
        int64_t remaining = deadline.remaining();
        if (remaining < 1) return false;
        if (task->changed.wait_for(guard, std::chrono::milliseconds(remaining)) ==
            std::cv_status::timeout) {
            return false;
        }
    }
}

// Takes element 0 of the queue; 0 or an ErrorCode.
int take_first(Heap* transfer, Value queue, Value* message) {
    int32_t length = 0;
    int code = get_array_length(transfer, queue, &length);
    if (!code) code = get_array_elem(transfer, queue, 0, message);
    if (!code) code = copy_array(transfer, queue, 0, queue, 1, length - 1);
    if (!code) code = set_array_length(transfer, queue, length - 1);
    return code;
}

Value receive_message(Heap* heap, Value* error, Task* task, Value queue, int32_t timeout) {
    std::unique_lock<std::mutex> guard(task->lock);
    if (!wait_for_message(task, queue, timeout, guard)) return NONE_VALUE;
    Value message = NONE_VALUE;
    int code = take_first(task->transfer, queue, &message);
    Value copy = NONE_VALUE;
    // The taken message is unreachable in the transfer heap now, but copying out of it
    // allocates only in the receiving Heap, so nothing collects it before it is copied.
    if (!code) code = clone_in(heap, task->transfer, message, &copy, task_loader(task),
                               task->callbacks.load_data, error);
    else error_from_code(heap, error, code);
    collect_heap(task->transfer);
    task->changed.notify_all();
    return code ? NONE_VALUE : copy;
}

Value fail_outside_task(Heap* heap, Value* error) {
    return native_fail(heap, error, "not in task thread");
}

Value fail_invalid_task(Heap* heap, Value* error) {
    return native_fail(heap, error, "invalid task");
}

// task_get#0
Value native_task_get(Heap* heap, Value* error, int32_t, Value*, void*) {
    Task* task = current_task(heap);
    if (!task) return fail_outside_task(heap, error);
    std::lock_guard<std::mutex> guard(task->lock);
    Value handle = NONE_VALUE;
    int code = clone_between(heap, task->transfer, task->self_handle, &handle, nullptr, nullptr,
                             nullptr);
    return code ? error_from_code(heap, error, code) : handle;
}

// task_send#1: message, to the creator side.
Value native_task_send_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Task* task = current_task(heap);
    if (!task) return fail_outside_task(heap, error);
    return send_message(heap, error, task, task->outbound, params[0]);
}

// task_send#2: task handle, message, to the task.
Value native_task_send_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Task* task = task_of_handle(heap, params[0]);
    if (!task) return fail_invalid_task(heap, error);
    return send_message(heap, error, task, task->inbound, params[1]);
}

// task_receive#0 and task_receive_wait#1 (timeout): from the creator side.
Value native_task_receive_inside(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    Task* task = current_task(heap);
    if (!task) return fail_outside_task(heap, error);
    return receive_message(heap, error, task, task->inbound, count == 1 ? params[0].value : -1);
}

// task_receive#1 and task_receive_wait#2 (handle, timeout): from the task.
Value native_task_receive_outside(Heap* heap, Value* error, int32_t count, Value* params,
                                  void*) {
    Task* task = task_of_handle(heap, params[0]);
    if (!task) return fail_invalid_task(heap, error);
    return receive_message(heap, error, task, task->outbound, count == 2 ? params[1].value : -1);
}

// task_sleep#1: milliseconds.
Value native_task_sleep(Heap*, Value*, int32_t, Value* params, void*) {
    if (params[0].value > 0) std::this_thread::sleep_for(std::chrono::milliseconds(params[0].value));
    return NONE_VALUE;
}

}  // namespace

bool register_task_message_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"task_get#0", native_task_get},
        {"task_send#1", native_task_send_1},
        {"task_send#2", native_task_send_2},
        {"task_receive#0", native_task_receive_inside},
        {"task_receive#1", native_task_receive_outside},
        {"task_receive_wait#1", native_task_receive_inside},
        {"task_receive_wait#2", native_task_receive_outside},
        {"task_sleep#1", native_task_sleep},
    };
    return register_natives(heap, entries, nullptr);
}
