// The native function table of a Heap.

#include "runtime/native.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "runtime/errors.h"
#include "runtime/heap.h"
#include "runtime/memory.h"

// Keeps the natives of a Program as engine-allocated records, reachable by index and by key.
// Registration updates a known key's record in place, or adds a new one to the code, native and
// name tables together. The lookups then use the name table alone, and native_fail is the way a
// running native reports a message.
static_assert(std::is_trivially_destructible_v<NativeRecord>, "records are freed with engine_free");

NativeRecord* register_native_function(Heap* heap, const char* key, NativeFunction function,
                                       void* data) {
    // The last '#' counts, so "a#b#2" takes two parameters. A key without one is refused before
    // anything changes.
    const char* hash = key ? std::strrchr(key, '#') : nullptr;
    if (!hash) return nullptr;
    Program& program = heap->program;
    auto existing = program.native_names.find(key);
    if (existing != program.native_names.end()) {
        existing->second->function = function;
        existing->second->data = data;
        return existing->second;
    }
    // Engine memory, so that the allocation-failure switch reaches registration too.
    void* memory = engine_malloc(sizeof(NativeRecord));
    if (!memory) return nullptr;
    auto* record = new (memory) NativeRecord;
    record->function = function;
    record->data = data;
    // Index and code position are read before the pushes, so they name the places the pushes fill
    // and also serve as the sizes to restore on failure.
    record->index = int32_t(program.natives.size());
    record->param_count = std::atoi(hash + 1);
    record->code_position = uint32_t(program.code.size());
    try {
        program.code.push_back(0);  // the native's own code position
        program.natives.push_back(record);
        program.native_names.emplace(key, record);
    } catch (const std::bad_alloc&) {
        // Back to the state before: no index, no code position, no name.
        program.code.resize(record->code_position);
        program.natives.resize(size_t(record->index));
        engine_free(record);
        return nullptr;
    }
    return record;
}

bool register_natives(Heap* heap, const NativeEntry* entries, size_t count, void* data) {
    for (size_t i = 0; i < count; i++) {
        void* word = entries[i].data ? entries[i].data : data;
        if (!register_native_function(heap, entries[i].key, entries[i].function, word)) {
            return false;
        }
    }
    return true;
}

Value native_fail(Heap* heap, Value* error, const char* message) {
    *error = create_error_string(heap, message);
    return NONE_VALUE;
}

NativeFunction get_native_function(Heap* heap, const char* key, void** data) {
    auto found = heap->program.native_names.find(key);
    // An unknown key leaves *data unwritten, so callers must test the result first.
    if (found == heap->program.native_names.end()) return nullptr;
    if (data) *data = found->second->data;
    return found->second->function;
}

const NativeRecord* find_native(const Heap* heap, const std::string& key) {
    auto found = heap->program.native_names.find(key);
    return found == heap->program.native_names.end() ? nullptr : found->second;
}
