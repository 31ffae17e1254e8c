// Handles: host data attached to a script value. A plain handle owns its pointer through a
// free function; a value handle through a callback that also hashes, compares, copies and
// marks. Either release runs exactly once: when the collector frees the slot or when the
// Heap is destroyed.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Makes a handle slot; on failure runs `release` and returns none.
template <typename Release>
static Value make_handle(Heap* heap, int32_t type, void* pointer, uint8_t kind, Release release) {
    // A negative type takes the same path as a failed allocation, since slot 0 is no valid object.
    uint32_t index = type >= 0 ? alloc_slot(heap, type) : 0;
    if (!index) {
        release();
        return NONE_VALUE;
    }
    // The data is stored only after this step, so on failure the slot goes back empty and
    // `release` is the one place where the pointer is released.
    if (root_list_add(heap, &heap->temp_roots, index) != 0) {
        release_new_slot(heap, index);
        release();
        return NONE_VALUE;
    }
    ObjectSlot* slot = &heap->slots[index];
    slot->data = pointer;
    slot->flags = kind;
    heap->had_handles = true;
    heap->handle_creations++;
    return ref_value_of(int32_t(index));
}

// Takes over the pointer from the call on: if no slot can be had, the free function has already
// run when none comes back. A null pointer also gives none, but nothing runs.
Value create_handle(Heap* heap, int32_t type, void* pointer, HandleFreeFunction free_function) {
    if (!pointer) return NONE_VALUE;
    Value v = make_handle(heap, type, pointer, SLOT_PLAIN_HANDLE, [&] {
        if (free_function) free_function(pointer);
    });
    // On failure the value is 0, and storing without this test would write into slot 0.
    if (v.value) heap->slots[v.value].free_function = free_function;
    return v;
}

// Follows create_handle, except that the callback is called without a null test, here and in
// release_handle, so it must be given.
Value create_value_handle(Heap* heap, int32_t type, void* pointer, HandleCallback callback) {
    if (!pointer) return NONE_VALUE;
    Value v = make_handle(heap, type, pointer, SLOT_VALUE_HANDLE, [&] {
        callback(heap, HANDLE_OP_FREE, pointer, nullptr);
    });
    if (v.value) heap->slots[v.value].callback = callback;
    return v;
}

void release_handle(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    void* pointer = slot->data;
    // Cleared before the release runs, so a second call, even one from inside the callback, finds
    // null and returns.
    slot->data = nullptr;
    if (!pointer) return;
    if (slot->flags & SLOT_VALUE_HANDLE) {
        HandleCallback callback = slot->callback;
        callback(heap, HANDLE_OP_FREE, pointer, nullptr);
    } else if (slot->free_function) {
        slot->free_function(pointer);
    }
}

// A negative `type` accepts any handle. On a mismatch the result is null but *type_out still gets
// the real type: a type 5 handle asked for as 7 gives null and 5, while a value that is no handle
// gives null and -1.
void* get_handle(Heap* heap, Value v, int32_t type, int32_t* type_out) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || !slot_is_handle(slot)) {
        if (type_out) *type_out = -1;
        return nullptr;
    }
    if (type_out) *type_out = slot->type;
    return type < 0 || type == slot->type ? slot->data : nullptr;
}

// Unresolved function references answer false here although get_handle accepts them.
bool is_handle(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_handle(slot) && slot->type != HANDLE_TYPE_UNRESOLVED_FUNCREF;
}

static std::atomic<int> handle_type_counter{HANDLE_TYPE_CLEANUP};

void alloc_handle_types(int* variable, int count) {
    std::atomic_ref<int> target(*variable);
    if (target.load() != 0) return;
    // The counter runs downwards and the block starts at its new value: from 2147483645 a count of
    // 3 gives 2147483642 to 2147483644, just below the reserved types.
    int first = handle_type_counter.fetch_sub(count) - count;
    int expected = 0;
    // If two threads get here together, the first to store wins and the other's block stays
    // unused, so both see the same numbers in *variable.
    target.compare_exchange_strong(expected, first);
}

void register_cleanup(Heap* heap, DataFreeFunction function, void* data) {
    if (!data) return;
    Value handle = create_handle(heap, HANDLE_TYPE_CLEANUP, data, function);
    if (!handle.value) return;  // create_handle already ran the function
    if (ref_value(heap, handle) != 0) {
        // Not rooted, it would run at some collection; run it now and forget the handle.
        release_handle(heap, uint32_t(handle.value));
    }
}

// ---- Unresolved function references ----

struct UnresolvedFuncref {
    // Both texts are the record's own copies, freed with it by unresolved_callback.
    char* script_name;
    char* function_name;
};

static char* copy_text(const char* text) {
    size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(engine_malloc(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

static UnresolvedFuncref* new_unresolved(const char* script_name, const char* function_name) {
    auto* record = static_cast<UnresolvedFuncref*>(engine_malloc(sizeof(UnresolvedFuncref)));
    if (!record) return nullptr;
    record->script_name = copy_text(script_name);
    record->function_name = copy_text(function_name);
    // A record leaves here only with both texts in place, which is why the callback can use them
    // without null tests.
    if (record->script_name && record->function_name) return record;
    engine_free(record->script_name);
    engine_free(record->function_name);
    engine_free(record);
    return nullptr;
}

// Takes the running hash so that two texts can be chained; "ab" from 0 gives 97 * 31 + 98 = 3105.
// The split between the texts does not count, so "a", "b" and "ab", "" collide and only the
// comparison tells them apart.
static uint32_t text_hash(uint32_t h, const char* text) {
    for (; *text; text++) h = h * 31 + uint8_t(*text);
    return h;
}

static void* unresolved_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* record = static_cast<UnresolvedFuncref*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            engine_free(record->script_name);
            engine_free(record->function_name);
            engine_free(record);
            return nullptr;
        // The copy shares no memory with this record, so either can be freed first; null reports
        // that memory ran out.
        case HANDLE_OP_COPY: return new_unresolved(record->script_name, record->function_name);
        case HANDLE_OP_COMPARE: {
            auto* other = static_cast<UnresolvedFuncref*>(argument);
            bool equal = std::strcmp(record->script_name, other->script_name) == 0 &&
                         std::strcmp(record->function_name, other->function_name) == 0;
            // The answer travels in the pointer itself: null for different, 1 for equal.
            return reinterpret_cast<void*>(uintptr_t(equal));
        }
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(
                uintptr_t(text_hash(text_hash(0, record->script_name), record->function_name)));
        case HANDLE_OP_TO_STRING: {
            // The fixed characters and the terminator take 17 bytes, so 20 is enough.
            size_t length = std::strlen(record->script_name) + std::strlen(record->function_name) + 20;
            char* text = static_cast<char*>(engine_malloc(length));
            if (text)
                std::snprintf(text, length, "<%s:%s> [unresolved]", record->script_name,
                              record->function_name);
            return text;
        }
        // The reference operations end here because the record holds text and no script values.
        default: return nullptr;
    }
}

Value create_unresolved_funcref(Heap* heap, const char* script_name, const char* function_name) {
    UnresolvedFuncref* record = new_unresolved(script_name, function_name);
    if (!record) return NONE_VALUE;
    // No cleanup is needed on failure, as create_value_handle then frees the record through the
    // callback.
    return create_value_handle(heap, HANDLE_TYPE_UNRESOLVED_FUNCREF, record, unresolved_callback);
}

bool get_unresolved_funcref(Heap* heap, Value v, const char** script_name,
                            const char** function_name) {
    int32_t type;
    auto* record = static_cast<UnresolvedFuncref*>(
        get_handle(heap, v, HANDLE_TYPE_UNRESOLVED_FUNCREF, &type));
    // On false neither output is written. On true they point into the record and last only until
    // the handle is released.
    if (!record) return false;
    *script_name = record->script_name;
    *function_name = record->function_name;
    return true;
}
