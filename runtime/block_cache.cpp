// The per-Heap cache of freed object storage blocks (see block_cache.h).
#include "runtime/block_cache.h"

#include <cstring>

#include "runtime/debug.h"
#include "runtime/memory.h"

#if defined(ORIEL_DEBUG_CHECKS)
#include <malloc.h>
#endif

#if ORIEL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
// A cached block stays poisoned, so a late use of an object's storage is still reported
// while the block waits here; only the bytes a request asked for are opened when it is reused.
static void poison(void* block, size_t bytes) { ASAN_POISON_MEMORY_REGION(block, bytes); }
static void unpoison(void* block, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
#else
static void poison(void*, size_t) {}
static void unpoison(void*, size_t) {}
#endif

void block_cache_init(BlockCache* cache, bool enabled) {
    *cache = BlockCache{};
    cache->enabled = enabled;
    cache->limit = enabled ? BLOCK_CACHE_LIMIT_BYTES : 0;
}

static void* pop(BlockCache* cache, BlockClass* list, size_t size) {
    void* block = list->head;
    unpoison(block, sizeof(void*));
    list->head = *static_cast<void**>(block);
    list->count--;
    if (list->count < list->low_water) list->low_water = list->count;
    cache->bytes -= size;
    return block;
}

void* block_cache_alloc(BlockCache* cache, size_t bytes) {
    if (!cache->enabled || bytes > BLOCK_CACHE_LARGEST) return engine_calloc(bytes, 1);
    uint32_t c = block_class(bytes);
    BlockClass* list = &cache->classes[c];
    size_t size = block_class_size(c);
    cache->handed_out += size;
    if (!list->head) return engine_calloc(size, 1);
    if (engine_allocation_fails()) return nullptr;
    void* block = pop(cache, list, size);
    unpoison(block, bytes);
    std::memset(block, 0, bytes);
    return block;
}

void block_cache_free(BlockCache* cache, void* block, size_t bytes) {
    if (!block) return;
    if (!cache->enabled || bytes > BLOCK_CACHE_LARGEST) {
        ORIEL_ASSERT(malloc_usable_size(block) >= bytes);
        engine_free(block);
        return;
    }
    uint32_t c = block_class(bytes);
    size_t size = block_class_size(c);
    // A block freed with another size than it was made with would serve requests it cannot
    // hold; under the sanitizer the usable size is the exact size asked for.
    ORIEL_ASSERT(malloc_usable_size(block) >= size);
    if (cache->bytes + size > cache->limit) {
        engine_free(block);
        return;
    }
    BlockClass* list = &cache->classes[c];
    unpoison(block, sizeof(void*));
    *static_cast<void**>(block) = list->head;
    poison(block, size);
    list->head = block;
    list->count++;
    cache->bytes += size;
}

void block_cache_trim(BlockCache* cache) {
    if (cache->handed_out < cache->limit) return;
    cache->handed_out = 0;
    for (uint32_t c = 0; c < BLOCK_CLASSES; c++) {
        BlockClass* list = &cache->classes[c];
        size_t size = block_class_size(c);
        for (uint32_t unused = list->low_water; unused > 0; unused--)
            engine_free(pop(cache, list, size));
        list->low_water = list->count;
    }
}

void block_cache_release(BlockCache* cache) {
    for (uint32_t c = 0; c < BLOCK_CLASSES; c++) {
        BlockClass* list = &cache->classes[c];
        size_t size = block_class_size(c);
        while (list->head) engine_free(pop(cache, list, size));
        list->low_water = 0;
    }
}
