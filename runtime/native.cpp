// The native function table of a Heap.

#include "runtime/native.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/heap.h"

NativeRecord* register_native_function(Heap* heap, const char* key, NativeFunction function,
                                       void* data) {
    const char* hash = key ? std::strrchr(key, '#') : nullptr;
    if (!hash) return nullptr;
    Program& program = heap->program;
    auto existing = program.native_names.find(key);
    if (existing != program.native_names.end()) {
        existing->second->function = function;
        existing->second->data = data;
        return existing->second;
    }
    auto* record = new (std::nothrow) NativeRecord;
    if (!record) return nullptr;
    record->function = function;
    record->data = data;
    record->index = int32_t(program.natives.size());
    record->param_count = std::atoi(hash + 1);
    record->code_position = uint32_t(program.code.size());
    program.code.push_back(0);  // the native's own code position
    program.natives.push_back(record);
    program.native_names.emplace(key, record);
    return record;
}

NativeFunction get_native_function(Heap* heap, const char* key, void** data) {
    auto found = heap->program.native_names.find(key);
    if (found == heap->program.native_names.end()) return nullptr;
    if (data) *data = found->second->data;
    return found->second->function;
}

const NativeRecord* find_native(const Heap* heap, const std::string& key) {
    auto found = heap->program.native_names.find(key);
    return found == heap->program.native_names.end() ? nullptr : found->second;
}
