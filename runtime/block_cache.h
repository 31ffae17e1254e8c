// A Heap's cache of freed object storage blocks (the one block of bitmap and data that each
// array, string and hash owns), kept by size class for the next objects of the same size.
// A collection pass frees thousands of small blocks at once, far more than malloc keeps on
// its fast per-thread lists, and the allocations that follow would otherwise all take
// malloc's slow paths. A Heap is used by one thread at a time, so the cache needs no lock.
//
// Blocks up to BLOCK_CACHE_LARGEST bytes are allocated at the size of their class, 16k + 8
// bytes, so that any block of a class serves any request of it. These sizes fill glibc's
// chunks (an 8-byte header, 16-byte steps) exactly, so the rounding costs no memory. Larger
// blocks bypass the cache: classes for them must round up by an eighth or more, and the
// power-of-two arrays of a large heap then took about 3 per cent more memory.
//
// The cache is bounded twice: it never holds more than `limit` bytes, and a collection pass
// that comes after at least `limit` bytes of blocks were handed out since the last trim first
// gives back to malloc the blocks that none of those allocations needed (each class's
// low-water count). The trim goes by bytes handed out rather than by passes, because a small
// heap may run a pass every few dozen allocations, too short a time to tell which sizes recur.
//
// The accounted heap size never sees the cache: objects account their storage as before, and
// cached blocks are outside it, like memory that malloc keeps after a free.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BLOCK_CLASSES = 64;  // 8, 24, 40 ... 1016 bytes
constexpr size_t BLOCK_CACHE_LARGEST = 1016;
constexpr size_t BLOCK_CACHE_LIMIT_BYTES = size_t(256) << 10;

struct BlockClass {
    void* head = nullptr;  // free blocks, linked through their first word
    uint32_t count = 0;
    uint32_t low_water = 0;  // the fewest blocks held since the last trim
};

struct BlockCache {
    BlockClass classes[BLOCK_CLASSES];
    size_t bytes = 0;  // held by the cache, at class size
    size_t handed_out = 0;  // bytes of cacheable blocks allocated since the last trim
    size_t limit = 0;  // at most this many bytes are held; tests may lower it
    // Fixed when the Heap is made: an off cache allocates every block at its exact size and
    // frees it at once (the sanitizer build, so that its quarantine catches late uses).
    bool enabled = false;
};

// The class of a request of `bytes` (1 .. BLOCK_CACHE_LARGEST) and the size of a class.
inline uint32_t block_class(size_t bytes) { return uint32_t((bytes + 7) >> 4); }
inline size_t block_class_size(uint32_t block_class) { return size_t(block_class) * 16 + 8; }

void block_cache_init(BlockCache* cache, bool enabled);
// A zeroed block of at least `bytes` bytes, or nullptr when memory runs out. Every call
// consults the failure-injection switch exactly once, whether the block is reused or new.
void* block_cache_alloc(BlockCache* cache, size_t bytes);
// Takes back a block that block_cache_alloc returned for a request of `bytes` (nullptr is
// ignored); the cache keeps it unless it is full.
void block_cache_free(BlockCache* cache, void* block, size_t bytes);
// Run at each collection pass: once `limit` bytes of blocks were handed out since the last
// trim, gives back to malloc the blocks of each class that no allocation used since then.
void block_cache_trim(BlockCache* cache);
// Hands back every cached block.
void block_cache_release(BlockCache* cache);
