// What native libraries may ask about a Heap's objects and functions without seeing its
// layout (oriel.h keeps the Heap opaque to them).

#include "runtime/heap.h"
#include "runtime/interpreter_support.h"
#include "runtime/oriel.h"

bool heap_is_collecting(Heap* heap) { return heap->collecting; }

bool is_live_object(Heap* heap, Value v) { return live_slot(heap, v) != nullptr; }

bool is_function_ref(Heap* heap, Value v) { return direct_function(heap, v) != nullptr; }

bool get_function_info(Heap* heap, Value v, const char** script_name, const char** key,
                       int32_t* params) {
    const FunctionRecord* record = direct_function(heap, v);
    if (!record || !record->script) return false;
    *script_name = record->script->file_name.c_str();
    *key = record->key.c_str();
    *params = record->param_count;
    return true;
}
