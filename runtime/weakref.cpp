// Weak references: value handles that name a target without keeping it alive. Each target
// with weak references has a chain of records; when the target dies, each record is
// detached and its container (if any) notified: an array container gets the weak
// reference or key appended, a hash container loses the entry under it.
#include <cstdint>
#include <cstdlib>

#include "runtime/array.h"
#include "runtime/gc.h"
#include "runtime/hash.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

constexpr int32_t NO_KEY = 2;

struct WeakRefRecord {
    uint64_t id;
    uint32_t target;     // 0 once detached
    uint32_t self;       // the weak reference's own slot
    uint32_t container;  // array or hash slot, or 0
    int32_t key_value;
    int32_t key_flag;    // 0 or 1, or NO_KEY
    WeakRefRecord* next;
};

static Value record_key(const WeakRefRecord* record) {
    return Value{record->key_value, record->key_flag};
}

// Takes a record out of its target's chain; the target loses its flag with its last record.
static void unlink_record(Heap* heap, WeakRefRecord* record) {
    if (!record->target) return;
    auto it = heap->weak_refs.find(record->target);
    if (it == heap->weak_refs.end()) return;
    WeakRefRecord** link = &it->second;
    while (*link && *link != record) link = &(*link)->next;
    if (*link) *link = record->next;
    if (!it->second) {
        heap->weak_refs.erase(it);
        if (record->target < heap->size) heap->slots[record->target].flags &= ~SLOT_WEAK_TARGET;
    }
    record->target = 0;
    record->next = nullptr;
}

static void* weak_ref_callback(Heap* heap, int operation, void* pointer, void* argument) {
    auto* record = static_cast<WeakRefRecord*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            unlink_record(heap, record);
            engine_free(record);
            return nullptr;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(
                uintptr_t(record->id == static_cast<WeakRefRecord*>(argument)->id));
        case HANDLE_OP_HASH:
            return reinterpret_cast<void*>(uintptr_t(uint32_t(record->id) ^ uint32_t(record->id >> 32)));
        case HANDLE_OP_MARK_REFS:
            if (record->container) mark_ref(heap, ref_value_of(int32_t(record->container)));
            if (record->key_flag == 1) mark_ref(heap, record_key(record));
            return nullptr;
        default: return nullptr;  // weak references are not copied between heaps
    }
}

static WeakRefRecord* weak_record(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || !(slot->flags & SLOT_VALUE_HANDLE) || slot->type != HANDLE_TYPE_WEAK_REF)
        return nullptr;
    return static_cast<WeakRefRecord*>(slot->data);
}

bool is_weak_ref(Heap* heap, Value v) { return weak_record(heap, v) != nullptr; }

int get_weak_ref(Heap* heap, Value v, Value* target) {
    if (v == NONE_VALUE) {
        *target = NONE_VALUE;
        return OK;
    }
    WeakRefRecord* record = weak_record(heap, v);
    if (!record) return INVALID_ARRAY_ACCESS;
    *target = record->target ? ref_value_of(int32_t(record->target)) : NONE_VALUE;
    return OK;
}

bool has_weak_records(const Heap* heap, uint32_t slot) { return heap->weak_refs.count(slot) != 0; }

// The record of the target that a new request would duplicate: same container and key, or
// both without container (the key only matters for a container).
static WeakRefRecord* matching_record(Heap* heap, uint32_t target, uint32_t container,
                                      Value key, int32_t key_flag) {
    auto it = heap->weak_refs.find(target);
    if (it == heap->weak_refs.end()) return nullptr;
    for (WeakRefRecord* r = it->second; r; r = r->next) {
        if (r->container != container) continue;
        if (!container || (r->key_flag == key_flag && (key_flag == NO_KEY || r->key_value == key.value)))
            return r;
    }
    return nullptr;
}

// Checks the arguments of create_weak_ref; 0 when they are usable.
static int check_weak_ref_args(Heap* heap, Value target, Value container, const Value* key) {
    ObjectSlot* slot = live_slot(heap, target);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (weak_record(heap, target)) return NESTED_WEAK_REFERENCE;
    if (container != NONE_VALUE) {
        ObjectSlot* holder = live_slot(heap, container);
        if (!holder || slot_is_handle(holder)) return INVALID_ARRAY_ACCESS;
        // Notification appends to array containers, so they must accept any value.
        if (slot_is_array(holder) && (holder->flags & (SLOT_SHARED | SLOT_CONST)))
            return INVALID_ARRAY_ACCESS;
    }
    if (key && weak_record(heap, *key)) return NESTED_WEAK_REFERENCE;
    return OK;
}

// Grows an array container by one 4-byte element and shrinks it back, so the append at
// notification time needs neither memory nor widening.
static int reserve_notification_room(Heap* heap, Value container) {
    ObjectSlot* slot = live_slot(heap, container);
    if (!slot_is_array(slot)) return OK;
    int32_t length = slot->length;
    if (length == 0x7FFFFFFF) return OUT_OF_MEMORY;
    int error = resize_array(heap, slot, length + 1);
    if (error) return error;
    error = store_elem(heap, slot, uint32_t(length), int_value(-1));
    (void)resize_array(heap, slot, length);  // shrinking cannot fail
    return error;
}

// Chains a record at the head of its target's chain; false when the table cannot grow.
static bool link_record(Heap* heap, WeakRefRecord* record) {
    try {
        WeakRefRecord*& head = heap->weak_refs[record->target];
        record->next = head;
        head = record;
    } catch (...) {
        return false;
    }
    heap->slots[record->target].flags |= SLOT_WEAK_TARGET;
    return true;
}

int create_weak_ref(Heap* heap, Value target, Value container, const Value* key, Value* out) {
    if (target == NONE_VALUE) {
        *out = NONE_VALUE;
        return OK;
    }
    int error = check_weak_ref_args(heap, target, container, key);
    if (error) return error;
    uint32_t container_slot = container == NONE_VALUE ? 0 : uint32_t(container.value);
    Value key_value = key ? *key : NONE_VALUE;
    int32_t key_flag = key ? key->is_ref : NO_KEY;
    if (WeakRefRecord* r = matching_record(heap, uint32_t(target.value), container_slot, key_value, key_flag)) {
        *out = ref_value_of(int32_t(r->self));
        return OK;
    }
    if (container_slot && (error = reserve_notification_room(heap, container)) != 0) return error;
    auto* record = static_cast<WeakRefRecord*>(engine_calloc(1, sizeof(WeakRefRecord)));
    if (!record) return OUT_OF_MEMORY;
    *record = WeakRefRecord{heap->next_weak_ref_id++, 0, 0, container_slot, key_value.value,
                            key_flag, nullptr};
    Value handle = create_value_handle(heap, HANDLE_TYPE_WEAK_REF, record, weak_ref_callback);
    if (!handle.value) return OUT_OF_MEMORY;  // the callback released the unlinked record
    record->self = uint32_t(handle.value);
    record->target = uint32_t(target.value);
    if (!link_record(heap, record)) {
        record->target = 0;  // the handle stays, detached, and is collected in time
        return OUT_OF_MEMORY;
    }
    *out = handle;
    return OK;
}

// ---- Notification ----

// Delivers one record's notification; false when it failed for lack of memory.
static bool notify_record(Heap* heap, WeakRefRecord* record) {
    uint32_t c = record->container;
    // A dying container cannot be observed; the record just detaches.
    if (!c || c >= heap->size || heap->slots[c].length < 0) return true;
    if (!is_marked(heap, c) && !(heap->slots[c].flags & SLOT_STATIC)) return true;
    Value item = record->key_flag == NO_KEY ? ref_value_of(int32_t(record->self)) : record_key(record);
    Value holder = ref_value_of(int32_t(c));
    if (slot_is_array(&heap->slots[c])) {
        if (append_array_elem(heap, holder, item) != 0) return false;
        mark_value_as_root(heap, item);  // now reachable from a live container
        return true;
    }
    int error = hash_remove(heap, &heap->slots[c], item, nullptr);
    if (error == OK) heap->rerun = true;  // the entry may have kept other objects alive
    return error != OUT_OF_MEMORY;
}

// Notifies every record of one dead target, keeping only those that failed chained.
static void notify_target(Heap* heap, uint32_t target) {
    auto it = heap->weak_refs.find(target);
    if (it == heap->weak_refs.end()) return;
    WeakRefRecord* chain = it->second;
    WeakRefRecord* kept = nullptr;
    WeakRefRecord** tail = &kept;
    while (chain) {
        WeakRefRecord* record = chain;
        chain = chain->next;
        record->next = nullptr;
        if (notify_record(heap, record)) {
            record->target = 0;
            record->container = 0;
        } else {
            *tail = record;
            tail = &record->next;
        }
    }
    it = heap->weak_refs.find(target);  // notification never inserts, but stay safe
    if (kept) {
        it->second = kept;
    } else {
        heap->weak_refs.erase(it);
        heap->slots[target].flags &= ~SLOT_WEAK_TARGET;
    }
}

void notify_weak_targets(Heap* heap) {
    if (heap->weak_refs.empty()) return;
    // The table changes while records detach, so the dead targets are listed first.
    size_t count = 0;
    auto* targets = static_cast<uint32_t*>(engine_malloc(heap->weak_refs.size() * 4));
    if (!targets) return;  // the targets stay reserved and are retried by a later pass
    for (auto& entry : heap->weak_refs) {
        uint32_t t = entry.first;
        if (t < heap->size && !is_marked(heap, t) && !(heap->slots[t].flags & SLOT_STATIC))
            targets[count++] = t;
    }
    for (size_t i = 0; i < count; i++)
        if (!is_marked(heap, targets[i])) notify_target(heap, targets[i]);
    engine_free(targets);
}

// ---- Copying ----

int get_weak_ref_parts(Heap* heap, Value weak_ref, Value* target, Value* container, Value* key,
                       bool* has_key) {
    WeakRefRecord* record = weak_record(heap, weak_ref);
    if (!record) return INVALID_ARRAY_ACCESS;
    *target = record->target ? ref_value_of(int32_t(record->target)) : NONE_VALUE;
    *container = record->container ? ref_value_of(int32_t(record->container)) : NONE_VALUE;
    *has_key = record->key_flag != NO_KEY;
    *key = *has_key ? record_key(record) : NONE_VALUE;
    return OK;
}

Value create_empty_weak_ref(Heap* heap) {
    auto* record = static_cast<WeakRefRecord*>(engine_calloc(1, sizeof(WeakRefRecord)));
    if (!record) return NONE_VALUE;
    *record = WeakRefRecord{heap->next_weak_ref_id++, 0, 0, 0, 0, NO_KEY, nullptr};
    Value handle = create_value_handle(heap, HANDLE_TYPE_WEAK_REF, record, weak_ref_callback);
    if (handle.value) record->self = uint32_t(handle.value);
    return handle;
}
