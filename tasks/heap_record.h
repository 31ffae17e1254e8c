// What the heap natives share: the HeapRecord behind heap handles, the bookkeeping that keeps
// an inner Heap alive while an operation on it calls back into the outer Heap, and the value
// pairs ([value word, reference flag]) through which the outer Heap names inner values.
//
// The one idea to hold on to: an inner Heap is only ever destroyed when no operation on it is
// in progress. heap_destroy#1 called from inside such an operation (from an inner native's
// outer function, a load function, a handle object's method) only marks the record destroyed;
// the outermost operation destroys the Heap when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/oriel.h"
#include "tasks/task_library.h"

struct HeapRecord;

// The outer side of an inner handle made by heap_create_handle#2. Fields of the outer object:
// the methods destroy, compare, calc_hash, to_string and mark_refs, in this order.
struct HeapHandleObject {
    Heap* outer;
    Value object;
    HeapRecord* record;
    Value handle;  // the heap handle, in the outer Heap
    HeapHandleObject* previous = nullptr;
    HeapHandleObject* next = nullptr;
};

enum HandleMethod : int32_t {
    HANDLE_METHOD_DESTROY = 0,
    HANDLE_METHOD_COMPARE = 1,
    HANDLE_METHOD_CALC_HASH = 2,
    HANDLE_METHOD_TO_STRING = 3,
    HANDLE_METHOD_MARK_REFS = 4,
};

// An inner native bound to an outer function (heap_register_native_function#4).
struct NativeBinding {
    HeapRecord* record;
    Value function;  // outer
    Value data;      // outer
};

struct HeapRecord {
    // One for the heap handle, one per async heap handle (in any Heap).
    std::atomic<int32_t> refs{1};
    // Guards `heap` against async_heap_stop_execution#1 from other threads.
    std::mutex lock;
    Heap* heap = nullptr;
    bool full = false;  // made by heap_create_full#0: `callbacks` are valid
    TaskLibraryCallbacks callbacks{};

    // Everything below belongs to the thread of the outer Heap.
    Heap* outer = nullptr;
    Value handle;             // the heap handle in the outer Heap
    bool destroyed = false;   // natives refuse the record; `heap` may still finish an operation
    bool outer_gone = false;  // the heap handle was freed: no more calls into the outer Heap
    int32_t busy = 0;         // operations on the inner Heap in progress
    int32_t in_methods = 0;   // handle object methods running inside an inner operation
    HeapHandleObject* objects = nullptr;  // list of the live handle objects
    std::vector<Value> pending_destroy;   // outer objects whose destroy method is due
    std::vector<NativeBinding*> natives;
};

// Drops one reference; the last one frees the record.
void release_heap_record(HeapRecord* record);

// Keeps the record's inner Heap from being destroyed while an operation runs on it.
class BusyScope {
public:
    explicit BusyScope(HeapRecord* record) : record_(record) {
        if (record_) record_->busy++;
    }
    ~BusyScope() {
        if (record_) record_->busy--;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    HeapRecord* record_;
};

// Destroys the inner Heap when no operation is left on it and the record was marked
// destroyed, then calls the destroy methods that became due. `keep` values (a native's result
// and error) are externally referenced meanwhile, since those calls run outer script code.
void finish_heap_operation(HeapRecord* record, Value keep_result, Value keep_error);

// The record of a heap handle argument with its Heap still present; nullptr after storing
// "invalid heap" or "heap is already destroyed" in *error.
HeapRecord* heap_record_argument(Heap* heap, Value value, Value* error);

// ---- Value pairs ----

// A new outer pair for an inner value; none when memory runs out.
Value make_pair(Heap* outer, Value inner_value);

// Reads the inner value a pair names: 0 or the ErrorCode of a bad pair, including a reference
// flag on a word that names neither a live object nor a function of the inner Heap.
[[nodiscard]] int read_pair(Heap* outer, Heap* inner, Value pair, Value* out);

// True when a word of an inner Heap can be stored there: integers, floats, live objects and
// the Heap's function references.
bool is_valid_inner_value(Heap* inner, Value v);

// The native's result for a new inner value: its pair, or the out-of-memory error.
Value pair_result(Heap* outer, Value* error, Value inner_value);

// ---- Handle objects (heap_value_natives.cpp) ----

// The handle callback of inner handles made by heap_create_handle#2.
void* heap_object_callback(Heap* heap, int operation, void* pointer, void* argument);

// Marks, in the outer Heap, every object the record keeps for its inner Heap.
void mark_record_objects(Heap* outer, HeapRecord* record);

// Registers the natives over inner values (arrays, strings, hashes, handles, weak
// references, errors, text, comparison, copies and serialisation), in table order.
[[nodiscard]] bool register_heap_value_natives(Heap* heap, TaskLibraryCallbacks* callbacks);

// ---- Native bodies ----

// One call of a heap native whose first argument named a live record.
struct HeapCall {
    Heap* outer;
    Value* error;
    int32_t count;
    const Value* params;
    void* data;
    HeapRecord* record;
    Heap* inner;
};

// The message of a native that would change an inner Heap from inside one of its handle
// objects' methods (the inner Heap is then in the middle of a collection, a hash lookup or a
// text form, and must not allocate).
inline constexpr const char* HEAP_BUSY_MESSAGE = "heap is busy";

// Adapts a body to a NativeFunction: checks the heap handle, keeps the inner Heap alive for
// the body and finishes the operation afterwards. `CHANGES` bodies may allocate in or alter
// the inner Heap, so they are refused while a handle object's method runs.
template <Value (*Body)(HeapCall&), bool CHANGES>
Value heap_native(Heap* heap, Value* error, int32_t count, Value* params, void* data) {
    HeapRecord* record = heap_record_argument(heap, params[0], error);
    if (!record) return NONE_VALUE;
    if (CHANGES && record->in_methods > 0) {
        *error = create_error_string(heap, HEAP_BUSY_MESSAGE);
        return NONE_VALUE;
    }
    HeapCall call{heap, error, count, params, data, record, record->heap};
    Value result;
    {
        BusyScope busy(record);
        result = Body(call);
    }
    finish_heap_operation(record, result, *error);
    return result;
}
