// Process-wide globals: one plain Heap, made on first use and kept for the life of the
// process, holds one hash; every key and value stored is a copy in that Heap, and every value
// read is copied back out. One lock guards the Heap, so it is touched by one thread at a time.

#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"
#include "tasks/compute.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

std::mutex globals_lock;
Heap* globals_heap = nullptr;
Value globals_hash = NONE_VALUE;

// The hash of the globals, made on first use; 0 or an ErrorCode. Call with the lock held.
int open_globals() {
    if (globals_heap) return OK;
    Heap* heap = create_heap();
    if (!heap) return OUT_OF_MEMORY;
    Value hash = create_hash(heap);
    if (!hash.value || ref_value(heap, hash)) {
        destroy_heap(heap);
        return OUT_OF_MEMORY;
    }
    globals_heap = heap;
    globals_hash = hash;
    return OK;
}

// Stores copies of key and value; 0 or an ErrorCode. Call with the lock held.
int store_global(Heap* heap, Value key, Value value) {
    Value key_copy = NONE_VALUE;
    Value value_copy = NONE_VALUE;
    int code = clone_between(globals_heap, heap, key, &key_copy, nullptr, nullptr, nullptr);
    if (!code) code = clone_between(globals_heap, heap, value, &value_copy, nullptr, nullptr,
                                    nullptr);
    if (!code) code = set_hash_elem(globals_heap, globals_hash, key_copy, value_copy);
    clear_temp_roots(globals_heap);  // the hash holds the copies now
    return code;
}

// global_set#2: key, value.
Value native_global_set(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::lock_guard<std::mutex> guard(globals_lock);
    int code = open_globals();
    if (!code) code = store_global(heap, params[0], params[1]);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// global_get#1: key; a copy of the stored value, or null.
Value native_global_get(Heap* heap, Value* error, int32_t, Value* params, void* data) {
    auto* callbacks = static_cast<TaskLibraryCallbacks*>(data);
    std::lock_guard<std::mutex> guard(globals_lock);
    int code = open_globals();
    if (code) return error_from_code(heap, error, code);
    Value stored = NONE_VALUE;
    code = get_hash_elem_between(globals_heap, globals_hash, heap, params[0], &stored);
    if (code == HASH_KEY_NOT_FOUND) return NONE_VALUE;
    if (code) return error_from_code(heap, error, code);
    Value copy = NONE_VALUE;
    code = clone_in(heap, globals_heap, stored, &copy, callbacks->load, callbacks->load_data,
                    error);
    return code ? NONE_VALUE : copy;
}

// global_add#2: key, integer; the previous integer (0 when absent). The sum wraps around.
Value native_global_add(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::lock_guard<std::mutex> guard(globals_lock);
    int code = open_globals();
    if (code) return error_from_code(heap, error, code);
    Value stored = NONE_VALUE;
    code = get_hash_elem_between(globals_heap, globals_hash, heap, params[0], &stored);
    if (code && code != HASH_KEY_NOT_FOUND) return error_from_code(heap, error, code);
    if (stored.is_ref) return native_fail(heap, error, "stored value is not an integer");
    int32_t sum = int32_t(uint32_t(stored.value) + uint32_t(params[1].value));
    code = store_global(heap, params[0], int_value(sum));
    return code ? error_from_code(heap, error, code) : stored;
}

}  // namespace

bool register_global_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    static const NativeEntry entries[] = {
        {"global_set#2", native_global_set},
        {"global_get#1", native_global_get},
        {"global_add#2", native_global_add},
    };
    return register_natives(heap, entries, callbacks);
}

bool register_shared_memory_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    return register_global_natives(heap, callbacks) && register_atomic_natives(heap) &&
           register_barrier_natives(heap);
}
