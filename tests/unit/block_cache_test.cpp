// The cache of freed object storage blocks: size classes, reused blocks read as zeros (arrays
// and hashes rely on it), the byte bound and the trim, the failure switch on the cached path,
// release with the Heap, and that a Heap with the cache behaves and accounts exactly as one
// without it. The cache is switched on for these tests even in the sanitizer build, where it
// is off by default; there its blocks are poisoned while cached and the leak check covers
// their release.
#include <cstring>
#include <random>
#include <vector>

#include "runtime/block_cache.h"
#include "runtime/debug.h"
#include "tests/unit/heap_test_util.h"

namespace {

// Heaps made inside its scope cache their blocks (or not).
class CacheSwitch {
public:
    explicit CacheSwitch(bool on) : saved_(debug_switches.cache_object_blocks) {
        debug_switches.cache_object_blocks = on;
    }
    ~CacheSwitch() { debug_switches.cache_object_blocks = saved_; }

private:
    bool saved_;
};

Heap* create_caching_heap() {
    CacheSwitch on(true);
    return create_heap();
}

class CachingHeapTest : public HeapTest {
protected:
    CachingHeapTest() {
        destroy_heap(heap);
        heap = create_caching_heap();
    }
};

class BlockCacheTest : public ::testing::Test {
protected:
    BlockCache cache;
    BlockCacheTest() { block_cache_init(&cache, true); }
    ~BlockCacheTest() override { block_cache_release(&cache); }

    uint32_t count(size_t bytes) { return cache.classes[block_class(bytes)].count; }
};

TEST(BlockClassTest, EveryRequestFitsItsClassAndNoSmallerClassHoldsIt) {
    uint32_t previous = 0;
    for (size_t bytes = 1; bytes <= BLOCK_CACHE_LARGEST; bytes++) {
        uint32_t c = block_class(bytes);
        ASSERT_LT(c, BLOCK_CLASSES) << bytes;
        ASSERT_GE(block_class_size(c), bytes) << bytes;
        ASSERT_GE(block_class_size(c), sizeof(void*)) << bytes;  // room for the list link
        if (c > 0) {
            ASSERT_LT(block_class_size(c - 1), bytes) << bytes;
        }
        ASSERT_TRUE(c == previous || c == previous + 1) << bytes;
        ASSERT_EQ(block_class(block_class_size(c)), c) << bytes;
        previous = c;
    }
    EXPECT_EQ(previous, BLOCK_CLASSES - 1);
    EXPECT_EQ(block_class_size(BLOCK_CLASSES - 1), BLOCK_CACHE_LARGEST);
}

TEST_F(BlockCacheTest, ReusedBlocksAreZeroedForEachSize) {
    for (size_t bytes : {size_t(1), size_t(8), size_t(9), size_t(44), size_t(500), size_t(1001),
                         BLOCK_CACHE_LARGEST}) {
        SCOPED_TRACE(bytes);
        size_t size = block_class_size(block_class(bytes));
        auto* block = static_cast<uint8_t*>(block_cache_alloc(&cache, bytes));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, size);  // the whole class size belongs to the block
        block_cache_free(&cache, block, bytes);
        EXPECT_EQ(count(bytes), 1u);
        // Any request of the class takes it back, zeroed as far as asked.
        size_t smaller = bytes > 8 && block_class(bytes - 7) == block_class(bytes) ? bytes - 7 : bytes;
        auto* again = static_cast<uint8_t*>(block_cache_alloc(&cache, smaller));
        ASSERT_EQ(again, block);
        EXPECT_EQ(count(bytes), 0u);
        for (size_t i = 0; i < smaller; i++) ASSERT_EQ(again[i], 0) << i;
        block_cache_free(&cache, again, smaller);
    }
    // Larger requests bypass the cache.
    void* large = block_cache_alloc(&cache, BLOCK_CACHE_LARGEST + 1);
    ASSERT_NE(large, nullptr);
    size_t held = cache.bytes;
    block_cache_free(&cache, large, BLOCK_CACHE_LARGEST + 1);
    EXPECT_EQ(cache.bytes, held);
}

TEST_F(BlockCacheTest, HoldsNoMoreThanItsLimit) {
    cache.limit = 3 * 24 + 10;  // three blocks of the 24-byte class
    std::vector<void*> blocks;
    for (int i = 0; i < 5; i++) blocks.push_back(block_cache_alloc(&cache, 20));
    for (void* block : blocks) block_cache_free(&cache, block, 20);
    EXPECT_EQ(count(20), 3u);
    EXPECT_EQ(cache.bytes, 72u);
    block_cache_free(&cache, block_cache_alloc(&cache, 1000), 1000);  // does not fit any more
    EXPECT_EQ(count(1000), 0u);
    EXPECT_EQ(cache.bytes, 72u);
    block_cache_release(&cache);
    EXPECT_EQ(cache.bytes, 0u);
    EXPECT_EQ(count(20), 0u);
    EXPECT_EQ(cache.classes[block_class(20)].head, nullptr);
}

TEST_F(BlockCacheTest, TrimGivesBackOnlyBlocksNoAllocationNeeded) {
    cache.limit = 1000;
    const size_t A = 20, B = 40;  // classes of 24 and 40 bytes
    std::vector<void*> blocks;
    for (int i = 0; i < 4; i++) blocks.push_back(block_cache_alloc(&cache, A));
    for (int i = 0; i < 4; i++) blocks.push_back(block_cache_alloc(&cache, B));
    for (int i = 0; i < 8; i++) block_cache_free(&cache, blocks[i], i < 4 ? A : B);
    auto hand_out_the_limit = [&] { block_cache_free(&cache, block_cache_alloc(&cache, 1016), 1016); };

    block_cache_trim(&cache);  // too little handed out yet: nothing happens
    EXPECT_EQ(count(A), 4u);
    hand_out_the_limit();
    block_cache_trim(&cache);  // the first trim only starts watching
    EXPECT_EQ(count(A), 4u);
    EXPECT_EQ(count(B), 4u);

    void* a = block_cache_alloc(&cache, A);
    block_cache_free(&cache, a, A);  // A went down to 3 once
    void* b1 = block_cache_alloc(&cache, B);
    void* b2 = block_cache_alloc(&cache, B);
    void* b3 = block_cache_alloc(&cache, B);
    block_cache_free(&cache, b3, B);  // B went down to 1
    block_cache_trim(&cache);
    EXPECT_EQ(count(A), 4u);
    hand_out_the_limit();
    block_cache_trim(&cache);
    EXPECT_EQ(count(A), 1u);  // the 3 that no allocation touched went back
    EXPECT_EQ(count(B), 1u);
    EXPECT_EQ(cache.bytes, 24u + 40u);
    block_cache_free(&cache, b1, B);
    block_cache_free(&cache, b2, B);
    EXPECT_EQ(count(B), 3u);
}

TEST_F(BlockCacheTest, FailureSwitchReachesTheCachedPathOncePerAllocation) {
    block_cache_free(&cache, block_cache_alloc(&cache, 30), 30);
    ASSERT_EQ(count(30), 1u);
    debug_switches.fail_allocation_countdown = 1;
    EXPECT_EQ(block_cache_alloc(&cache, 30), nullptr);
    EXPECT_EQ(debug_switches.fail_allocation_countdown, 0);
    EXPECT_EQ(count(30), 1u);  // the failed request left the block in place

    debug_switches.fail_allocation_countdown = 2;
    void* hit = block_cache_alloc(&cache, 30);
    EXPECT_NE(hit, nullptr);
    EXPECT_EQ(debug_switches.fail_allocation_countdown, 1);
    EXPECT_EQ(block_cache_alloc(&cache, 30), nullptr);  // the class is empty: malloc's path
    EXPECT_EQ(debug_switches.fail_allocation_countdown, 0);
    block_cache_free(&cache, hit, 30);
}

#if ORIEL_ADDRESS_SANITIZER
TEST_F(BlockCacheTest, CachedBlocksArePoisoned) {
    auto* block = static_cast<volatile uint8_t*>(block_cache_alloc(&cache, 64));
    block_cache_free(&cache, const_cast<uint8_t*>(block), 64);
    EXPECT_DEATH((void)block[20], "use-after-poison");
}
#endif

// The storage of a dead array, dirty with bytes and reference bits, serves a hash of the
// same class and then an array: both must read as fresh.
TEST_F(CachingHeapTest, ReusedStorageOfDeadObjectsReadsAsFresh) {
    uint32_t hash_class = block_class(size_t(hash_storage_bytes(INITIAL_HASH_POWER)));
    int32_t n = 1;
    while (block_class(size_t(array_storage_bytes(uint32_t(n), 1))) != hash_class) n++;
    auto make_dirty_array = [&] {
        Value dirty = create_array(heap, n);
        Value target = create_array(heap, 0);
        for (int32_t i = 0; i < n; i++)
            EXPECT_EQ(set_array_elem(heap, dirty, i, i % 3 ? int_value(255) : target), 0);
        EXPECT_EQ(width(dirty), 1);
        return slot(dirty)->bits;
    };
    uint32_t* storage = make_dirty_array();
    clear_temp_roots(heap);
    collect_heap(heap);
    ASSERT_GT(heap->blocks.bytes, 0u);

    Value h = create_hash(heap);
    ASSERT_EQ(slot(h)->bits, storage) << "the hash did not take the dead array's block";
    for (uint32_t w = 0; w < (1u << INITIAL_HASH_POWER); w++) {
        EXPECT_FALSE(hash_used(slot(h), w)) << w;
        EXPECT_EQ(hash_word(slot(h), w), NONE_VALUE) << w;
    }
    Value key, value;
    int32_t position = 0;
    EXPECT_FALSE(iter_hash(heap, h, &key, &value, &position));
    ASSERT_EQ(set_hash_elem(heap, h, int_value(7), int_value(8)), 0);
    ASSERT_EQ(get_hash_elem(heap, h, int_value(7), &value), 0);
    EXPECT_EQ(value, int_value(8));
    EXPECT_EQ(get_hash_elem(heap, h, int_value(0), &value), HASH_KEY_NOT_FOUND);

    storage = make_dirty_array();
    clear_temp_roots(heap);
    collect_heap(heap);
    Value fresh = create_array(heap, n);
    ASSERT_EQ(slot(fresh)->bits, storage);
    for (Value v : elements(fresh)) ASSERT_EQ(v, int_value(0));
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

// Growing an array frees its old block into the cache; a new array takes it zeroed.
TEST_F(CachingHeapTest, BlocksFreedByGrowthAreReusedZeroed) {
    Value a = create_array(heap, 0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(append_array_elem(heap, a, int_value(200 + i)), 0);
    uint32_t* old = slot(a)->bits;
    ASSERT_EQ(append_array_elem(heap, a, int_value(70000)), 0);  // grows and widens
    EXPECT_NE(slot(a)->bits, old);
    Value b = create_array(heap, 4);
    EXPECT_EQ(slot(b)->bits, old);
    for (Value v : elements(b)) EXPECT_EQ(v, int_value(0));
    std::vector<Value> kept = elements(a);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], int_value(200));
    EXPECT_EQ(kept[4], int_value(70000));
}

TEST_F(CachingHeapTest, FailedAllocationOnTheCachedPathIsClean) {
    Value dead = create_array(heap, 10);
    uint32_t* storage = slot(dead)->bits;
    clear_temp_roots(heap);
    collect_heap(heap);
    size_t cached = heap->blocks.bytes;
    ASSERT_GT(cached, 0u);
    int64_t size = get_heap_size(heap);
    debug_switches.fail_allocation_countdown = 1;
    EXPECT_EQ(create_array(heap, 10), NONE_VALUE);
    EXPECT_EQ(debug_switches.fail_allocation_countdown, 0);
    debug_switches.fail_allocation_countdown = 0;
    EXPECT_EQ(count_live_slots(heap), 0);
    EXPECT_EQ(get_heap_size(heap), size);
    EXPECT_EQ(heap->blocks.bytes, cached);
    Value again = create_array(heap, 10);
    EXPECT_EQ(slot(again)->bits, storage);
}

// One pass frees several times what the cache may hold: it fills up to its limit, and
// destroy_heap hands the cached blocks back (the sanitizer build's leak check sees any it
// forgets).
TEST(CachingHeap, BoundedWhenAPassFreesMoreAndReleasedWithTheHeap) {
    Heap* heap = create_caching_heap();
    int64_t before = get_heap_size(heap);
    for (int i = 0; i < 40000; i++) ASSERT_NE(create_array(heap, 40 + i % 200).value, 0);
    ASSERT_GT(get_heap_size(heap) - before, int64_t(4 * BLOCK_CACHE_LIMIT_BYTES));
    clear_temp_roots(heap);  // the temporary roots kept them all until now
    collect_heap(heap);
    EXPECT_GT(heap->blocks.bytes, BLOCK_CACHE_LIMIT_BYTES - block_class_size(BLOCK_CLASSES - 1));
    EXPECT_LE(heap->blocks.bytes, BLOCK_CACHE_LIMIT_BYTES);
    destroy_heap(heap);
}

TEST(CachingHeap, OffByDefaultOnlyUnderTheSanitizer) {
    Heap* heap = create_heap();
    EXPECT_EQ(heap->blocks.enabled, !ORIEL_ADDRESS_SANITIZER);
    destroy_heap(heap);
}

// The same random work on a Heap with the cache and one without: the accounted size, the
// collection threshold, the passes run and the table size agree after every step.
TEST(CachingHeap, AccountsAndCollectsExactlyAsWithoutTheCache) {
    Heap* cached = create_caching_heap();
    Heap* plain;
    {
        CacheSwitch off(false);
        plain = create_heap();
    }
    ASSERT_TRUE(cached->blocks.enabled);
    ASSERT_FALSE(plain->blocks.enabled);
    std::mt19937 random(5);
    Heap* heaps[] = {cached, plain};
    Value roots[2];
    for (int h = 0; h < 2; h++) {
        roots[h] = create_array(heaps[h], 64);
        ASSERT_EQ(ref_value(heaps[h], roots[h]), 0);
    }
    for (int step = 0; step < 30000; step++) {
        uint32_t choice = random() % 10, size = random() % 300, at = random() % 64;
        bool keep = random() % 2;
        for (int h = 0; h < 2; h++) {
            Heap* heap = heaps[h];
            Value made = NONE_VALUE;
            if (choice < 4) {
                made = create_array(heap, int32_t(size));
            } else if (choice < 6) {
                made = create_hash(heap);
                for (uint32_t k = 0; k < size % 40; k++)
                    ASSERT_EQ(set_hash_elem(heap, made, int_value(int32_t(k)), int_value(1)), 0);
            } else if (choice < 9) {
                Value old;  // grows a kept array (or string)
                ASSERT_EQ(get_array_elem(heap, roots[h], int32_t(at), &old), 0);
                for (uint32_t k = 0; is_array(heap, old) && k < size % 50; k++)
                    ASSERT_EQ(append_array_elem(heap, old, int_value(int32_t(k * 300))), 0);
            } else {
                made = create_string(heap, "a string of some length", int32_t(size % 24));
            }
            ASSERT_TRUE(made.value != 0 || (choice >= 6 && choice < 9));
            if (made.value && keep) {
                ASSERT_EQ(set_array_elem(heap, roots[h], int32_t(at), made), 0);
            }
            if (step % 50 == 0) clear_temp_roots(heap);
        }
        ASSERT_EQ(cached->total_size, plain->total_size) << "step " << step;
        ASSERT_EQ(cached->collect_threshold, plain->collect_threshold) << "step " << step;
        ASSERT_EQ(cached->collections, plain->collections) << "step " << step;
        ASSERT_EQ(cached->size, plain->size) << "step " << step;
    }
    EXPECT_GT(cached->collections, 20u);
    EXPECT_GT(cached->blocks.bytes, 0u);
    destroy_heap(cached);
    destroy_heap(plain);
}

}  // namespace
