// Raw memory for engine storage. Everything the Heap allocates goes through these calls, so
// the fail-the-Nth-allocation switch (debug.h) reaches every out-of-memory path.
#pragma once

#include <cstddef>

void* engine_malloc(size_t bytes);
void* engine_calloc(size_t count, size_t size);
void* engine_realloc(void* pointer, size_t bytes);  // nullptr leaves the old block in place
void engine_free(void* pointer);
// Consults the fail-the-Nth-allocation switch as each call above does: true when this
// allocation must fail. For allocators that hand out memory without calling the ones above.
bool engine_allocation_fails();
