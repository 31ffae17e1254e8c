// Heap creation, the object table (slot allocation, growth and shrinking), root lists,
// external references, the stack and globals, and per-heap data. Slot allocation is the
// only place where a collection can start on its own, so it is the one GC point of every
// operation that creates an object.
#include "runtime/heap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "runtime/core_natives.h"
#include "runtime/debug.h"
#include "runtime/engine.h"
#include "runtime/machine_code.h"
#include "runtime/memory.h"
#include "runtime/oriel.h"

static_assert(sizeof(Value) == 8, "a Value is two words");
static_assert(HEAP_RECORD_BYTES > 0);

static void init_free_slots(ObjectSlot* slots, uint32_t from, uint32_t to) {
    std::memset(static_cast<void*>(slots + from), 0, sizeof(ObjectSlot) * (to - from));
    for (uint32_t i = from; i < to; i++) slots[i].length = -1;
}

// Allocates a pair of parallel data/flag arrays (stack or globals) of `capacity` entries.
static bool alloc_value_arrays(int32_t** data, uint8_t** flags, int32_t capacity) {
    *data = static_cast<int32_t*>(engine_calloc(capacity, 4));
    *flags = static_cast<uint8_t*>(engine_calloc(capacity, 1));
    return *data && *flags;
}

static void free_heap_record(Heap* heap) {
    release_machine_code(heap);
    block_cache_release(&heap->blocks);
    engine_free(heap->slots);
    engine_free(heap->marks);
    engine_free(heap->stack_data);
    engine_free(heap->stack_flags);
    engine_free(heap->global_data);
    engine_free(heap->global_flags);
    delete heap;
}

Heap* create_heap() {
    debug_read_environment();
    Heap* heap = new (std::nothrow) Heap;
    if (!heap) return nullptr;
    block_cache_init(&heap->blocks, debug_switches.cache_object_blocks);
    heap->slots = static_cast<ObjectSlot*>(engine_malloc(sizeof(ObjectSlot) * INITIAL_TABLE_SLOTS));
    heap->marks = static_cast<uint32_t*>(engine_calloc(INITIAL_TABLE_SLOTS / 16, 4));
    bool ok = heap->slots && heap->marks &&
              alloc_value_arrays(&heap->stack_data, &heap->stack_flags, INITIAL_STACK_CAPACITY) &&
              alloc_value_arrays(&heap->global_data, &heap->global_flags,
                                 INITIAL_GLOBALS_CAPACITY);
    if (!ok) {
        free_heap_record(heap);
        return nullptr;
    }
    heap->execution.machine_code = machine_code_by_default();
    init_free_slots(heap->slots, 0, INITIAL_TABLE_SLOTS);
    heap->size = INITIAL_TABLE_SLOTS;
    heap->stack_capacity = INITIAL_STACK_CAPACITY;
    heap->global_capacity = INITIAL_GLOBALS_CAPACITY;
    heap->total_size = HEAP_RECORD_BYTES + table_accounted_bytes(INITIAL_TABLE_SLOTS) +
                       (INITIAL_STACK_CAPACITY + INITIAL_GLOBALS_CAPACITY) * STACK_ENTRY_BYTES;
    if (!register_core_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}

// Called by destroy_heap once every object is gone.
void release_heap_tables(Heap* heap) {
    engine_free(heap->temp_roots.slots);
    engine_free(heap->external_roots.slots);
    for (int32_t i = 0; i < heap->heap_data_capacity; i++) {
        HeapDataEntry& entry = heap->heap_data[i];
        if (entry.data && entry.free_function) entry.free_function(entry.data);
    }
    engine_free(heap->heap_data);
    free_heap_record(heap);
}

// ---- Table growth ----

static uint32_t next_table_size(uint32_t size) {
    uint32_t grown = size < 4096 ? size * 2 : size + 4096;
    return grown > MAX_TABLE_SLOTS ? MAX_TABLE_SLOTS : grown;
}

// Reallocates the mark bitmap for a new table size, keeping both halves' bits for the
// slots that remain.
static bool resize_marks(Heap* heap, uint32_t new_size) {
    uint32_t old_words = heap->size / 32, new_words = new_size / 32;
    uint32_t* marks = static_cast<uint32_t*>(engine_calloc(new_words * 2, 4));
    if (!marks) return false;
    uint32_t keep = old_words < new_words ? old_words : new_words;
    std::memcpy(marks, heap->marks, keep * 4);
    std::memcpy(marks + new_words, heap->marks + old_words, keep * 4);
    engine_free(heap->marks);
    heap->marks = marks;
    return true;
}

bool grow_table(Heap* heap) {
    if (heap->size >= heap->table_limit) return false;
    uint32_t new_size = std::min(next_table_size(heap->size), heap->table_limit);
    void* slots = engine_realloc(heap->slots, sizeof(ObjectSlot) * new_size);
    if (!slots) return false;
    heap->slots = static_cast<ObjectSlot*>(slots);
    if (!resize_marks(heap, new_size)) return false;  // the larger slot block is harmless
    init_free_slots(heap->slots, heap->size, new_size);
    account(heap, table_accounted_bytes(new_size) - table_accounted_bytes(heap->size));
    heap->size = new_size;
    return true;
}

void shrink_table(Heap* heap, uint32_t new_size) {
    if (!resize_marks(heap, new_size)) return;  // keeping the larger table is always safe
    void* slots = engine_realloc(heap->slots, sizeof(ObjectSlot) * new_size);
    if (slots) heap->slots = static_cast<ObjectSlot*>(slots);
    account(heap, table_accounted_bytes(new_size) - table_accounted_bytes(heap->size));
    heap->size = new_size;
    if (heap->free_hint >= new_size) heap->free_hint = 1;
}

// ---- Slot allocation ----

// Runs the threshold pass and moves the threshold to a quarter above the accounted size.
static void apply_threshold(Heap* heap) {
    if (heap->total_size <= heap->collect_threshold) return;
    uint32_t lowest;
    if (!heap->collecting) collect_pass(heap, &lowest);
    while (heap->collect_threshold < heap->total_size + heap->total_size / 4)
        heap->collect_threshold *= 2;
    while (heap->total_size < heap->collect_threshold / 4 && heap->collect_threshold / 2 > 1)
        heap->collect_threshold /= 2;
}

// The slots an allocation may take: all of them while an error value is made, else all but
// the error reserve once the table has reached its limit.
static uint32_t usable_slots(const Heap* heap) {
    uint32_t held_back = heap->table_limit - ERROR_RESERVE_SLOTS;
    return heap->error_reserve_open || heap->size < held_back ? heap->size : held_back;
}

static uint32_t find_free_slot(Heap* heap) {
    uint32_t end = usable_slots(heap);
    for (uint32_t i = heap->free_hint; i < end; i++) {
        if (heap->slots[i].length < 0) {
            heap->free_hint = i + 1;
            return i;
        }
    }
    return 0;
}

// One collection pass for room: the lowest slot it freed, or 0 when it freed none that an
// allocation may take (or the shrink cut them away).
static uint32_t collect_for_room(Heap* heap, uint32_t* freed) {
    uint32_t lowest = 0;
    *freed = collect_pass(heap, &lowest);
    return *freed && lowest < usable_slots(heap) ? lowest : 0;
}

// No free slot past the hint: collect, then grow. A pass that frees more than a quarter of
// the table saves the growth. The pass is skipped while fewer than a quarter of the table's
// slots were handed out since the last one: a heap that only grows would otherwise pay a
// full pass per 4096-slot step, quadratic in its size (the threshold rule still bounds the
// memory of dead objects). A table that cannot grow is collected all the same, since its
// dead objects are then the only room left.
static uint32_t make_room(Heap* heap) {
    uint32_t freed = 0, found = 0;
    bool collected = false;
    if (!heap->collecting && heap->allocations_since_pass >= heap->size / 4) {
        collected = true;
        found = collect_for_room(heap, &freed);
        if (found && freed > heap->size / 4) {
            heap->free_hint = found + 1;
            return found;
        }
    }
    uint32_t first_new = heap->size;
    if (!grow_table(heap) || first_new >= usable_slots(heap)) first_new = 0;
    if (!found && !first_new && !collected && !heap->collecting) {
        found = collect_for_room(heap, &freed);
    }
    uint32_t slot = found ? found : first_new;
    if (slot) heap->free_hint = slot + 1;
    return slot;
}

uint32_t alloc_slot(Heap* heap, int32_t type) {
    apply_threshold(heap);
    if (debug_switches.collect_every_allocation && !heap->collecting) {
        uint32_t lowest;
        collect_pass(heap, &lowest);
    }
    uint32_t index = find_free_slot(heap);
    if (!index) index = make_room(heap);
    if (!index) return 0;
    heap->allocations_since_pass++;
    ObjectSlot* slot = &heap->slots[index];
    std::memset(static_cast<void*>(slot), 0, sizeof(ObjectSlot));
    slot->type = type;
    if (heap->collecting) heap->marks[index >> 5] |= 1u << (index & 31);
    return index;
}

void release_new_slot(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    std::memset(static_cast<void*>(slot), 0, sizeof(ObjectSlot));
    slot->length = -1;
    if (index < heap->free_hint) heap->free_hint = index;
}

Value finish_new_object(Heap* heap, uint32_t index) {
    if (root_list_add(heap, &heap->temp_roots, index) != 0) {
        release_object_storage(heap, index);
        release_new_slot(heap, index);
        return NONE_VALUE;
    }
    return ref_value_of(static_cast<int32_t>(index));
}

// ---- Root lists ----

int root_list_add(Heap* heap, RootList* list, uint32_t slot) {
    if (list->length == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : 16;
        void* grown = engine_realloc(list->slots, size_t(capacity) * 4);
        if (!grown) return OUT_OF_MEMORY;
        list->slots = static_cast<uint32_t*>(grown);
        account(heap, int64_t(capacity - list->capacity) * ROOT_ENTRY_BYTES);
        list->capacity = capacity;
    }
    list->slots[list->length++] = slot;
    return OK;
}

// Empties the temporary roots; a list that grew large is released so a burst of
// allocations does not keep its root space forever.
void clear_temp_roots(Heap* heap) {
    RootList* list = &heap->temp_roots;
    list->length = 0;
    if (list->capacity > 4096) {
        engine_free(list->slots);
        account(heap, -int64_t(list->capacity) * ROOT_ENTRY_BYTES);
        list->slots = nullptr;
        list->capacity = 0;
    }
}

int ref_value(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || slot->external_refs == EXTERNAL_REFS_STUCK) return OK;
    if (slot->external_refs == 0) {
        int error = root_list_add(heap, &heap->external_roots, uint32_t(v.value));
        if (error) return error;
        slot = &heap->slots[v.value];
    }
    slot->external_refs = slot->external_refs + 1;
    return OK;
}

void unref_value(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || slot->external_refs == 0 || slot->external_refs == EXTERNAL_REFS_STUCK) return;
    slot->external_refs = slot->external_refs - 1;
    if (slot->external_refs != 0) return;
    RootList* list = &heap->external_roots;
    for (uint32_t i = 0; i < list->length; i++) {
        if (list->slots[i] == uint32_t(v.value)) {
            list->slots[i] = list->slots[--list->length];
            return;
        }
    }
}

int set_protected(Heap* heap, Value v, bool flag) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    slot->flags = flag ? (slot->flags | SLOT_PROTECTED) : (slot->flags & ~SLOT_PROTECTED);
    return OK;
}

bool is_protected(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && (slot->flags & SLOT_PROTECTED);
}

int64_t get_heap_size(Heap* heap) { return heap->total_size; }
void adjust_heap_size(Heap* heap, int64_t bytes) { account(heap, bytes); }

// ---- Stack and globals ----

// Grows a pair of parallel value arrays to at least `needed` entries by doubling.
static int grow_value_arrays(Heap* heap, int32_t** data, uint8_t** flags, int32_t* capacity,
                             int32_t needed) {
    if (needed <= *capacity) return OK;
    int64_t grown = *capacity ? *capacity : 8;
    while (grown < needed) grown *= 2;
    if (grown > 0x7FFFFFFF / 4) return OUT_OF_MEMORY;
    void* new_data = engine_realloc(*data, size_t(grown) * 4);
    if (!new_data) return OUT_OF_MEMORY;
    *data = static_cast<int32_t*>(new_data);
    void* new_flags = engine_realloc(*flags, size_t(grown));
    if (!new_flags) return OUT_OF_MEMORY;  // the larger data block is harmless
    *flags = static_cast<uint8_t*>(new_flags);
    std::memset(*data + *capacity, 0, size_t(grown - *capacity) * 4);
    std::memset(*flags + *capacity, 0, size_t(grown - *capacity));
    account(heap, (grown - *capacity) * STACK_ENTRY_BYTES);
    *capacity = int32_t(grown);
    return OK;
}

int reserve_stack(Heap* heap, int32_t entries) {
    return grow_value_arrays(heap, &heap->stack_data, &heap->stack_flags, &heap->stack_capacity,
                             entries);
}

int reserve_globals(Heap* heap, int32_t entries) {
    return grow_value_arrays(heap, &heap->global_data, &heap->global_flags,
                             &heap->global_capacity, entries);
}

// ---- Per-heap data ----

static std::atomic<int> heap_key_counter{0};

void alloc_heap_key(int* key) {
    std::atomic_ref<int> variable(*key);
    if (variable.load() != 0) return;
    int fresh = heap_key_counter.fetch_add(1) + 1;
    int expected = 0;
    variable.compare_exchange_strong(expected, fresh);
}

int set_heap_data(Heap* heap, int key, void* data, DataFreeFunction free_function) {
    if (key < 1) {
        if (data && free_function) free_function(data);
        return HASH_KEY_NOT_FOUND;
    }
    if (key >= heap->heap_data_capacity) {
        int64_t capacity = heap->heap_data_capacity ? heap->heap_data_capacity : 4;
        while (capacity <= key) capacity *= 2;
        void* grown = engine_realloc(heap->heap_data, size_t(capacity) * sizeof(HeapDataEntry));
        if (!grown) {
            if (data && free_function) free_function(data);
            return OUT_OF_MEMORY;
        }
        heap->heap_data = static_cast<HeapDataEntry*>(grown);
        std::memset(static_cast<void*>(heap->heap_data + heap->heap_data_capacity), 0,
                    size_t(capacity - heap->heap_data_capacity) * sizeof(HeapDataEntry));
        heap->heap_data_capacity = int32_t(capacity);
    }
    HeapDataEntry old = heap->heap_data[key];
    if (old.data && old.free_function) old.free_function(old.data);
    heap->heap_data[key] = HeapDataEntry{data, free_function};
    return OK;
}

void* get_heap_data(Heap* heap, int key) {
    if (key < 1 || key >= heap->heap_data_capacity) return nullptr;
    return heap->heap_data[key].data;
}
