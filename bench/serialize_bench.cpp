// Serialisation benchmark: a large nested structure (200000 records, each a hash of a name
// string, a score float, a small integer array, a 64-byte buffer and a reference to a shared
// group record) is serialised and read back several times; prints the throughput in MB/s of
// serialised bytes, and the time of a deep clone within the Heap and into a second Heap.
// Times are processor time of the process, best of several runs for the byte forms.
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "runtime/oriel.h"
#include "runtime/serialize.h"

constexpr int32_t RECORDS = 200000;
constexpr int32_t GROUPS = 100;
constexpr int REPEATS = 5;

// Processor time of this process, so that other load on the machine does not count.
static double cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

static double seconds_since(double start) { return cpu_seconds() - start; }

static void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
}

static Value text(Heap* heap, const char* s) { return create_string(heap, s, -1); }

static void put(Heap* heap, Value hash, const char* key, Value v) {
    check(set_hash_elem(heap, hash, text(heap, key), v) == 0, "set_hash_elem");
}

static Value build(Heap* heap) {
    Value groups = create_array(heap, GROUPS);
    check(ref_value(heap, groups) == 0, "ref");
    for (int32_t g = 0; g < GROUPS; g++) {
        Value group = create_hash(heap);
        put(heap, group, "id", int_value(g));
        put(heap, group, "title", text(heap, "a group of records"));
        check(set_array_elem(heap, groups, g, group) == 0, "group");
    }
    Value records = create_array(heap, RECORDS);
    check(ref_value(heap, records) == 0, "ref");
    uint8_t bytes[64];
    for (int i = 0; i < 64; i++) bytes[i] = uint8_t(i * 7);
    for (int32_t i = 0; i < RECORDS; i++) {
        Value record = create_hash(heap);
        check(set_array_elem(heap, records, i, record) == 0, "record");
        char name[32];
        std::snprintf(name, sizeof name, "player-%d", i);
        put(heap, record, "name", text(heap, name));
        put(heap, record, "score", float_value(float(i) * 0.25f + 0.5f));
        Value stats = create_array(heap, 4);
        for (int32_t k = 0; k < 4; k++) check(set_array_elem(heap, stats, k, int_value(i * k - 1000)) == 0, "stat");
        put(heap, record, "stats", stats);
        put(heap, record, "buffer", create_byte_array(heap, bytes, 64));
        Value group;
        check(get_array_elem(heap, groups, i % GROUPS, &group) == 0, "group");
        put(heap, record, "group", group);
        if (i % 4096 == 0) clear_temp_roots(heap);
    }
    return records;
}

int main() {
    Heap* heap = create_heap();
    double start = cpu_seconds();
    Value data = build(heap);
    std::printf("built %d records in %.3f s\n", RECORDS, seconds_since(start));

    double write_best = 1e9, read_best = 1e9;
    int32_t size = 0;
    for (int r = 0; r < REPEATS; r++) {
        Value buffer = NONE_VALUE;
        start = cpu_seconds();
        check(serialize_value(heap, &buffer, data) == 0, "serialize");
        double write = seconds_since(start);
        check(ref_value(heap, buffer) == 0, "ref");
        check(get_array_length(heap, buffer, &size) == 0, "length");
        int32_t offset = 0;
        Value back = NONE_VALUE;
        start = cpu_seconds();
        check(unserialize_value(heap, buffer, &offset, size, &back) == 0, "unserialize");
        double read = seconds_since(start);
        unref_value(heap, buffer);
        clear_temp_roots(heap);
        collect_heap(heap);
        if (write < write_best) write_best = write;
        if (read < read_best) read_best = read;
    }
    double mb = double(size) / 1e6;
    std::printf("serialised size %.2f MB\n", mb);
    std::printf("serialise:   best %.3f s, %.1f MB/s\n", write_best, mb / write_best);
    std::printf("unserialise: best %.3f s, %.1f MB/s\n", read_best, mb / read_best);

    Value copy = NONE_VALUE;
    start = cpu_seconds();
    check(clone_value(heap, data, true, &copy) == 0, "clone");
    std::printf("clone_deep within the heap: %.3f s\n", seconds_since(start));
    clear_temp_roots(heap);
    collect_heap(heap);

    Heap* other = create_heap();
    Value error = NONE_VALUE;
    start = cpu_seconds();
    check(clone_between(other, heap, data, &copy, nullptr, nullptr, &error) == 0, "clone_between");
    std::printf("clone into another heap: %.3f s\n", seconds_since(start));
    destroy_heap(other);
    destroy_heap(heap);
    return 0;
}
