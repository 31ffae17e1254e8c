// Creating tasks and running them: the Task record behind task handles, task_create and the
// body each task thread runs. Messages between a task and its creator side are in
// task_messages.cpp.

#include "tasks/task.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loader/load_script.h"
#include "runtime/oriel.h"
#include "tasks/native_util.h"
#include "tasks/task_internal.h"

namespace {

// The "can't find %s in %s" message was always formatted into a buffer of this size.
constexpr size_t MESSAGE_BUFFER_SIZE = 128;

void destroy_task(Task* task) {
    destroy_heap(task->transfer);  // undelivered messages go with it
    std::free(task->script_name);
    std::free(task->function_name);
    delete task;
}

void* task_handle_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* task = static_cast<Task*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_task(task);
            return nullptr;
        case HANDLE_OP_COPY:
            task->refs.fetch_add(1);
            return task;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(uintptr_t(task == argument));
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(uintptr_t(uint32_t(reinterpret_cast<uintptr_t>(task))));
        case HANDLE_OP_TO_STRING: {
            char* text = static_cast<char*>(std::malloc(40));
            if (text) std::snprintf(text, 40, "task(%p)", pointer);
            return text;
        }
        default:
            return nullptr;
    }
}

// The script a function reference belongs to, without one trailing ".orl", and the
// function's name#arity; false when the value is not a function reference of this Heap.
bool function_names(Heap* heap, Value function, std::string* script, std::string* key) {
    const char* script_name = nullptr;
    const char* function_key = nullptr;
    int32_t params = 0;
    if (!get_function_info(heap, function, &script_name, &function_key, &params)) return false;
    *script = script_name;
    if (script->size() > 4 && script->ends_with(".orl")) script->resize(script->size() - 4);
    *key = function_key;
    return true;
}

char* copy_text(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The queues and the parameters in a new transfer heap; false when memory runs out.
bool make_transfer_heap(Task* task) {
    task->transfer = create_heap();
    if (!task->transfer) return false;
    task->inbound = create_array(task->transfer, 0);
    if (!task->inbound.value || ref_value(task->transfer, task->inbound)) return false;
    task->outbound = create_array(task->transfer, 0);
    return task->outbound.value && !ref_value(task->transfer, task->outbound);
}

// The task function's script, or nullptr after writing the load error to standard error.
Script* load_task_script(Heap* heap, Task* task) {
    Value error = NONE_VALUE;
    Script* script = task->callbacks.load(heap, task->script_name, &error,
                                          task->callbacks.load_data);
    if (!script) std::fprintf(stderr, "%s\n", load_error_text(heap, error));
    return script;
}

void dump_error_text(Heap* heap, const char* message) {
    dump_value(heap, create_error_string(heap, message), true);
}

// Copies the parameters out of the transfer heap into the task's Heap as an argument list;
// false after dumping the error.
bool take_arguments(Heap* heap, Task* task, std::vector<Value>* arguments) {
    Value params = NONE_VALUE;
    Value error = NONE_VALUE;
    std::lock_guard<std::mutex> guard(task->lock);
    int code = clone_in(heap, task->transfer, task->params, &params, task_loader(task),
                        task->callbacks.load_data, &error);
    if (code) {
        dump_value(heap, error, true);
        return false;
    }
    unref_value(task->transfer, task->params);
    task->params = NONE_VALUE;
    int32_t length = 0;
    code = is_array(heap, params) ? get_array_length(heap, params, &length) : INVALID_ARRAY_ACCESS;
    if (!code) {
        arguments->resize(size_t(length));
        code = get_array_range(heap, params, 0, length, arguments->data());
    }
    if (code) {
        error_from_code(heap, &error, code);
        dump_value(heap, error, true);
        return false;
    }
    return true;
}

// Runs the task function with the current-task key set; every failure is dumped.
void run_task_function(Heap* heap, Task* task, Script* script,
                       const std::vector<Value>& arguments) {
    Value function = get_function(heap, script, task->function_name);
    if (!function.value) {
        char message[MESSAGE_BUFFER_SIZE];
        std::snprintf(message, sizeof message, "can't find %s in %s", task->function_name,
                      task->script_name);
        dump_error_text(heap, message);
        return;
    }
    int key = task_library_ids().current_task_key;
    if (set_heap_data(heap, key, task, nullptr)) {
        dump_error_text(heap, "can't set current task");
        return;
    }
    Value error = NONE_VALUE;
    call_function(heap, function, int32_t(arguments.size()), &error, arguments.data());
    if (error.value || error.is_ref) dump_value(heap, error, true);
    (void)set_heap_data(heap, key, nullptr, nullptr);
}

void run_task(Task* task) {
    Heap* heap = task->callbacks.create_heap(task->callbacks.create_heap_data);
    if (heap) {
        Script* script = load_task_script(heap, task);
        std::vector<Value> arguments;
        if (script && take_arguments(heap, task, &arguments)) {
            run_task_function(heap, task, script, arguments);
        }
    }
    {
        std::lock_guard<std::mutex> guard(task->lock);
        if (task->params.value) unref_value(task->transfer, task->params);
        task->params = NONE_VALUE;
        unref_value(task->transfer, task->self_handle);
        collect_heap(task->transfer);  // frees the self handle: one reference less
    }
    release_task(task);
    destroy_heap(heap);
}

// Undoes a creation whose thread never ran: frees the self handle, then drops the thread's
// reference (the self handle's free must not be the one that destroys the transfer heap).
void abandon_task(Task* task) {
    if (task->self_handle.value) {
        unref_value(task->transfer, task->self_handle);
        task->self_handle = NONE_VALUE;
        collect_heap(task->transfer);
    }
    release_task(task);
}

// task_create with the names resolved; params is the parameter value of the creating Heap.
Value create_task(Heap* heap, Value* error, TaskLibraryCallbacks* callbacks,
                  const std::string& script, const std::string& function, Value params,
                  bool load_scripts) {
    auto* task = new (std::nothrow) Task;
    if (!task) return error_from_code(heap, error, OUT_OF_MEMORY);
    task->callbacks = *callbacks;
    task->load_scripts = load_scripts;
    if (!make_transfer_heap(task)) {
        destroy_task(task);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    int code = clone_between(task->transfer, heap, params, &task->params, nullptr, nullptr,
                             nullptr);
    if (!code) code = ref_value(task->transfer, task->params);
    if (code) {
        destroy_task(task);
        return error_from_code(heap, error, code);
    }
    clear_temp_roots(task->transfer);
    task->script_name = copy_text(script);
    task->function_name = copy_text(function);
    if (!task->script_name || !task->function_name) {
        destroy_task(task);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    task->refs.fetch_add(2);  // the handle here, the self handle and the thread
    int32_t type = task_library_ids().task_type;
    task->self_handle = create_value_handle(task->transfer, type, task, task_handle_callback);
    bool self_ok = task->self_handle.value && !ref_value(task->transfer, task->self_handle);
    // A failed handle creation has already released its reference.
    Value handle = create_value_handle(heap, type, task, task_handle_callback);
    if (!self_ok || !handle.value) {
        abandon_task(task);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    try {
        std::thread(run_task, task).detach();
    } catch (const std::system_error&) {
        std::free(task->script_name);
        std::free(task->function_name);
        task->script_name = task->function_name = nullptr;
        abandon_task(task);
        return native_fail(heap, error, "can't create thread");
    }
    return handle;
}

bool get_text(Heap* heap, Value value, std::string* text, Value* error) {
    char* utf8 = nullptr;
    int32_t length = 0;
    if (int code = get_string(heap, value, 0, -1, &utf8, &length)) {
        error_from_code(heap, error, code);
        return false;
    }
    text->assign(utf8, size_t(length));
    engine_free(utf8);
    return true;
}

// task_create#2: function reference, parameter array.
Value native_task_create_2(Heap* heap, Value* error, int32_t, Value* params, void* data) {
    std::string script, function;
    if (!function_names(heap, params[0], &script, &function)) {
        return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    }
    return create_task(heap, error, static_cast<TaskLibraryCallbacks*>(data), script, function,
                       params[1], false);
}

// task_create#3 and #4: script name, function name#arity, parameter array (, load flag).
Value native_task_create_named(Heap* heap, Value* error, int32_t count, Value* params,
                               void* data) {
    std::string script, function;
    if (!get_text(heap, params[0], &script, error) || !get_text(heap, params[1], &function, error))
        return NONE_VALUE;
    bool load_scripts = count == 4 && (params[3].value != 0 || params[3].is_ref != 0);
    return create_task(heap, error, static_cast<TaskLibraryCallbacks*>(data), script, function,
                       params[2], load_scripts);
}

}  // namespace

void release_task(Task* task) {
    if (task->refs.fetch_sub(1) == 1) destroy_task(task);
}

Task* task_of_handle(Heap* heap, Value handle) {
    return static_cast<Task*>(get_handle(heap, handle, task_library_ids().task_type, nullptr));
}

LoadScriptCallback task_loader(const Task* task) {
    return task->load_scripts ? task->callbacks.load : refuse_loading;
}

bool register_task_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    static const NativeEntry entries[] = {
        {"task_create#2", native_task_create_2},
        {"task_create#3", native_task_create_named},
        {"task_create#4", native_task_create_named},
    };
    return register_natives(heap, entries, callbacks) && register_task_message_natives(heap);
}
