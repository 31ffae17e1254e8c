// Shared arrays: memory used by several Heaps (and threads) at once. Each Heap refers to a
// block through one slot, found by its key text; the header's count, changed atomically,
// says how many Heaps (and other holders) still use it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/array.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

static SharedArrayHeader* header_of(const ObjectSlot* slot) {
    return reinterpret_cast<SharedArrayHeader*>(slot->bits) - 1;
}

static uint32_t* header_bits(SharedArrayHeader* header) {
    return reinterpret_cast<uint32_t*>(header + 1);
}

static int64_t shared_bytes(const SharedArrayHeader* header) {
    return int64_t(bitmap_words(uint32_t(header->length))) * 4 +
           int64_t(header->length) * header->element_size;
}

static std::string key_text(int32_t type, const void* data, int32_t length, int size,
                            const void* free_data) {
    char text[96];
    std::snprintf(text, sizeof text, "%d,%p,%d,%d,%p", type, data, length, size, free_data);
    return text;
}

static std::string key_of(const SharedArrayHeader* h) {
    return key_text(h->type, h->data, h->length, h->element_size, h->free_data);
}

void ref_shared_array_header(SharedArrayHeader* header) {
    std::atomic_ref<int32_t> count(header->count);
    if (count.load() >= SHARED_COUNT_PERMANENT) return;
    count.fetch_add(1);
}

void unref_shared_array_header(SharedArrayHeader* header) {
    std::atomic_ref<int32_t> count(header->count);
    if (count.load() >= SHARED_COUNT_PERMANENT) return;
    if (count.fetch_sub(1) != 1) return;
    if (header->free_function) header->free_function(header->free_data);
    engine_free(header);
}

// The existing slot for a key, added to the temporary roots like a new object when the
// list has room (the memory is in use, so a failure here must not release it).
static Value existing_shared(Heap* heap, const std::string& key) {
    auto it = heap->shared_arrays.find(key);
    if (it == heap->shared_arrays.end()) return NONE_VALUE;
    (void)root_list_add(heap, &heap->temp_roots, it->second);
    return ref_value_of(int32_t(it->second));
}

// Points a new slot at a header (whose count already includes this Heap) and enters it in
// the table. On failure the slot is released and false returned; the header is untouched.
static Value attach_header(Heap* heap, SharedArrayHeader* header, const std::string& key) {
    uint32_t index = alloc_slot(heap, array_type_for_width(header->element_size));
    if (!index) return NONE_VALUE;
    try {
        heap->shared_arrays.emplace(key, index);
    } catch (...) {
        release_new_slot(heap, index);
        return NONE_VALUE;
    }
    ObjectSlot* slot = &heap->slots[index];
    slot->bits = header_bits(header);
    slot->data = header->data;
    slot->capacity = uint32_t(header->length);
    slot->length = header->length;
    slot->flags = SLOT_SHARED;
    if (root_list_add(heap, &heap->temp_roots, index) != 0) {
        heap->shared_arrays.erase(key);
        release_new_slot(heap, index);
        return NONE_VALUE;
    }
    account(heap, shared_bytes(header));
    heap->had_handles = true;
    heap->handle_creations++;
    return ref_value_of(int32_t(index));
}

static bool valid_shape(const void* pointer, int32_t length, int size) {
    if (size != 1 && size != 2 && size != 4) return false;
    if (length < 0 || uint32_t(length) > MAX_ARRAY_CAPACITY) return false;
    if (length > 0 && !pointer) return false;
    return reinterpret_cast<uintptr_t>(pointer) % size == 0;
}

Value create_shared_array_from(Heap* heap, int32_t type, void* pointer, int32_t length,
                               int element_size, SharedFreeFunction free_function,
                               void* free_data, int* created) {
    if (created) *created = 0;
    auto fail = [&] {
        if (free_function) free_function(free_data);
        return NONE_VALUE;
    };
    if (!valid_shape(pointer, length, element_size)) return fail();
    std::string key;
    try {
        key = key_text(type, pointer, length, element_size, free_data);
    } catch (...) {
        return fail();
    }
    if (heap->shared_arrays.count(key)) return existing_shared(heap, key);
    // At least one bitmap word, so that the slot's bitmap pointer always points into the
    // block (a leak checker sees a header still in use even when the array is empty).
    size_t words = bitmap_words(uint32_t(length));
    auto* header = static_cast<SharedArrayHeader*>(
        engine_calloc(1, sizeof(SharedArrayHeader) + (words ? words : 1) * 4));
    if (!header) return fail();
    *header = SharedArrayHeader{1, type, pointer, length, element_size, free_function, free_data};
    Value v = attach_header(heap, header, key);
    if (!v.value) {
        engine_free(header);
        return fail();
    }
    if (created) *created = 1;
    return v;
}

static void free_memory_block(void* data) { engine_free(data); }

Value create_shared_array(Heap* heap, int32_t length, int element_size) {
    if (!valid_shape(nullptr, 0, element_size) || length < 0) return NONE_VALUE;
    if (uint64_t(length) * element_size > 0x7FFFFFFF) return NONE_VALUE;
    void* memory = engine_calloc(length ? size_t(length) : 1, element_size);
    if (!memory) return NONE_VALUE;
    return create_shared_array_from(heap, -1, memory, length, element_size, free_memory_block,
                                    memory, nullptr);
}

Value create_shared_array_from_header(Heap* heap, SharedArrayHeader* header) {
    std::string key;
    try {
        key = key_of(header);
    } catch (...) {
        return NONE_VALUE;
    }
    if (heap->shared_arrays.count(key)) return existing_shared(heap, key);
    ref_shared_array_header(header);
    Value v = attach_header(heap, header, key);
    if (!v.value) unref_shared_array_header(header);
    return v;
}

void release_shared_array(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    SharedArrayHeader* header = header_of(slot);
    try {
        heap->shared_arrays.erase(key_of(header));
    } catch (...) {
        // Without the key text the entry stays; it names a freed slot only until the same
        // memory is wrapped again, and lookups check the slot.
    }
    account(heap, -shared_bytes(header));
    slot->bits = nullptr;
    slot->data = nullptr;
    unref_shared_array_header(header);
}

static ObjectSlot* shared_slot(Heap* heap, Value v, int32_t type) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || !slot_is_array(slot) || !(slot->flags & SLOT_SHARED)) return nullptr;
    if (type >= 0 && header_of(slot)->type != type) return nullptr;
    return slot;
}

void* get_shared_array(Heap* heap, Value v, int32_t type, int32_t* length, int* element_size,
                       void** free_data, int32_t* type_out) {
    ObjectSlot* slot = shared_slot(heap, v, type);
    if (!slot) return nullptr;
    SharedArrayHeader* header = header_of(slot);
    if (length) *length = header->length;
    if (element_size) *element_size = header->element_size;
    if (free_data) *free_data = header->free_data;
    if (type_out) *type_out = header->type;
    return header->data;
}

SharedArrayHeader* get_shared_array_header(Heap* heap, Value v, int32_t type, int32_t* type_out) {
    ObjectSlot* slot = shared_slot(heap, v, type);
    if (!slot) return nullptr;
    if (type_out) *type_out = header_of(slot)->type;
    return header_of(slot);
}

bool is_shared_array(Heap* heap, Value v) { return shared_slot(heap, v, -1) != nullptr; }
