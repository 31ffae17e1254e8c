// Parent references: read access, from a worker running a chunk of a parallel loop, to the
// values of the Heap that started the loop. A parent reference is the raw word of a value of
// that Heap (an integer here); outside a loop the natives read the calling Heap itself, so a
// loop function behaves alike whichever way its loop ran.
//
// The source Heap is only ever read: nothing here allocates in it or changes it, since several
// workers read it at once. Every value handed over is either a copy made in the reading Heap
// or, for a reference, its word again, so no reference of one Heap reaches another.

#include <atomic>
#include <cstdlib>
#include <vector>

#include "runtime/oriel.h"
#include "tasks/compute.h"
#include "tasks/native_util.h"
#include "tasks/task_library.h"

namespace {

// Elements are moved between the Heaps this many at a time.
constexpr int32_t COPY_CHUNK = 1024;

struct Target {
    Heap* heap;    // the Heap that is read
    Value value;   // the value there
    Value* cache;  // parent_ref_get's copies, or nullptr
};

// The value a parent reference names; false after storing the error (invalid array access)
// when the word names neither a live object nor a function there.
bool target_of(Heap* heap, Value* error, Value ref, Target* target) {
    ParentAccess access = parent_access(heap);
    Value v{ref.value, 1};
    int32_t length = 0;
    if (!in_ref_range(v.value) ||
        (get_array_length(access.source, v, &length) != OK && !is_function_ref(access.source, v))) {
        error_from_code(heap, error, INVALID_ARRAY_ACCESS);
        return false;
    }
    *target = {access.source, v, access.cache};
    return true;
}

// A value read from the source as it may appear in the reading Heap: references become their
// words, numbers stay.
Value as_word(Value v) { return v.is_ref && in_ref_range(v.value) ? int_value(v.value) : v; }

Value flag(bool on) { return int_value(on ? 1 : 0); }

Value code_result(Heap* heap, Value* error, int code, Value result) {
    return code ? error_from_code(heap, error, code) : result;
}

// A deep copy of the target in the reading Heap, resolving function references with that
// Heap's own loader.
Value copy_target(Heap* heap, Value* error, const Target& target) {
    const auto* callbacks = static_cast<const TaskLibraryCallbacks*>(
        get_heap_data(heap, task_library_ids().callbacks_key));
    Value copy = NONE_VALUE;
    int code = clone_in(heap, target.heap, target.value, &copy,
                        callbacks ? callbacks->load : nullptr,
                        callbacks ? callbacks->load_data : nullptr, error);
    return code ? NONE_VALUE : copy;
}

// Copies `count` elements from the source array into `destination` of the reading Heap.
int copy_elements(Heap* heap, const Target& target, int32_t source_offset, Value destination,
                  int32_t destination_offset, int32_t count) {
    int32_t source_length = 0, destination_length = 0;
    int code = get_array_length(target.heap, target.value, &source_length);
    if (!code && !is_array(target.heap, target.value)) code = INVALID_ARRAY_ACCESS;
    if (!code) code = is_array(heap, destination)
                          ? get_array_length(heap, destination, &destination_length)
                          : INVALID_ARRAY_ACCESS;
    if (code) return code;
    if (count < 0 || source_offset < 0 || destination_offset < 0 ||
        int64_t(source_offset) + count > source_length ||
        int64_t(destination_offset) + count > destination_length) {
        return OUT_OF_BOUNDS;
    }
    if (target.heap == heap && target.value == destination) {  // may overlap
        return copy_array(heap, destination, destination_offset, destination, source_offset,
                          count);
    }
    std::vector<Value> buffer(size_t(std::min(count, COPY_CHUNK)));
    for (int32_t done = 0; done < count;) {
        int32_t n = std::min(count - done, COPY_CHUNK);
        code = get_array_range(target.heap, target.value, source_offset + done, n, buffer.data());
        for (int32_t i = 0; !code && i < n; i++) buffer[size_t(i)] = as_word(buffer[size_t(i)]);
        if (!code) code = set_array_range(heap, destination, destination_offset + done, n,
                                          buffer.data());
        if (code) return code;
        done += n;
    }
    return OK;
}

// parent_ref_length#1: elements of an array, entries of a hash, 0 for a handle.
Value native_parent_ref_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    int32_t length = 0;
    int code = get_array_length(target.heap, target.value, &length);
    return code_result(heap, error, code, int_value(length));
}

// parent_ref_array_get#2: ref, index.
Value native_parent_ref_array_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    Value element = NONE_VALUE;
    int code = get_array_elem(target.heap, target.value, params[1].value, &element);
    return code_result(heap, error, code, as_word(element));
}

// The kind tests of the is_* intrinsics, by their kind numbers.
constexpr int32_t KIND_ARRAY = 2, KIND_STRING = 3, KIND_HASH = 4, KIND_SHARED = 5,
                  KIND_FUNCREF = 7, KIND_WEAKREF = 8, KIND_HANDLE = 9;

template <int32_t KIND>
Value native_parent_ref_is(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    return flag(classify_value(target.heap, target.value, KIND));
}

// parent_ref_get#1: a copy in this Heap, the same one for the same value while a loop runs.
Value native_parent_ref_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    Value key = int_value(target.value.value);
    Value copy = NONE_VALUE;
    if (target.cache && target.cache->value &&
        get_hash_elem(heap, *target.cache, key, &copy) == OK) {
        return copy;
    }
    copy = copy_target(heap, error, target);
    if (!target.cache || !copy.is_ref || !in_ref_range(copy.value)) return copy;
    if (!target.cache->value) {
        Value cache = create_hash(heap);
        if (!cache.value || ref_value(heap, cache)) return native_fail(heap, error, "out of memory");
        *target.cache = cache;
    }
    int code = set_hash_elem(heap, *target.cache, key, copy);
    return code_result(heap, error, code, copy);
}

// parent_ref_clone#1: always a new copy.
Value native_parent_ref_clone(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    return copy_target(heap, error, target);
}

// parent_ref_get_shared_count#1
Value native_parent_ref_get_shared_count(Heap* heap, Value* error, int32_t, Value* params,
                                         void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    SharedArrayHeader* header = get_shared_array_header(target.heap, target.value, -1, nullptr);
    if (!header) return native_fail(heap, error, "invalid value (not a shared array)");
    return int_value(std::atomic_ref<int32_t>(header->count).load());
}

// parent_ref_get_element_size#1
Value native_parent_ref_get_element_size(Heap* heap, Value* error, int32_t, Value* params,
                                         void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    int size = 0;
    if (!is_array(target.heap, target.value) ||
        get_array_element_size(target.heap, target.value, &size)) {
        return native_fail(heap, error, "invalid value (not an array)");
    }
    return int_value(size);
}

// parent_ref_copy_to#5: ref, destination array, destination offset, source offset, count.
Value native_parent_ref_copy_to(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    int code = copy_elements(heap, target, params[3].value, params[1], params[2].value,
                             params[4].value);
    return code_result(heap, error, code, NONE_VALUE);
}

// parent_ref_extract#3: ref, offset, count; a new array (a string for a string) here.
Value native_parent_ref_extract(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    int32_t count = params[2].value;
    if (count < 0) return error_from_code(heap, error, OUT_OF_BOUNDS);
    bool text = is_string(target.heap, target.value);
    Value array = text ? create_string(heap, "", 0) : create_array(heap, 0);
    if (!array.value) return native_fail(heap, error, "out of memory");
    int code = set_array_length(heap, array, count);
    if (!code) code = copy_elements(heap, target, params[1].value, array, 0, count);
    return code_result(heap, error, code, array);
}

// parent_ref_weakref_get#1: the target's word, or null once it is gone.
Value native_parent_ref_weakref_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    Value referred = NONE_VALUE;
    int code = get_weak_ref(target.heap, target.value, &referred);
    return code_result(heap, error, code, as_word(referred));
}

// parent_ref_hash_get#3: ref, key (a value of this Heap), default.
Value native_parent_ref_hash_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    Value found = NONE_VALUE;
    int code = get_hash_elem_between(target.heap, target.value, heap, params[1], &found);
    if (code == HASH_KEY_NOT_FOUND) return params[2];
    return code_result(heap, error, code, as_word(found));
}

// parent_ref_hash_contains#2: ref, key.
Value native_parent_ref_hash_contains(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    Value found = NONE_VALUE;
    int code = get_hash_elem_between(target.heap, target.value, heap, params[1], &found);
    if (code == HASH_KEY_NOT_FOUND) return flag(false);
    return code_result(heap, error, code, flag(true));
}

// parent_ref_to_string#1: ref; #2: ref, newlines.
Value native_parent_ref_to_string(Heap* heap, Value* error, int32_t count, Value* params,
                                  void*) {
    Target target;
    if (!target_of(heap, error, params[0], &target)) return NONE_VALUE;
    bool newlines = count == 2 && (params[1].value != 0 || params[1].is_ref != 0);
    char* text = nullptr;
    int32_t length = 0;
    int code = to_string(target.heap, target.value, newlines, &text, &length);
    if (code) return error_from_code(heap, error, code);
    Value string = create_string(heap, text, length);
    std::free(text);
    return string.value ? string : native_fail(heap, error, "out of memory");
}

}  // namespace

bool register_parent_ref_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"parent_ref_length#1", native_parent_ref_length},
        {"parent_ref_array_get#2", native_parent_ref_array_get},
        {"parent_ref_is_array#1", native_parent_ref_is<KIND_ARRAY>},
        {"parent_ref_is_string#1", native_parent_ref_is<KIND_STRING>},
        {"parent_ref_is_hash#1", native_parent_ref_is<KIND_HASH>},
        {"parent_ref_is_shared#1", native_parent_ref_is<KIND_SHARED>},
        {"parent_ref_is_funcref#1", native_parent_ref_is<KIND_FUNCREF>},
        {"parent_ref_is_weakref#1", native_parent_ref_is<KIND_WEAKREF>},
        {"parent_ref_is_handle#1", native_parent_ref_is<KIND_HANDLE>},
        {"parent_ref_get#1", native_parent_ref_get},
        {"parent_ref_clone#1", native_parent_ref_clone},
        {"parent_ref_get_shared_count#1", native_parent_ref_get_shared_count},
        {"parent_ref_get_element_size#1", native_parent_ref_get_element_size},
        {"parent_ref_copy_to#5", native_parent_ref_copy_to},
        {"parent_ref_extract#3", native_parent_ref_extract},
        {"parent_ref_weakref_get#1", native_parent_ref_weakref_get},
        {"parent_ref_hash_get#3", native_parent_ref_hash_get},
        {"parent_ref_hash_contains#2", native_parent_ref_hash_contains},
        {"parent_ref_to_string#1", native_parent_ref_to_string},
        {"parent_ref_to_string#2", native_parent_ref_to_string},
    };
    return register_natives(heap, entries, nullptr);
}
