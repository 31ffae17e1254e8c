// The collector: non-moving mark and sweep over the object table. Marking recurses at most
// 999 levels below a root; deeper objects are left in the pending half of the bitmap and
// marked from there by later scans, so no structure can exhaust the machine stack. Before
// the sweep, weak references of dead targets are notified; the sweep then frees what stays
// unmarked, in groups of 32 slots, and the table may shrink at its end.
#include <cstring>

#include "runtime/array.h"
#include "runtime/const_string.h"
#include "runtime/gc.h"
#include "runtime/hash.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

constexpr int ROOT_BUDGET = 1000;  // a root's children get 999 levels
constexpr uint32_t SHRINK_STEP = 4096;

bool is_marked(const Heap* heap, uint32_t slot) {
    return (heap->marks[slot >> 5] >> (slot & 31)) & 1;
}
static void set_mark(Heap* heap, uint32_t slot) { heap->marks[slot >> 5] |= 1u << (slot & 31); }
static uint32_t* pending_words(Heap* heap) { return heap->marks + heap->size / 32; }

static bool mark(Heap* heap, uint32_t index, int budget);

// A reference word names a slot when it is inside the table.
static bool mark_word(Heap* heap, uint32_t word, int budget) {
    return word > 0 && word < heap->size && mark(heap, word, budget);
}

static bool mark_array_children(Heap* heap, const ObjectSlot* slot, int budget) {
    bool postponed = false;
    uint32_t words = bitmap_words(uint32_t(slot->length));
    for (uint32_t w = 0; w < words; w++) {
        for (uint32_t bits = slot->bits[w]; bits; bits &= bits - 1) {
            uint32_t i = w * 32 + uint32_t(__builtin_ctz(bits));
            if (i >= uint32_t(slot->length)) break;
            postponed |= mark_word(heap, read_raw(slot, i), budget - 1);
        }
    }
    return postponed;
}

static bool mark_hash_children(Heap* heap, const ObjectSlot* slot, int budget) {
    bool postponed = false;
    const uint32_t* data = static_cast<const uint32_t*>(slot->data);
    uint32_t data_words = 1u << slot->capacity;
    for (uint32_t w = 0; w * 32 < data_words; w++) {
        // Small hashes share the first bitmap word with their state bits.
        uint32_t bits = slot->bits[w];
        if (data_words - w * 32 < 32) bits &= (1u << (data_words - w * 32)) - 1;
        for (; bits; bits &= bits - 1)
            postponed |= mark_word(heap, data[w * 32 + uint32_t(__builtin_ctz(bits))], budget - 1);
    }
    return postponed;
}

static bool mark_handle_children(Heap* heap, const ObjectSlot* slot, int budget) {
    if (!(slot->flags & SLOT_VALUE_HANDLE) || !slot->data) return false;
    int32_t saved = heap->mark_context;
    heap->mark_context = budget;
    slot->callback(heap, HANDLE_OP_MARK_REFS, slot->data, nullptr);
    bool postponed = heap->mark_context < 0;
    heap->mark_context = saved;
    return postponed;
}

// Children of a marked slot; true when some marking had to be postponed.
static bool mark_children(Heap* heap, uint32_t index, int budget) {
    const ObjectSlot* slot = &heap->slots[index];
    if (slot_is_handle(slot)) return mark_handle_children(heap, slot, budget);
    if (slot->flags & SLOT_SHARED) return false;
    if (slot_is_array(slot)) return mark_array_children(heap, slot, budget);
    return mark_hash_children(heap, slot, budget);
}

static bool mark(Heap* heap, uint32_t index, int budget) {
    if (is_marked(heap, index) || heap->slots[index].length < 0) return false;
    if (budget <= 0) {
        pending_words(heap)[index >> 5] |= 1u << (index & 31);
        heap->marks_pending = true;
        return true;
    }
    set_mark(heap, index);
    return mark_children(heap, index, budget);
}

static void mark_root(Heap* heap, uint32_t index) {
    if (index == 0 || index >= heap->size || is_marked(heap, index)) return;
    if (heap->slots[index].length < 0) return;
    set_mark(heap, index);
    mark_children(heap, index, ROOT_BUDGET);
}

// Marks the postponed slots as roots until a scan of the pending bits finds none.
static void drain_pending(Heap* heap) {
    while (heap->marks_pending) {
        heap->marks_pending = false;
        uint32_t* pending = pending_words(heap);
        for (uint32_t w = 0; w < heap->size / 32; w++) {
            while (pending[w]) {
                uint32_t bit = uint32_t(__builtin_ctz(pending[w]));
                pending[w] &= pending[w] - 1;
                mark_root(heap, w * 32 + bit);
            }
        }
    }
}

void mark_value_as_root(Heap* heap, Value v) {
    if (!v.is_ref || !in_ref_range(v.value)) return;
    mark_root(heap, uint32_t(v.value));
    drain_pending(heap);
}

void mark_ref(Heap* heap, Value v) {
    if (!heap->collecting || !v.is_ref || v.value < 1 || uint32_t(v.value) >= heap->size) return;
    int32_t context = heap->mark_context < 0 ? -heap->mark_context : heap->mark_context;
    if (mark(heap, uint32_t(v.value), context - 1)) heap->mark_context = -context;
}

static void mark_value_array(Heap* heap, const int32_t* data, const uint8_t* flags,
                             int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++)
        if (flags[i] && data[i] > 0 && uint32_t(data[i]) < heap->size)
            mark(heap, uint32_t(data[i]), ROOT_BUDGET - 1);
}

// Static objects are never collected, so what they reference must live too. Constant
// strings (the usual static objects) have no children and cost only the flag test.
static void mark_static_children(Heap* heap) {
    for (uint32_t index = 1; index < heap->size; index++) {
        const ObjectSlot* slot = &heap->slots[index];
        if (!(slot->flags & SLOT_STATIC) || slot->length < 0 || (slot->flags & SLOT_CONST)) continue;
        mark_root(heap, index);
    }
}

static void mark_roots(Heap* heap) {
    mark_static_children(heap);
    mark_value_array(heap, heap->stack_data, heap->stack_flags, 0, heap->stack_length);
    mark_value_array(heap, heap->global_data, heap->global_flags, 1, heap->global_length);
    for (uint32_t i = 0; i < heap->temp_roots.length; i++) mark_root(heap, heap->temp_roots.slots[i]);
    for (uint32_t i = 0; i < heap->external_roots.length; i++)
        mark_root(heap, heap->external_roots.slots[i]);
    drain_pending(heap);
}

// ---- Sweep ----

void release_object_storage(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    if (slot_is_handle(slot) || (slot->flags & SLOT_SHARED)) return;
    if (slot->flags & SLOT_CONST) forget_const_string(heap, index);
    int64_t bytes = slot_is_array(slot) ? array_storage_bytes(slot->capacity, array_width(slot))
                                        : hash_storage_bytes(slot->capacity);
    account(heap, -bytes);
    free_object_block(heap, slot->bits, bytes);  // one block: bitmap, then data
    slot->bits = nullptr;
    slot->data = nullptr;
    slot->capacity = 0;
}

// Releases what a dead object holds outside its slot.
static void release_contents(Heap* heap, uint32_t index) {
    ObjectSlot* slot = &heap->slots[index];
    if (slot_is_handle(slot)) release_handle(heap, index);
    else if (slot->flags & SLOT_SHARED) release_shared_array(heap, index);
    else release_object_storage(heap, index);
}

struct SweepResult {
    uint32_t freed = 0;
    uint32_t kept = 0;
    uint32_t highest_kept = 0;
    uint32_t lowest_freed = 0;
};

// Frees one dead slot; a target whose weak records could not all be notified stays as an
// empty string-less 1-byte array so its number is not reused while a record names it.
static void sweep_slot(Heap* heap, uint32_t index, SweepResult* result) {
    release_contents(heap, index);
    ObjectSlot* slot = &heap->slots[index];
    if ((slot->flags & SLOT_WEAK_TARGET) && has_weak_records(heap, index)) {
        slot->type = TYPE_ARRAY8;
        slot->length = 0;
        slot->capacity = 0;
        slot->bits = nullptr;
        slot->data = nullptr;
        slot->flags &= ~(SLOT_HANDLE_MASK | SLOT_SHARED | SLOT_CONST);
        result->kept++;
        result->highest_kept = index;
        return;
    }
    std::memset(static_cast<void*>(slot), 0, sizeof(ObjectSlot));
    slot->length = -1;
    if (!result->freed) result->lowest_freed = index;
    result->freed++;
}

static SweepResult sweep(Heap* heap) {
    SweepResult result;
    for (uint32_t group = 0; group < heap->size / 32; group++) {
        uint32_t marks = heap->marks[group];
        if (marks == 0xFFFFFFFFu) {
            result.kept += 32;
            result.highest_kept = group * 32 + 31;
            continue;
        }
        for (uint32_t index = group * 32; index < group * 32 + 32; index++) {
            const ObjectSlot* slot = &heap->slots[index];
            if (slot->length < 0) continue;
            if (((marks >> (index & 31)) & 1) || (slot->flags & SLOT_STATIC)) {
                result.kept++;
                result.highest_kept = index;
                continue;
            }
            sweep_slot(heap, index, &result);
        }
    }
    return result;
}

// Cuts the table in steps of 4096, keeping 4096 or 8192 spare slots above the highest
// live one, so a heap that oscillates in size does not reallocate at every pass.
static void maybe_shrink(Heap* heap, const SweepResult& result) {
    if (heap->size <= SHRINK_STEP) return;
    uint32_t free_slots = heap->size - result.kept;
    uint32_t target = result.highest_kept / SHRINK_STEP * SHRINK_STEP +
                      (free_slots < SHRINK_STEP ? 2 * SHRINK_STEP : SHRINK_STEP);
    if (target < heap->size) shrink_table(heap, target);
}

uint32_t collect_pass(Heap* heap, uint32_t* lowest_freed) {
    heap->collecting = true;
    heap->collections++;
    heap->allocations_since_pass = 0;
    block_cache_trim(&heap->blocks);
    mark_roots(heap);
    notify_weak_targets(heap);
    SweepResult result = sweep(heap);
    std::memset(heap->marks, 0, size_t(heap->size / 32) * 2 * 4);
    if (result.freed && result.lowest_freed < heap->free_hint) heap->free_hint = result.lowest_freed;
    maybe_shrink(heap, result);
    heap->collecting = false;
    *lowest_freed = result.lowest_freed;
    return result.freed;
}

void collect_heap(Heap* heap) {
    if (heap->collecting) return;
    clear_temp_roots(heap);
    uint32_t lowest;
    do {
        heap->rerun = false;
        collect_pass(heap, &lowest);
    } while (heap->rerun);
}

// ---- Destruction ----

void release_heap_tables(Heap* heap);

// Releases every handle and shared array; true when a release function made new ones.
static bool release_outside_resources(Heap* heap) {
    uint64_t creations = heap->handle_creations;
    for (uint32_t index = 1; index < heap->size; index++) {
        ObjectSlot* slot = &heap->slots[index];
        if (slot->length < 0) continue;
        if (slot_is_handle(slot)) {
            release_handle(heap, index);
        } else if (slot->flags & SLOT_SHARED) {
            release_shared_array(heap, index);
            heap->slots[index].flags &= ~SLOT_SHARED;  // now an array without storage
            heap->slots[index].capacity = 0;
            heap->slots[index].length = 0;
        }
    }
    return heap->handle_creations != creations;
}

void destroy_heap(Heap* heap) {
    if (!heap) return;
    heap->collecting = true;  // release functions may allocate; nothing is collected now
    if (heap->had_handles)
        while (release_outside_resources(heap)) {
        }
    for (uint32_t index = 1; index < heap->size; index++) {
        ObjectSlot* slot = &heap->slots[index];
        if (slot->length < 0 || slot_is_handle(slot)) continue;
        engine_free(slot->bits);  // shared arrays were detached above
    }
    release_heap_tables(heap);
}
