// Atomic operations on the 4-byte elements of shared arrays, and atomic_run, which calls a
// script function while holding one of 16 process-wide locks chosen by the element's address.
// Every operation is sequentially consistent; a 64-bit operation covers an even element and
// the one after it, and needs storage aligned to 8 bytes.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"
#include "tasks/compute.h"
#include "tasks/native_util.h"

namespace {

// Recursive, so that a function run under one stripe may use atomic_run on another element
// that happens to hash to the same stripe.
constexpr uint32_t STRIPE_COUNT = 16;
std::recursive_mutex stripes[STRIPE_COUNT];

std::recursive_mutex& stripe_of(uintptr_t key) {
    return stripes[mix_hash(uint32_t(key)) & (STRIPE_COUNT - 1)];
}

// The element `index` of a shared array of 4-byte elements (with `wide`, the pair starting
// there); nullptr after storing the error.
int32_t* element_of(Heap* heap, Value* error, Value array, Value index, bool wide) {
    SharedArrayHeader* header = get_shared_array_header(heap, array, -1, nullptr);
    if (!header) {
        native_fail(heap, error, "invalid shared array reference");
        return nullptr;
    }
    if (header->element_size != 4) {
        native_fail(heap, error, "element size must be 4 bytes");
        return nullptr;
    }
    if (wide && (uintptr_t(header->data) & 7) != 0) {
        native_fail(heap, error, "shared array must be aligned to 8 bytes");
        return nullptr;
    }
    if (wide && (index.value & 1) != 0) {
        native_fail(heap, error, "index must be aligned to 2");
        return nullptr;
    }
    int64_t last = int64_t(index.value) + (wide ? 1 : 0);
    if (index.value < 0 || last >= header->length) {
        error_from_code(heap, error, OUT_OF_BOUNDS);
        return nullptr;
    }
    return static_cast<int32_t*>(header->data) + index.value;
}

std::atomic_ref<int32_t> atomic32(int32_t* element) { return std::atomic_ref<int32_t>(*element); }

std::atomic_ref<int64_t> atomic64(int32_t* element) {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(element));
}

int64_t long_of(Value low, Value high) {
    return int64_t((uint64_t(uint32_t(high.value)) << 32) | uint32_t(low.value));
}

// A 64-bit result: the low word, with the high word as the second result.
Value long_result(Value* error, int64_t number) {
    *error = int_value(int32_t(uint32_t(uint64_t(number) >> 32)));
    return int_value(int32_t(uint32_t(uint64_t(number))));
}

// atomic_get32#2: shared array, index.
Value native_atomic_get32(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], false);
    return element ? int_value(atomic32(element).load()) : NONE_VALUE;
}

// atomic_set32#3: shared array, index, value.
Value native_atomic_set32(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], false);
    if (element) atomic32(element).store(params[2].value);
    return NONE_VALUE;
}

// atomic_add32#3: shared array, index, addend; the previous value (the sum wraps).
Value native_atomic_add32(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], false);
    return element ? int_value(atomic32(element).fetch_add(params[2].value)) : NONE_VALUE;
}

// atomic_cas32#4: shared array, index, expected, new; the previous value.
Value native_atomic_cas32(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], false);
    if (!element) return NONE_VALUE;
    int32_t previous = params[2].value;
    atomic32(element).compare_exchange_strong(previous, params[3].value);
    return int_value(previous);
}

// atomic_get64#2: shared array, even index; (low, high).
Value native_atomic_get64(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], true);
    return element ? long_result(error, atomic64(element).load()) : NONE_VALUE;
}

// atomic_set64#4: shared array, even index, low, high.
Value native_atomic_set64(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], true);
    if (element) atomic64(element).store(long_of(params[2], params[3]));
    return NONE_VALUE;
}

// atomic_add64#4: shared array, even index, low, high; the previous value (the sum wraps).
Value native_atomic_add64(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], true);
    if (!element) return NONE_VALUE;
    // Added as unsigned numbers so that wrapping around is defined.
    std::atomic_ref<int64_t> target = atomic64(element);
    int64_t previous = target.load();
    int64_t addend = long_of(params[2], params[3]);
    while (!target.compare_exchange_weak(previous,
                                         int64_t(uint64_t(previous) + uint64_t(addend)))) {
    }
    return long_result(error, previous);
}

// atomic_cas64#6: shared array, even index, expected low, high, new low, high; the previous
// value.
Value native_atomic_cas64(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t* element = element_of(heap, error, params[0], params[1], true);
    if (!element) return NONE_VALUE;
    int64_t previous = long_of(params[2], params[3]);
    atomic64(element).compare_exchange_strong(previous, long_of(params[4], params[5]));
    return long_result(error, previous);
}

// atomic_run#4: shared array or null, index, function, data; the function's result, called
// with the data under the stripe of the element's address (of the index itself for null).
Value native_atomic_run(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uintptr_t key = uint32_t(params[1].value);
    if (params[0] != NONE_VALUE) {
        int32_t* element = element_of(heap, error, params[0], params[1], false);
        if (!element) return NONE_VALUE;
        key = reinterpret_cast<uintptr_t>(element);
    }
    // Copied first: the call may move the stack the parameters live on.
    Value function = params[2];
    Value data = params[3];
    std::lock_guard<std::recursive_mutex> guard(stripe_of(key));
    return call_function(heap, function, 1, error, &data);
}

}  // namespace

bool register_atomic_natives(Heap* heap) {
    static const NativeEntry entries[] = {
        {"atomic_get32#2", native_atomic_get32},
        {"atomic_set32#3", native_atomic_set32},
        {"atomic_add32#3", native_atomic_add32},
        {"atomic_cas32#4", native_atomic_cas32},
        {"atomic_get64#2", native_atomic_get64},
        {"atomic_set64#4", native_atomic_set64},
        {"atomic_add64#4", native_atomic_add64},
        {"atomic_cas64#6", native_atomic_cas64},
        {"atomic_run#4", native_atomic_run},
    };
    return register_natives(heap, entries, nullptr);
}
