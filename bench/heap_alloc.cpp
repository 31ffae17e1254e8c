// Heap allocation benchmark: one million small arrays allocated and collected, in two
// shapes. "Dropped" arrays die at once, as in a script loop that makes a temporary array per
// iteration (allocation-triggered passes reclaim them). "Kept" arrays stay reachable from one
// big array, so the table grows to a million slots; then one full collection runs with all
// of them live and one after they are dropped. Prints times and accounted versus actual
// memory (VmRSS and the allocator's in-use bytes).
#include <malloc.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/oriel.h"

constexpr int32_t COUNT = 1000000;
constexpr int32_t ELEMENTS = 4;

static long rss_kib() {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(file);
    return kib;
}

static long long malloc_in_use() { return (long long)mallinfo2().uordblks; }

static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this process, which a busy machine disturbs less than wall time.
static double cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

static void dropped(void) {
    Heap* heap = create_heap();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    for (int32_t i = 0; i < COUNT; i++) {
        Value a = create_array(heap, ELEMENTS);
        if (!a.value || set_array_elem(heap, a, 0, int_value(i)) != 0) std::abort();
        clear_temp_roots(heap);  // what the engine does between script calls
    }
    double allocate = seconds_since(start), cpu = cpu_seconds() - cpu_start;
    start = std::chrono::steady_clock::now();
    collect_heap(heap);
    double collect = seconds_since(start);
    std::printf("dropped: %d arrays of %d elements: %.1f ms wall, %.1f ms cpu (%.1f ns each), "
                "%llu passes, final collect %.3f ms, table %u slots, accounted %lld bytes\n",
                COUNT, ELEMENTS, allocate * 1e3, cpu * 1e3, cpu * 1e9 / COUNT,
                (unsigned long long)heap->collections, collect * 1e3, heap->size,
                (long long)get_heap_size(heap));
    destroy_heap(heap);
}

static void kept(void) {
    long rss_before = rss_kib();
    long long malloc_before = malloc_in_use();
    Heap* heap = create_heap();
    int64_t size_before = get_heap_size(heap);
    Value holder = create_array(heap, COUNT);
    if (!holder.value || ref_value(heap, holder) != 0) std::abort();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    for (int32_t i = 0; i < COUNT; i++) {
        Value a = create_array(heap, ELEMENTS);
        if (!a.value || set_array_elem(heap, holder, i, a) != 0) std::abort();
        clear_temp_roots(heap);
    }
    double allocate = seconds_since(start), cpu = cpu_seconds() - cpu_start;
    long rss_after = rss_kib();
    long long malloc_after = malloc_in_use();
    int64_t accounted = get_heap_size(heap) - size_before;
    start = std::chrono::steady_clock::now();
    collect_heap(heap);
    double live_collect = seconds_since(start);
    std::printf("kept: %d arrays: %.1f ms wall, %.1f ms cpu (%.1f ns each), %llu passes\n", COUNT,
                allocate * 1e3, cpu * 1e3, cpu * 1e9 / COUNT, (unsigned long long)heap->collections);
    std::printf("kept: full collection with %d live arrays: %.1f ms\n", COUNT + 1, live_collect * 1e3);
    std::printf("kept: accounted %.1f MiB (%.1f bytes/array), malloc in use %.1f MiB "
                "(%.1f bytes/array), VmRSS +%.1f MiB (%.1f bytes/array)\n",
                accounted / 1048576.0, double(accounted) / COUNT,
                (malloc_after - malloc_before) / 1048576.0,
                double(malloc_after - malloc_before) / COUNT, (rss_after - rss_before) / 1024.0,
                (rss_after - rss_before) * 1024.0 / COUNT);
    unref_value(heap, holder);
    start = std::chrono::steady_clock::now();
    collect_heap(heap);
    double free_collect = seconds_since(start);
    std::printf("kept: collection freeing all of them: %.1f ms; table now %u slots, "
                "accounted %lld bytes\n",
                free_collect * 1e3, heap->size, (long long)get_heap_size(heap));
    destroy_heap(heap);
}

int main() {
    dropped();
    kept();
    return 0;
}
