// The Heap: one independent script world. It owns the object table (slots addressed by
// 23-bit numbers, so a reference is just a slot number), the stack and the global variables
// (both collector roots), the root lists, and the side tables of weak references, shared
// arrays and constant strings. Later layers add their own fields to struct Heap here.
//
// Invariant: a slot is free exactly when its length is -1; a live slot's kind (array, hash,
// handle) never changes, except that an array may widen its element size.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/block_cache.h"
#include "runtime/error_code.h"
#include "runtime/execution_state.h"
#include "runtime/handle_types.h"
#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;
struct SharedArrayHeader;
struct WeakRefRecord;

// Slot flag byte.
constexpr uint8_t SLOT_STRING = 0x01;
constexpr uint8_t SLOT_HANDLE_MASK = 0x06;
constexpr uint8_t SLOT_PLAIN_HANDLE = 0x02;
constexpr uint8_t SLOT_VALUE_HANDLE = 0x04;
constexpr uint8_t SLOT_STATIC = 0x08;        // referenced by loaded code, never collected
constexpr uint8_t SLOT_CONST = 0x10;         // constant (interned) string
constexpr uint8_t SLOT_SHARED = 0x20;
constexpr uint8_t SLOT_WEAK_TARGET = 0x40;   // has at least one weak-reference record
constexpr uint8_t SLOT_PROTECTED = 0x80;     // stored for the task library, never tested here

// The type field of an array names its element width.
constexpr int32_t TYPE_ARRAY8 = -257;
constexpr int32_t TYPE_ARRAY16 = -65537;
constexpr int32_t TYPE_ARRAY32 = -1;

constexpr uint32_t EXTERNAL_REFS_STUCK = 0xFFFFFF;  // a saturated count never changes again

struct ObjectSlot {
    union {
        uint32_t* bits;                    // arrays and hashes: reference bits and more;
                                           // shared arrays: the words after the header
        HandleFreeFunction free_function;  // plain handles
        HandleCallback callback;           // value handles
    };
    void* data;         // elements, hash words, or the handle's pointer
    uint32_t capacity;  // arrays: elements allocated; hashes: the power s
    int32_t length;     // arrays: elements; hashes: live entries; -1: free slot
    int32_t type;       // arrays: TYPE_ARRAY*; hashes: insertions since rebuild; handles: type
    uint32_t external_refs : 24;
    uint32_t flags : 8;
};

struct RootList {
    uint32_t* slots = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
};

struct HeapDataEntry {
    void* data;
    DataFreeFunction free_function;
};

// Sizes the collector threshold is measured in. The object table is accounted at 24 bytes
// per slot plus its two mark bits, the stack and globals at 5 bytes per entry (4 data, 1
// flag), root lists at 4 bytes per entry; HEAP_RECORD_BYTES makes an empty Heap 6776 bytes.
constexpr int64_t SLOT_ACCOUNTED_BYTES = 24;
constexpr int64_t STACK_ENTRY_BYTES = 5;
constexpr int64_t ROOT_ENTRY_BYTES = 4;
constexpr uint32_t INITIAL_TABLE_SLOTS = 256;
constexpr int32_t INITIAL_STACK_CAPACITY = 8;
constexpr int32_t INITIAL_GLOBALS_CAPACITY = 8;
constexpr int32_t DEFAULT_MAX_STACK_SIZE = 8192;
constexpr int64_t EMPTY_HEAP_BYTES = 6776;
constexpr int64_t INITIAL_COLLECT_THRESHOLD = 16384;
// A table grown to its limit holds its last slots back for error values: a script that
// fills the table still receives an "out of memory" error with a trace (message, the error
// array, the trace array and its lines), not a bare 1.
constexpr uint32_t ERROR_RESERVE_SLOTS = 64;

inline int64_t table_accounted_bytes(uint32_t slots) {
    return slots * SLOT_ACCOUNTED_BYTES + slots / 4;
}
constexpr int64_t HEAP_RECORD_BYTES = EMPTY_HEAP_BYTES - (256 * SLOT_ACCOUNTED_BYTES + 256 / 4) -
                                      (INITIAL_STACK_CAPACITY + INITIAL_GLOBALS_CAPACITY) *
                                          STACK_ENTRY_BYTES;

struct Heap {
    // Object table. `size` is a multiple of 32; slot 0 is never used.
    ObjectSlot* slots = nullptr;
    uint32_t size = 0;
    uint32_t free_hint = 1;
    uint32_t* marks = nullptr;  // size/32 words of mark bits, then size/32 of pending bits
    // The table never grows past this many slots: MAX_TABLE_SLOTS, lower only in tests.
    uint32_t table_limit = MAX_TABLE_SLOTS;
    int32_t error_reserve_open = 0;  // an error value is being made: its reserve is open

    int64_t total_size = 0;  // accounted bytes
    int64_t collect_threshold = INITIAL_COLLECT_THRESHOLD;

    // Collector state.
    bool collecting = false;
    bool rerun = false;          // a weak-reference notification removed hash entries
    bool marks_pending = false;  // some marking was postponed to the pending bits
    int32_t mark_context = 0;    // budget of the value handle whose marks run, negated once
                                 // one of them was postponed
    uint64_t collections = 0;    // passes run, for statistics
    uint32_t allocations_since_pass = 0;
    bool had_handles = false;    // ever held a handle or shared array
    uint64_t handle_creations = 0;
    BlockCache blocks;           // freed object storage kept for reuse

    // Stack: parallel arrays of data words and flags.
    int32_t* stack_data = nullptr;
    uint8_t* stack_flags = nullptr;
    int32_t stack_length = 0;
    int32_t stack_capacity = 0;
    int32_t max_stack_size = DEFAULT_MAX_STACK_SIZE;
    int32_t error_base = 0;

    // Global variables of all loaded scripts; index 0 is never used.
    int32_t* global_data = nullptr;
    uint8_t* global_flags = nullptr;
    int32_t global_length = 1;
    int32_t global_capacity = 0;

    RootList temp_roots;      // objects made by engine operations since the last reset
    RootList external_roots;  // slots whose external count is above 0
    // Converted buffers handed out by lock_array and not yet unlocked: unlock_array frees
    // exactly these, even when their array is gone (a direct pointer is never freed).
    std::vector<void*> lock_buffers;

    // Weak-reference chains by target slot number, and the id counter of their records.
    std::unordered_map<uint32_t, WeakRefRecord*> weak_refs;
    uint64_t next_weak_ref_id = 0;
    // One slot per shared memory block, keyed "type,data,length,element size,free data".
    std::unordered_map<std::string, uint32_t> shared_arrays;
    // Constant strings by content hash (several slots may share a hash).
    std::unordered_multimap<uint32_t, uint32_t> const_strings;

    HeapDataEntry* heap_data = nullptr;
    int32_t heap_data_capacity = 0;

    // Loaded code: code store, line and function tables, natives, scripts.
    Program program;

    // Execution time limit: the deadline in microseconds of the monotonic clock, 0 for
    // none, -1 for "no deadline, but compile time checks" (so stop_execution can act).
    int64_t time_deadline = 0;
    ExecutionState execution;
};

// Scripts compiled while a deadline is set contain time checks.
inline bool heap_has_time_limit(const Heap* heap) { return heap->time_deadline != 0; }

// ---- Object table (heap.cpp) ----

// The live slot a value refers to, or nullptr for anything else.
inline ObjectSlot* live_slot(Heap* heap, Value v) {
    if (!v.is_ref || v.value < 1 || static_cast<uint32_t>(v.value) >= heap->size) return nullptr;
    ObjectSlot* slot = &heap->slots[v.value];
    return slot->length < 0 ? nullptr : slot;
}

inline bool slot_is_handle(const ObjectSlot* slot) { return slot->flags & SLOT_HANDLE_MASK; }
inline bool slot_is_array(const ObjectSlot* slot) {
    return !slot_is_handle(slot) && slot->type < 0;
}
inline bool slot_is_hash(const ObjectSlot* slot) {
    return !slot_is_handle(slot) && slot->type >= 0;
}
inline int array_width(const ObjectSlot* slot) {
    return slot->type == TYPE_ARRAY8 ? 1 : slot->type == TYPE_ARRAY16 ? 2 : 4;
}
inline int32_t array_type_for_width(int width) {
    return width == 1 ? TYPE_ARRAY8 : width == 2 ? TYPE_ARRAY16 : TYPE_ARRAY32;
}

// Adds bytes (negative to release) to the accounted size.
inline void account(Heap* heap, int64_t bytes) { heap->total_size += bytes; }

// Takes a free slot (collecting or growing the table as needed) and initialises it with the
// type; 0 when the table cannot grow. The caller fills in storage and flags.
uint32_t alloc_slot(Heap* heap, int32_t type);

// Opens the slots held back for error values to the allocations of one error value.
class ErrorReserve {
public:
    explicit ErrorReserve(Heap* heap) : heap_(heap) { ++heap->error_reserve_open; }
    ~ErrorReserve() { --heap_->error_reserve_open; }
    ErrorReserve(const ErrorReserve&) = delete;
    ErrorReserve& operator=(const ErrorReserve&) = delete;

private:
    Heap* heap_;
};

// Turns a slot made by the current operation back into a free slot (its storage must
// already be released).
void release_new_slot(Heap* heap, uint32_t slot);

// Adds a new object to the temporary roots and returns its value; on failure releases the
// slot (with release_object_storage) and returns none.
Value finish_new_object(Heap* heap, uint32_t slot);

[[nodiscard]] int root_list_add(Heap* heap, RootList* list, uint32_t slot);
void clear_temp_roots(Heap* heap);

// Grows the table by one step; false at the cap or when memory runs out.
[[nodiscard]] bool grow_table(Heap* heap);
// Cuts the table to `slots` entries (all beyond must be free).
void shrink_table(Heap* heap, uint32_t slots);

// ---- Storage release (gc.cpp) ----

// Frees an array's, string's or hash's storage and subtracts its bytes (constant strings
// leave the constant table first). Handles and shared arrays are not touched.
void release_object_storage(Heap* heap, uint32_t slot);

// One collection pass; returns the number of freed slots and records the lowest one.
uint32_t collect_pass(Heap* heap, uint32_t* lowest_freed);
