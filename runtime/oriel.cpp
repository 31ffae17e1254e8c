// The embedding operations that exist only as a second form of another: calls whose
// arguments arrive as (value, flag) pairs of a C variable argument list.

#include "runtime/oriel.h"

#include <cstdarg>
#include <new>
#include <vector>

namespace {

// Reads `count` (value, flag) pairs; false when memory runs out.
bool read_pairs(va_list pairs, int32_t count, std::vector<Value>* args) {
    try {
        args->reserve(count > 0 ? size_t(count) : 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t value = va_arg(pairs, int);
        int flag = va_arg(pairs, int);
        args->push_back(Value{value, flag ? 1 : 0});
    }
    return true;
}

Value out_of_memory(Heap* heap, Value* error) {
    if (error) *error = create_string(heap, "out of memory", -1);
    return NONE_VALUE;
}

}  // namespace

Value call_function(Heap* heap, Value function, int32_t count, Value* error, ...) {
    std::vector<Value> args;
    va_list pairs;
    va_start(pairs, error);
    bool ok = read_pairs(pairs, count, &args);
    va_end(pairs);
    if (!ok) return out_of_memory(heap, error);
    return call_function(heap, function, count, error, static_cast<const Value*>(args.data()));
}

Value run_function(Heap* heap, const Script* script, const char* key, Value* error,
                   int32_t count, ...) {
    std::vector<Value> args;
    va_list pairs;
    va_start(pairs, count);
    bool ok = read_pairs(pairs, count, &args);
    va_end(pairs);
    if (!ok) return out_of_memory(heap, error);
    return run_function(heap, script, key, error, count, static_cast<const Value*>(args.data()));
}
