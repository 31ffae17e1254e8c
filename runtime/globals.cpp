// Index allocation in the script-variable table.

#include "runtime/globals.h"

#include "runtime/heap.h"
#include "runtime/oriel.h"

// Hands out table indexes in order and takes them back from the end only, so an index can come
// round again and has its value and flags cleared here.
int32_t alloc_global(Heap* heap) {
    if (heap->global_length == INT32_MAX) return -1;
    if (reserve_globals(heap, heap->global_length + 1) != 0) return -1;
    int32_t index = heap->global_length++;
    heap->global_data[index] = 0;
    heap->global_flags[index] = 0;
    return index;
}

void shrink_globals(Heap* heap, int32_t length) {
    if (length < heap->global_length) heap->global_length = length;
}
