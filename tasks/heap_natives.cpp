// Heap handles and their lifecycle, limits, script loading, calls and inner natives. The
// natives over inner values live in heap_value_natives.cpp; both halves go through
// heap_native (heap_record.h), which keeps an inner Heap alive while an operation on it may
// call back into the outer Heap.

#include "tasks/heap_natives.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "loader/load_script.h"
#include "loader/script_natives.h"
#include "runtime/oriel.h"
#include "tasks/heap_record.h"
#include "tasks/native_util.h"

namespace {

// The longest text is a live heap handle's: where a pointer prints as 18 characters and the size
// takes up to 20, "heap(" + 18 + ",size=" + 20 + ")" makes 50 characters plus the terminator.
// Recount this when a format below grows, because snprintf cuts off text that does not fit.
constexpr size_t HANDLE_TEXT_SIZE = 64;

// An error can be any value, so both halves are tested: the integer 5 counts as an error, and so
// does a reference. Only the integer 0, which is how error variables start out here, means that
// there was none.
bool has_error(Value error) { return error.value != 0 || error.is_ref != 0; }

// Shifting by 3 drops the low bits, which are the same for objects aligned to 8 bytes: 0x1000 and
// 0x1008 hash to 0x200 and 0x201. The cast to 32 bits can make distinct pointers collide, but
// equal pointers hash alike, which matches the comparison by identity in the callbacks.
void* pointer_hash(void* pointer) {
    return reinterpret_cast<void*>(uintptr_t(uint32_t(reinterpret_cast<uintptr_t>(pointer) >> 3)));
}

// Takes the inner Heap out of the record (under the lock, so that no stop request reaches it
// afterwards) and destroys it with the natives bound to the outer Heap.
void destroy_inner_heap(HeapRecord* record) {
    Heap* inner;
    {
        // The lock covers only the swap to null. A stop request takes the same lock and tests the
        // pointer, so it either reaches a Heap that still exists or finds null. It never has to
        // wait for the destruction itself.
        std::lock_guard<std::mutex> guard(record->lock);
        inner = record->heap;
        record->heap = nullptr;
    }
    // Set here as well, because the outer collector can free the handle without heap_destroy#1
    // ever having been called.
    record->destroyed = true;
    if (inner) destroy_heap(inner);  // frees the handle objects: their destroy calls queue up
    // The inner Heap holds these bindings as the data of its registered natives, so they are
    // deleted only after that Heap is gone. When inner was already null the list is normally empty
    // and the loop does nothing.
    for (NativeBinding* binding : record->natives) delete binding;
    record->natives.clear();
}

// Calls the destroy methods that became due, each with (object, heap handle).
void call_pending_destroys(HeapRecord* record) {
    // The conditions are read again on each round: a destroy method runs script code, which can
    // queue further objects or bring about the end of the outer Heap.
    while (!record->pending_destroy.empty() && !record->outer_gone) {
        Value object = record->pending_destroy.front();
        // The entry leaves the queue before its method runs, so a nested call of this function
        // cannot run the same destroy method a second time.
        record->pending_destroy.erase(record->pending_destroy.begin());
        Value method = NONE_VALUE;
        Value error = NONE_VALUE;
        int code = get_array_elem(record->outer, object, HANDLE_METHOD_DESTROY, &method);
        if (code) {
            error_from_code(record->outer, &error, code);
        } else {
            Value args[2] = {object, record->handle};
            call_function(record->outer, method, 2, &error, args);
        }
        // Nobody is waiting for the result of a destroy method, so its error is dumped instead of
        // returned, and the loop goes on with the next object.
        if (has_error(error)) dump_value(record->outer, error, true);
    }
}

// The heap handle: owns the inner Heap; cannot be copied to another Heap.
void* heap_handle_callback(Heap* heap, int operation, void* pointer, void* argument) {
    auto* record = static_cast<HeapRecord*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            // The outer Heap is collecting or being destroyed: no script may run in it now.
            record->outer_gone = true;
            record->pending_destroy.clear();
            destroy_inner_heap(record);
            release_heap_record(record);
            return nullptr;
        case HANDLE_OP_COMPARE:
            // Identity is the only equality: two handles are equal when they carry the same
            // record, whatever their Heaps contain.
            return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_HASH:
            return pointer_hash(pointer);
        case HANDLE_OP_TO_STRING: {
            char* text = static_cast<char*>(std::malloc(HANDLE_TEXT_SIZE));
            if (!text) return nullptr;
            // The flag is tested before the size is read because record->heap is null once the
            // destruction has taken place. The flag can also be set earlier, while an operation
            // still holds the Heap, and the text then already says destroyed.
            if (record->destroyed) {
                std::snprintf(text, HANDLE_TEXT_SIZE, "heap(%p,<destroyed>)", pointer);
            } else {
                std::snprintf(text, HANDLE_TEXT_SIZE, "heap(%p,size=%" PRId64 ")", pointer,
                              get_heap_size(record->heap));
            }
            return text;
        }
        // Objects of the outer Heap that the record refers to are not elements of any script
        // array, so the collector has to be told about them through this operation.
        case HANDLE_OP_MARK_REFS:
            mark_record_objects(heap, record);
            return nullptr;
        default:  // HANDLE_OP_COPY and the rest: a heap handle stays in its Heap
            return nullptr;
    }
}

// The async heap handle: the record itself, one reference per handle.
void* async_heap_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* record = static_cast<HeapRecord*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_heap_record(record);
            return nullptr;
        // A copy is the same pointer with one more reference, so async handles in several Heaps
        // share one record. Each is balanced by one HANDLE_OP_FREE. The record can therefore
        // outlive its inner Heap, in which case its heap field is null.
        case HANDLE_OP_COPY:
            record->refs.fetch_add(1);
            return record;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_HASH:
            return pointer_hash(pointer);
        case HANDLE_OP_TO_STRING: {
            char* text = static_cast<char*>(std::malloc(HANDLE_TEXT_SIZE));
            if (text) std::snprintf(text, HANDLE_TEXT_SIZE, "async_heap(%p)", pointer);
            return text;
        }
        default:
            return nullptr;
    }
}

// A heap handle for a new inner Heap (nullptr: out of memory).
Value make_heap_handle(Heap* heap, Value* error, Heap* inner, const TaskLibraryCallbacks* full) {
    // From here on this function owns inner: each failure path below must destroy it, either
    // directly or through the record that has taken it over.
    if (!inner) return error_from_code(heap, error, OUT_OF_MEMORY);
    auto* record = new (std::nothrow) HeapRecord;
    if (!record) {
        destroy_heap(inner);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    record->heap = inner;
    record->outer = heap;
    // The callbacks are copied into the record, and the full flag tells outer_script_loader that
    // it may fall back on them when an outer load function does not deliver a script.
    if (full) {
        record->full = true;
        record->callbacks = *full;
    }
    // A failed creation frees the record (and its Heap) through the callback.
    Value handle = create_value_handle(heap, task_library_ids().heap_type, record,
                                       heap_handle_callback);
    if (!handle.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    // Kept so that load functions, destroy methods and bound natives can be given the handle as an
    // argument. It can be set only now, since the handle does not exist before the record does.
    record->handle = handle;
    return handle;
}

TaskLibraryCallbacks* callbacks_of(void* data) { return static_cast<TaskLibraryCallbacks*>(data); }

// The UTF-8 text of an outer string (or array of code points).
bool outer_text(Heap* heap, Value value, std::string* text, Value* error) {
    // Offset 0 with length -1 asks for the whole string. The buffer comes from the engine and goes
    // back through engine_free. The text is assigned by length, so a zero byte inside it does not
    // shorten the std::string.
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

// The text of an inner string, or empty for anything else.
std::string inner_text(Heap* inner, Value value) {
    std::string text;
    // Other values give an empty text and no error, so a caller that must tell the two apart has
    // to test is_string itself, as fail_with_load_error and fail_clone do.
    if (!is_string(inner, value)) return text;
    char* utf8 = nullptr;
    int32_t length = 0;
    if (get_string(inner, value, 0, -1, &utf8, &length) == OK) {
        text.assign(utf8, size_t(length));
        engine_free(utf8);
    }
    return text;
}

// Copies an error of the inner Heap out as the native's error; "unknown error" when the copy
// fails.
Value fail_with_inner_error(Heap* outer, Value* error, Heap* inner, Value inner_error) {
    Value copy = NONE_VALUE;
    // The error lives in the inner Heap and means nothing as a reference in the outer one, hence
    // the clone. No load callback is passed, so making an error report does not start loading
    // scripts.
    if (clone_between(outer, inner, inner_error, &copy, nullptr, nullptr, nullptr)) {
        return native_fail(outer, error, "unknown error");
    }
    *error = copy;
    return NONE_VALUE;
}

// A load error of the inner Heap as the native's error: a message with a line break carries
// a location and trace, so the whole error value is copied out; otherwise a new error with
// the message text.
Value fail_with_load_error(Heap* outer, Value* error, Heap* inner, Value inner_error) {
    Value message = inner_error;
    // An error is either a plain string or an array with its message in element 0. If that element
    // cannot be read, message becomes none and the text comes from load_error_text instead.
    if (!is_string(inner, message) && is_array(inner, message)) {
        if (get_array_elem(inner, inner_error, 0, &message)) message = NONE_VALUE;
    }
    std::string text = is_string(inner, message) ? inner_text(inner, message)
                                                 : std::string(load_error_text(inner, inner_error));
    // For example, the message "unknown symbol" becomes a new outer error with that text, while
    // "unknown symbol\nimported from main" makes the whole inner error value be cloned.
    if (text.find('\n') != std::string::npos) {
        return fail_with_inner_error(outer, error, inner, inner_error);
    }
    return native_fail(outer, error, text.c_str());
}

// ---- Lifecycle and limits ----

// heap_create#0
Value native_heap_create(Heap* heap, Value* error, int32_t, Value*, void*) {
    // A null result is passed on as it is; make_heap_handle turns it into the out of memory error.
    return make_heap_handle(heap, error, create_script_heap(), nullptr);
}

// heap_create_full#0
Value native_heap_create_full(Heap* heap, Value* error, int32_t, Value*, void* data) {
    TaskLibraryCallbacks* callbacks = callbacks_of(data);
    return make_heap_handle(heap, error, callbacks->create_heap(callbacks->create_heap_data),
                            callbacks);
}

// heap_destroy#1: at once, or when the operation in progress on the Heap ends.
Value native_heap_destroy(Heap* heap, Value* error, int32_t, Value* params, void*) {
    HeapRecord* record = heap_record_argument(heap, params[0], error);
    if (!record) return NONE_VALUE;
    // The flag goes first because finish_heap_operation destroys only a flagged Heap. If the Heap
    // is busy that call returns at once, the flag stays, and new operations are refused by
    // heap_record_argument until the running one finishes and destroys it.
    record->destroyed = true;
    finish_heap_operation(record, NONE_VALUE, NONE_VALUE);
    return NONE_VALUE;
}

Value body_collect(HeapCall& call) {
    collect_heap(call.inner);
    return NONE_VALUE;
}

Value body_get_size(HeapCall& call) {
    int64_t bytes = get_heap_size(call.inner);
    // Positive sizes round up, so 1 and 1024 bytes give 1 and 1025 bytes give 2. Negative sizes
    // are cut towards zero: -1500 gives -1. The clamps below keep the cast to 32 bits from
    // wrapping.
    int64_t kilobytes = bytes > 0 ? (bytes + 1023) / 1024 : bytes / 1024;
    if (kilobytes > INT32_MAX) kilobytes = INT32_MAX;
    if (kilobytes < INT32_MIN) kilobytes = INT32_MIN;
    return int_value(int32_t(kilobytes));
}

Value body_adjust_size(HeapCall& call) {
    adjust_heap_size(call.inner, call.params[1].value);
    return NONE_VALUE;
}

Value body_set_max_stack_size(HeapCall& call) {
    set_max_stack_size(call.inner, call.params[1].value);
    return NONE_VALUE;
}

Value body_get_max_stack_size(HeapCall& call) {
    return int_value(get_max_stack_size(call.inner));
}

Value body_get_stack_size(HeapCall& call) { return int_value(get_stack_size(call.inner)); }

Value body_ref(HeapCall& call) {
    Value v;
    // The pair is checked against the inner Heap first, so a stale or made-up reference comes back
    // as an error and never reaches ref_value. The other natives that take a value pair follow the
    // same order.
    int code = read_pair(call.outer, call.inner, call.params[1], &v);
    if (!code) code = ref_value(call.inner, v);
    return code ? error_from_code(call.outer, call.error, code) : NONE_VALUE;
}

Value body_unref(HeapCall& call) {
    Value v;
    int code = read_pair(call.outer, call.inner, call.params[1], &v);
    if (code) return error_from_code(call.outer, call.error, code);
    unref_value(call.inner, v);
    return NONE_VALUE;
}

Value body_set_protected(HeapCall& call) {
    Value v;
    int code = read_pair(call.outer, call.inner, call.params[1], &v);
    // Any nonzero number or any reference switches protection on; only the integer 0 switches it
    // off.
    if (!code) code = set_protected(call.inner, v, call.params[2].value != 0 || call.params[2].is_ref);
    return code ? error_from_code(call.outer, call.error, code) : NONE_VALUE;
}

Value body_is_protected(HeapCall& call) {
    Value v;
    int code = read_pair(call.outer, call.inner, call.params[1], &v);
    if (code) return error_from_code(call.outer, call.error, code);
    return int_value(is_protected(call.inner, v) ? 1 : 0);
}

Value body_set_time_limit(HeapCall& call) {
    set_time_limit(call.inner, call.params[1].value);
    return NONE_VALUE;
}

Value body_get_remaining_time(HeapCall& call) {
    return int_value(get_remaining_time(call.inner));
}

Value body_get_async(HeapCall& call) {
    // The reference is taken before the handle exists, since async_heap_callback drops one on
    // every free, including the one after a failed creation. Adding it afterwards would let that
    // failure drop a reference held by someone else.
    call.record->refs.fetch_add(1);
    // A failed creation drops that reference again through the callback.
    Value handle = create_value_handle(call.outer, task_library_ids().async_heap_type,
                                       call.record, async_heap_callback);
    return handle.value ? handle : error_from_code(call.outer, call.error, OUT_OF_MEMORY);
}

// async_heap_stop_execution#1: from any thread.
Value native_async_heap_stop_execution(Heap* heap, Value* error, int32_t, Value* params, void*) {
    auto* record = static_cast<HeapRecord*>(
        get_handle(heap, params[0], task_library_ids().async_heap_type, nullptr));
    if (!record) return native_fail(heap, error, "invalid async heap");
    // The lock is held across stop_execution as well as the test, so destroy_inner_heap cannot
    // take the Heap away between the two. A Heap that is already gone is no error; there is simply
    // nothing to stop.
    std::lock_guard<std::mutex> guard(record->lock);
    if (record->heap) stop_execution(record->heap);
    return NONE_VALUE;
}

Value body_mark_ref(HeapCall& call) {
    Value v;
    int code = read_pair(call.outer, call.inner, call.params[1], &v);
    if (code) return error_from_code(call.outer, call.error, code);
    mark_ref(call.inner, v);
    return NONE_VALUE;
}

// ---- Loading ----

// The import loader of an inner Heap that asks an outer load function for each script.
struct OuterLoader {
    // The record whose inner Heap receives the scripts. It supplies the outer Heap to call into,
    // the handle to pass and the fallback callbacks. The struct sits on the stack of the native
    // that starts the load and is valid only until that returns.
    HeapRecord* record;
    Value function;  // outer; called with (data, heap handle, name)
    Value data;
};

// Clones an outer error into the inner Heap for a loader's error output.
void inner_error_from(Heap* inner, Heap* outer, Value outer_error, Value* error) {
    // Callers may pass no error output; then nothing is cloned and the failure shows only as a
    // null script.
    if (!error) return;
    Value copy = NONE_VALUE;
    if (clone_between(inner, outer, outer_error, &copy, nullptr, nullptr, nullptr)) {
        copy = create_string(inner, "unknown error", -1);
    }
    *error = copy;
}

Script* outer_script_loader(Heap* inner, const char* name, Value* error, void* data) {
    auto* loader = static_cast<OuterLoader*>(data);
    HeapRecord* record = loader->record;
    // Imports name a script without its extension while loaded scripts are looked up with it: an
    // import of "util" is searched as "util.orl". If it is already there, the outer function is
    // not called.
    std::string file_name = std::string(name) + ".orl";
    if (Script* script = find_script(inner, file_name.c_str())) return script;
    Heap* outer = record->outer;
    // Without an outer Heap there is no function left to call. The error is built in the inner
    // Heap, because that is where the loader's caller reads it.
    if (record->outer_gone) {
        if (error) *error = create_string(inner, "unknown error", -1);
        return nullptr;
    }
    Value outer_error = NONE_VALUE;
    Value name_value = create_string(outer, name, -1);
    if (!name_value.value) {
        if (error) *error = create_string(inner, "out of memory", -1);
        return nullptr;
    }
    Value args[3] = {loader->data, record->handle, name_value};
    // The return value is ignored. The function is expected to load the script into the Heap
    // through the handle it receives, and the second find_script below decides whether it did.
    call_function(outer, loader->function, 3, &outer_error, args);
    if (has_error(outer_error)) {
        // In a full Heap a failing load function is not the last word: the library's own loader
        // gets a try. It is given no error output, so if it fails too, the outer function's error
        // is the one reported.
        if (record->full) {
            Script* script = record->callbacks.load(inner, name, nullptr,
                                                    record->callbacks.load_data);
            if (script) return script;
        }
        inner_error_from(inner, outer, outer_error, error);
        return nullptr;
    }
    if (Script* script = find_script(inner, file_name.c_str())) return script;
    if (record->full) {
        // The function returned without an error but loaded nothing, so here the library loader's
        // own error is passed to the caller.
        return record->callbacks.load(inner, name, error, record->callbacks.load_data);
    }
    if (error) *error = create_string(inner, "script wasn't loaded by callback function", -1);
    return nullptr;
}

// heap_load#5 and heap_reload#5: name, source (bytes or string), load function, load data.
template <bool RELOAD>
Value body_load(HeapCall& call) {
    std::string name, source;
    if (!outer_text(call.outer, call.params[1], &name, call.error)) return NONE_VALUE;
    // A string is read as UTF-8 text, and an array is taken as the raw bytes of the source.
    // Anything else is refused as an invalid array access.
    if (is_string(call.outer, call.params[2])) {
        if (!outer_text(call.outer, call.params[2], &source, call.error)) return NONE_VALUE;
    } else {
        int32_t length = 0;
        int code = is_array(call.outer, call.params[2])
                       ? get_array_length(call.outer, call.params[2], &length)
                       : INVALID_ARRAY_ACCESS;
        if (!code) {
            source.resize(size_t(length));
            code = get_array_bytes(call.outer, call.params[2], 0, length,
                                   reinterpret_cast<uint8_t*>(source.data()));
        }
        if (code) return error_from_code(call.outer, call.error, code);
    }
    // The loader refers to outer values through this local struct, and its address goes into the
    // load call. That works because loading, with all the imports it triggers, ends before this
    // function returns.
    OuterLoader loader{call.record, call.params[3], call.params[4]};
    bool with_loader = call.params[3].value != 0 || call.params[3].is_ref != 0;
    LoadScriptCallback callback = with_loader ? outer_script_loader : nullptr;
    Value inner_error = NONE_VALUE;
    // The two calls differ only in the engine function. inner_error belongs to the inner Heap, so
    // it has to pass through fail_with_load_error before the outer script can see it.
    Script* script = RELOAD ? reload_script(call.inner, source.c_str(), name.c_str(), &inner_error,
                                            callback, &loader)
                            : load_script(call.inner, source.c_str(), name.c_str(), &inner_error,
                                          callback, &loader);
    if (!script) return fail_with_load_error(call.outer, call.error, call.inner, inner_error);
    return NONE_VALUE;
}

// heap_load_script#2: name, through the library's load callback.
Value body_load_script(HeapCall& call) {
    std::string name;
    if (!outer_text(call.outer, call.params[1], &name, call.error)) return NONE_VALUE;
    TaskLibraryCallbacks* callbacks = callbacks_of(call.data);
    Value inner_error = NONE_VALUE;
    Script* script = callbacks->load(call.inner, name.c_str(), &inner_error, callbacks->load_data);
    if (!script) return fail_with_load_error(call.outer, call.error, call.inner, inner_error);
    return NONE_VALUE;
}

Value body_is_loaded(HeapCall& call) {
    std::string name;
    if (!outer_text(call.outer, call.params[1], &name, call.error)) return NONE_VALUE;
    // The name is used exactly as given, with no extension added: a script loaded under "util.orl"
    // is not found as "util". find_function looks scripts up in the same way.
    return int_value(find_script(call.inner, name.c_str()) ? 1 : 0);
}

// The function `key` of the script stored under `name`; none after storing the error.
Value find_function(HeapCall& call, Value name_value, Value key_value) {
    std::string name, key;
    if (!outer_text(call.outer, name_value, &name, call.error) ||
        !outer_text(call.outer, key_value, &key, call.error)) {
        return NONE_VALUE;
    }
    Script* script = find_script(call.inner, name.c_str());
    if (!script) return native_fail(call.outer, call.error, "script not found");
    Value function = get_function(call.inner, script, key.c_str());
    if (!function.value) return native_fail(call.outer, call.error, "function not found");
    return function;
}

Value body_get_function(HeapCall& call) {
    Value function = find_function(call, call.params[1], call.params[2]);
    // A none result means that find_function has already stored the error, so nothing may
    // overwrite it here.
    if (!function.value) return NONE_VALUE;
    return pair_result(call.outer, call.error, function);
}

Value body_get_function_info(HeapCall& call) {
    Value function;
    int code = read_pair(call.outer, call.inner, call.params[1], &function);
    if (code) return error_from_code(call.outer, call.error, code);
    const char* script_name = nullptr;
    const char* function_key = nullptr;
    int32_t params = 0;
    // The names and the count come from the inner Heap, but the answer is built from new outer
    // strings. The script therefore gets ordinary values, [script name, function key, parameter
    // count], and not pairs.
    if (!get_function_info(call.inner, function, &script_name, &function_key, &params)) {
        return native_fail(call.outer, call.error, "function not found");
    }
    Value info = create_array(call.outer, 3);
    Value script = create_string(call.outer, script_name, -1);
    Value key = create_string(call.outer, function_key, -1);
    if (!info.value || !script.value || !key.value) {
        return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    Value items[3] = {script, key, int_value(params)};
    code = set_array_range(call.outer, info, 0, 3, items);
    return code ? error_from_code(call.outer, call.error, code) : info;
}

// ---- Calls ----

// Reads an outer array of pairs as inner arguments.
int read_pair_list(HeapCall& call, Value list, std::vector<Value>* values) {
    int32_t length = 0;
    int code = is_array(call.outer, list) ? get_array_length(call.outer, list, &length)
                                          : INVALID_ARRAY_ACCESS;
    if (code) return code;
    // The vector gets its full size first, so each pair is read straight into its slot. The first
    // bad pair ends the loop with its code, and callers then drop the partly filled list.
    values->resize(size_t(length));
    for (int32_t i = 0; i < length && !code; ++i) {
        Value pair;
        code = get_array_elem(call.outer, list, i, &pair);
        if (!code) code = read_pair(call.outer, call.inner, pair, &(*values)[size_t(i)]);
    }
    return code;
}

// [result pair, error pair] of an inner call.
Value call_result(HeapCall& call, Value result, Value inner_error) {
    // Keep both inner values from a collection that making the pairs cannot cause, but a
    // later inner allocation could: the caller decides with heap_ref#2.
    Value list = create_array(call.outer, 2);
    // An inner error is data here and not a failure of the native: the outer script gets a normal
    // result and has to look at the second pair. The native itself fails only when the list cannot
    // be built.
    if (!list.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    Value pairs[2] = {make_pair(call.outer, result), make_pair(call.outer, inner_error)};
    if (!pairs[0].value || !pairs[1].value) {
        return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    int code = set_array_range(call.outer, list, 0, 2, pairs);
    return code ? error_from_code(call.outer, call.error, code) : list;
}

Value call_inner(HeapCall& call, Value function, Value argument_list) {
    std::vector<Value> args;
    // All arguments are checked before the inner function starts, so one bad pair means that no
    // inner code has run.
    if (int code = read_pair_list(call, argument_list, &args)) {
        return error_from_code(call.outer, call.error, code);
    }
    Value inner_error = NONE_VALUE;
    Value result = call_function(call.inner, function, int32_t(args.size()), &inner_error,
                                 args.data());
    return call_result(call, result, inner_error);
}

// heap_run#4: script name, function name#arity, argument pairs.
Value body_run(HeapCall& call) {
    Value function = find_function(call, call.params[1], call.params[2]);
    if (!function.value) return NONE_VALUE;
    return call_inner(call, function, call.params[3]);
}

// heap_call#3: function reference pair, argument pairs.
Value body_call(HeapCall& call) {
    Value function;
    if (int code = read_pair(call.outer, call.inner, call.params[1], &function)) {
        return error_from_code(call.outer, call.error, code);
    }
    return call_inner(call, function, call.params[2]);
}

// ---- Inner natives bound to outer functions ----

// The inner result of an outer function's answer: a pair, a two-element array of result and
// error pairs, or a bare number.
int read_native_answer(Heap* outer, Heap* inner, Value answer, Value* result, Value* error) {
    // A float counts as a bare number although its is_ref flag is set, so it must be sorted out
    // before the value is read as an array.
    if (!answer.is_ref || is_float_value(answer)) {
        *result = answer;
        return OK;
    }
    Value first;
    int code = get_array_elem(outer, answer, 0, &first);
    if (code) return code;
    // The first element tells the two array forms apart. [5, 0] starts with a number and is one
    // pair, the integer 5. [[5, 0], [0, 0]] starts with an array, so it is read as the result 5
    // with no error.
    if (!is_array(outer, first)) return read_pair(outer, inner, answer, result);
    Value second;
    code = get_array_elem(outer, answer, 1, &second);
    if (!code) code = read_pair(outer, inner, first, result);
    if (!code) code = read_pair(outer, inner, second, error);
    return code;
}

// Arguments of an inner native call as an outer array of pairs.
Value native_arguments(Heap* outer, int32_t count, const Value* params) {
    // Each parameter becomes a pair because the outer Heap cannot hold inner references directly.
    // Failure to make the list or any pair is reported as none, which the caller turns into out of
    // memory.
    Value list = create_array(outer, count);
    if (!list.value) return NONE_VALUE;
    for (int32_t i = 0; i < count; ++i) {
        Value pair = make_pair(outer, params[i]);
        if (!pair.value || set_array_elem(outer, list, i, pair)) return NONE_VALUE;
    }
    return list;
}

Value bound_native(Heap* inner, Value* error, int32_t count, Value* params, void* data) {
    auto* binding = static_cast<NativeBinding*>(data);
    HeapRecord* record = binding->record;
    Heap* outer = record->outer;
    // An inner native can still be called while the outer Heap is being collected or has gone, and
    // no script may run there then. The error is created in the inner Heap, whose code is the
    // caller.
    if (record->outer_gone || heap_is_collecting(outer)) {
        *error = create_error_string(inner, "unknown error");
        return NONE_VALUE;
    }
    Value list = native_arguments(outer, count, params);
    if (!list.value) return error_from_code(inner, error, OUT_OF_MEMORY);
    // The outer function is called as (data, heap handle, argument pairs). With the handle it can
    // work on the calling Heap through the other natives.
    Value args[3] = {binding->data, record->handle, list};
    Value outer_error = NONE_VALUE;
    Value answer = call_function(outer, binding->function, 3, &outer_error, args);
    if (has_error(outer_error)) {
        Value copy = NONE_VALUE;
        // The direction is the reverse of fail_with_inner_error: the error moves from the outer
        // Heap into the inner one, so that the inner script can handle it like any other.
        if (clone_between(inner, outer, outer_error, &copy, nullptr, nullptr, nullptr)) {
            copy = create_error_string(inner, "unknown error");
        }
        *error = copy;
        return NONE_VALUE;
    }
    Value result = NONE_VALUE;
    Value result_error = NONE_VALUE;
    if (int code = read_native_answer(outer, inner, answer, &result, &result_error)) {
        return error_from_code(inner, error, code);
    }
    *error = result_error;
    return result;
}

// heap_register_native_function#4: name#arity, outer function, data.
Value body_register_native_function(HeapCall& call) {
    std::string key;
    if (!outer_text(call.outer, call.params[1], &key, call.error)) return NONE_VALUE;
    auto* binding = new (std::nothrow) NativeBinding{call.record, call.params[2], call.params[3]};
    if (!binding) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    try {
        // The record takes ownership before the engine learns of the binding. If growing the
        // vector fails, nothing has been registered yet and deleting the binding is enough.
        call.record->natives.push_back(binding);
    } catch (const std::bad_alloc&) {
        delete binding;
        return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    // A binding replaced under the same key is no longer reachable from the inner Heap.
    void* old_data = nullptr;
    // The previous native has to be looked up before registering, since afterwards the key leads
    // to the new binding and the old data pointer could no longer be found.
    NativeFunction old = get_native_function(call.inner, key.c_str(), &old_data);
    if (!register_native_function(call.inner, key.c_str(), bound_native, binding)) {
        // Nothing else was appended since push_back, so the last entry is the new binding. It
        // leaves the list before it is deleted, or destroy_inner_heap would delete it again.
        call.record->natives.pop_back();
        delete binding;
        if (key.find('#') == std::string::npos) {
            return native_fail(call.outer, call.error, "invalid native function name");
        }
        return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    // The old data is a NativeBinding only if the old function was bound_native; a native
    // registered by the engine or a library keeps its own data. Registering "f#1" twice therefore
    // leaves one binding for it in the list, the second.
    if (old == bound_native) {
        auto& natives = call.record->natives;
        for (size_t i = 0; i < natives.size(); ++i) {
            if (natives[i] == old_data) {
                delete natives[i];
                natives.erase(natives.begin() + std::ptrdiff_t(i));
                break;
            }
        }
    }
    return NONE_VALUE;
}

// ---- Copies in and out ----

// The error of a failed clone into the outer Heap; a loader's error from the inner Heap is
// copied out.
Value fail_clone(HeapCall& call, int code, Heap* loader_heap, Value loader_error) {
    // The loader's error lives in the Heap that receives the clone. If that is not the outer Heap,
    // a string becomes a new outer error with the same text, and any other value is cloned out
    // whole.
    if (code == FUNCREF_LOAD_ERROR && loader_error.is_ref && loader_heap != call.outer) {
        Value message = loader_error;
        if (is_string(loader_heap, message)) {
            return native_fail(call.outer, call.error, inner_text(loader_heap, message).c_str());
        }
        return fail_with_inner_error(call.outer, call.error, loader_heap, loader_error);
    }
    // Here the clone went into the outer Heap, so the error can be used where it is. A plain
    // string is wrapped by create_error; an error value is passed on unchanged.
    if (code == FUNCREF_LOAD_ERROR && loader_error.is_ref) {
        *call.error = is_string(call.outer, loader_error) ? create_error(call.outer, loader_error)
                                                          : loader_error;
        return NONE_VALUE;
    }
    return error_from_code(call.outer, call.error, code);
}

// heap_clone_to#2, #4: outer value (load function, load data).
Value body_clone_to(HeapCall& call) {
    OuterLoader loader{call.record, NONE_VALUE, NONE_VALUE};
    // One body serves both arities, so the count is tested before params[2] and params[3] are
    // read: a call of heap_clone_to#2 has neither. Passing null as the load function means the
    // same as leaving it out.
    bool with_loader = call.count == 4 && (call.params[2].value != 0 || call.params[2].is_ref);
    if (with_loader) {
        loader.function = call.params[2];
        loader.data = call.params[3];
    }
    Value copy = NONE_VALUE;
    Value loader_error = NONE_VALUE;
    int code = clone_between(call.inner, call.outer, call.params[1], &copy,
                             with_loader ? outer_script_loader : nullptr, &loader, &loader_error);
    // call.inner is the receiving Heap, which is where outer_script_loader creates its errors.
    if (code) return fail_clone(call, code, call.inner, loader_error);
    return pair_result(call.outer, call.error, copy);
}

// heap_clone_from#2, #3: value pair (resolve against scripts loaded in the outer Heap).
Value body_clone_from(HeapCall& call) {
    Value v;
    // The value is checked in the inner Heap before the clone follows it. The result is an
    // ordinary outer value, not a pair, because the copy belongs to the outer Heap.
    if (int code = read_pair(call.outer, call.inner, call.params[1], &v)) {
        return error_from_code(call.outer, call.error, code);
    }
    bool resolve = call.count == 3 && (call.params[2].value != 0 || call.params[2].is_ref);
    Value copy = NONE_VALUE;
    Value loader_error = NONE_VALUE;
    int code = clone_between(call.outer, call.inner, v, &copy, resolve ? refuse_loading : nullptr,
                             nullptr, &loader_error);
    if (code) return fail_clone(call, code, call.outer, loader_error);
    return copy;
}

// heap_clone_between#3, #5: other heap handle, value pair (load function, load data).
Value body_clone_between(HeapCall& call) {
    // Two inner Heaps take part: call.inner is the source and other the target. call covers only
    // the source, so the target gets its own check, busy mark and finishing step in this body.
    HeapRecord* other = heap_record_argument(call.outer, call.params[1], call.error);
    if (!other) return NONE_VALUE;
    if (other->in_methods > 0) return native_fail(call.outer, call.error, HEAP_BUSY_MESSAGE);
    Value v;
    if (int code = read_pair(call.outer, call.inner, call.params[2], &v)) {
        return error_from_code(call.outer, call.error, code);
    }
    // The loader works for the target, so a load function receives the handle of the other Heap
    // and must load the scripts there.
    OuterLoader loader{other, NONE_VALUE, NONE_VALUE};
    bool with_loader = call.count == 5 && (call.params[3].value != 0 || call.params[3].is_ref);
    if (with_loader) {
        loader.function = call.params[3];
        loader.data = call.params[4];
    }
    Value copy = NONE_VALUE;
    Value loader_error = NONE_VALUE;
    int code;
    {
        // A load function may call heap_destroy#1 on the target while the clone is writing to it.
        // The busy mark puts that destruction off until finish_heap_operation below, which runs
        // after this block has ended.
        BusyScope busy(other);
        code = clone_between(other->heap, call.inner, v, &copy,
                             with_loader ? outer_script_loader : nullptr, &loader, &loader_error);
    }
    // Both branches come before the finishing step: fail_clone may still read the error out of
    // other->heap, which that step can destroy.
    Value result = code ? fail_clone(call, code, other->heap, loader_error)
                        : pair_result(call.outer, call.error, copy);
    finish_heap_operation(other, result, *call.error);
    return result;
}

// The body is a template argument, so every table entry is a plain function pointer of its own and
// the body is fixed at compile time.
template <Value (*Body)(HeapCall&)>
constexpr NativeFunction reads = heap_native<Body, false>;
template <Value (*Body)(HeapCall&)>
constexpr NativeFunction changes = heap_native<Body, true>;

}  // namespace

void release_heap_record(HeapRecord* record) {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference. With one heap handle and one async handle the first release sees 2 and only the
    // second deletes the record.
    if (record->refs.fetch_sub(1) == 1) delete record;
}

void finish_heap_operation(HeapRecord* record, Value keep_result, Value keep_error) {
    // While an operation is in progress the work is left to the finishing call that comes after
    // it. Once the outer Heap is going away, the handle's free operation does the cleaning up and
    // no destroy method may run.
    if (record->busy > 0 || record->outer_gone) return;
    bool destroy_now = record->destroyed && record->heap;
    if (!destroy_now && record->pending_destroy.empty()) return;
    Heap* outer = record->outer;
    // The destroy methods run script code, which clears the temporary roots.
    bool kept_result = ref_value(outer, keep_result) == OK;
    // Taking a reference can fail, so each value has its own flag and only references that were
    // really taken are dropped below. Callers without a result pass none for both.
    bool kept_error = ref_value(outer, keep_error) == OK;
    record->busy++;  // an operation started by a destroy method must not finish this one
    // The Heap goes first because freeing its handle objects is what fills the queue; the destroy
    // methods run after that, with the inner Heap already gone.
    if (destroy_now) destroy_inner_heap(record);
    call_pending_destroys(record);
    record->busy--;
    if (kept_result) unref_value(outer, keep_result);
    if (kept_error) unref_value(outer, keep_error);
    // A destroy method may have destroyed the Heap meanwhile.
    if (record->destroyed && record->heap) destroy_inner_heap(record);
    call_pending_destroys(record);
}

HeapRecord* heap_record_argument(Heap* heap, Value value, Value* error) {
    // The handle type is checked by get_handle, so a handle of another kind counts as invalid. A
    // destroyed Heap has a valid handle but gets a message of its own. On success the caller gets
    // the record without an added reference.
    auto* record =
        static_cast<HeapRecord*>(get_handle(heap, value, task_library_ids().heap_type, nullptr));
    if (!record) {
        native_fail(heap, error, "invalid heap");
        return nullptr;
    }
    if (record->destroyed) {
        native_fail(heap, error, "heap is already destroyed");
        return nullptr;
    }
    return record;
}

// Pairs are plain integers that a script can keep too long or make up. Numbers, and words outside
// the reference range, name no object and pass. A word inside the range must be a live object or a
// function reference of this Heap.
bool is_valid_inner_value(Heap* inner, Value v) {
    if (!v.is_ref || !in_ref_range(v.value)) return true;
    return is_live_object(inner, v) || is_function_ref(inner, v);
}

int read_pair(Heap* outer, Heap* inner, Value pair, Value* out) {
    Value word, flag;
    int code = get_array_elem(outer, pair, 0, &word);
    if (!code) code = get_array_elem(outer, pair, 1, &flag);
    if (code) return code;
    // Any nonzero or reference flag counts as 1, so [7, 5] is read as reference 7 and [7, 0] as
    // the integer 7. The out value is written only on success.
    Value v{word.value, (flag.value != 0 || flag.is_ref != 0) ? 1 : 0};
    if (!is_valid_inner_value(inner, v)) return INVALID_ARRAY_ACCESS;
    *out = v;
    return OK;
}

Value make_pair(Heap* outer, Value inner_value) {
    Value pair = create_array(outer, 2);
    if (!pair.value) return NONE_VALUE;
    // Both halves are stored as integers, so the outer collector sees no reference and the pair
    // does not keep the inner object alive. A script that holds on to a pair must use heap_ref#2
    // for that.
    Value items[2] = {int_value(inner_value.value), int_value(inner_value.is_ref ? 1 : 0)};
    if (set_array_range(outer, pair, 0, 2, items)) return NONE_VALUE;
    return pair;
}

Value pair_result(Heap* outer, Value* error, Value inner_value) {
    Value pair = make_pair(outer, inner_value);
    return pair.value ? pair : error_from_code(outer, error, OUT_OF_MEMORY);
}


// One body can stand under two arities and tell them apart by call.count, as the clone natives do.
// A new entry needs the arity in its name to match the parameters its body reads.
bool register_heap_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    static const NativeEntry entries[] = {
        {"heap_create#0", native_heap_create},
        {"heap_create_full#0", native_heap_create_full},
        {"heap_destroy#1", native_heap_destroy},
        {"heap_collect#1", changes<body_collect>},
        {"heap_get_size#1", reads<body_get_size>},
        {"heap_adjust_size#2", changes<body_adjust_size>},
        {"heap_set_max_stack_size#2", changes<body_set_max_stack_size>},
        {"heap_get_max_stack_size#1", reads<body_get_max_stack_size>},
        {"heap_get_stack_size#1", reads<body_get_stack_size>},
        {"heap_ref#2", changes<body_ref>},
        {"heap_unref#2", changes<body_unref>},
        {"heap_set_protected#3", changes<body_set_protected>},
        {"heap_is_protected#2", reads<body_is_protected>},
        {"heap_set_time_limit#2", changes<body_set_time_limit>},
        {"heap_get_remaining_time#1", reads<body_get_remaining_time>},
        {"heap_get_async#1", reads<body_get_async>},
        {"async_heap_stop_execution#1", native_async_heap_stop_execution},
        {"heap_mark_ref#2", reads<body_mark_ref>},
    };
    static const NativeEntry script_entries[] = {
        {"heap_clone_to#2", changes<body_clone_to>},
        {"heap_clone_to#4", changes<body_clone_to>},
        {"heap_clone_from#2", reads<body_clone_from>},
        {"heap_clone_from#3", reads<body_clone_from>},
        {"heap_clone_between#3", changes<body_clone_between>},
        {"heap_clone_between#5", changes<body_clone_between>},
        {"heap_load#5", changes<body_load<false>>},
        {"heap_reload#5", changes<body_load<true>>},
        {"heap_load_script#2", changes<body_load_script>},
        {"heap_is_loaded#2", reads<body_is_loaded>},
        {"heap_get_function#3", reads<body_get_function>},
        {"heap_get_function_info#2", reads<body_get_function_info>},
        {"heap_run#4", changes<body_run>},
        {"heap_call#3", changes<body_call>},
        {"heap_register_native_function#4", changes<body_register_native_function>},
    };
    // The chain stops at the first failure and returns false; entries registered up to then are
    // not taken back. The callbacks go along as the natives' data, which heap_create_full#0 and
    // heap_load_script#2 read.
    return register_natives(heap, entries, callbacks) &&
           register_heap_value_natives(heap, callbacks) &&
           register_natives(heap, script_entries, callbacks);
}
