// Fuzz target for the heap: the input is a program of heap operations (create, store,
// append, resize, copy, hash changes, weak references, text round trips, collections) over
// a pool of externally referenced objects. Any operation may fail with its code; none may
// crash, corrupt memory, lose a rooted object or unbalance the accounted size.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/array.h"
#include "runtime/hash.h"
#include "runtime/oriel.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    // Past the end this gives 0 instead of failing, so a step begun on the last input byte still
    // finishes with zeros for the operands it lacks.
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Bytes below 200 become small numbers from -10 to 189, so indexes and lengths often land on
    // or just outside an array's bounds. The others pick a boundary value: 206 % 9 is 8, giving
    // 0x7C0001.
    int32_t word() {
        static const int32_t samples[] = {0, 1, 255, 256, 65535, 65536, -1, 0x7FFFFF, 0x7C0001};
        uint8_t b = byte();
        return b < 200 ? int32_t(b) - 10 : samples[b % 9];
    }
};

class OpsProgram {
public:
    explicit OpsProgram(Reader reader) : in(reader) {}
    ~OpsProgram() { destroy_heap(heap); }

    // Ends because a step reads at least its operation byte.
    void run() {
        while (in.more()) step();
        collect_heap(heap);
        check_pool();
    }

private:
    Heap* heap = create_heap();
    Reader in;
    std::vector<Value> pool;

    // Each pool entry owns one external reference, so a value kept twice needs two releases. A
    // value that can't be referenced, or that comes when 64 are held, is left to the collector.
    void keep(Value v) {
        if (!v.value || pool.size() >= 64) return;
        if (ref_value(heap, v) == 0) pool.push_back(v);
    }

    Value pick() { return pool.empty() ? NONE_VALUE : pool[in.byte() % pool.size()]; }

    Value any_value() {
        uint8_t kind = in.byte() % 4;
        if (kind == 0) return pick();
        if (kind == 1) return float_value(float(in.word()) / 3.0f);
        return int_value(in.word());
    }

    // The operand is picked before the operation byte is read. With an empty pool pick() reads
    // nothing, so the bytes 0, 5 create an array of length 5.
    void step() {
        Value out, a = pick();
        int32_t n;
        switch (in.byte() % 16) {
            case 0: keep(create_array(heap, in.byte() % 9)); break;
            case 1: keep(create_hash(heap)); break;
            case 2: {
                size_t length = in.byte() % 16;
                // The string's bytes come straight from the input, cut at its end: with 20 bytes,
                // position 15 and length 12, only 5 are used. Moving the position past them keeps
                // them from being read again as operations.
                size_t start = in.at < in.size ? in.at : in.size;
                if (start + length > in.size) length = in.size - start;
                keep(create_string(heap, reinterpret_cast<const char*>(in.data + start), int32_t(length)));
                in.at = start + length;
                break;
            }
            case 3: (void)set_array_elem(heap, a, in.word(), any_value()); break;
            case 4: (void)append_array_elem(heap, a, any_value()); break;
            case 5: (void)set_array_length(heap, a, in.word()); break;
            case 6: (void)copy_array(heap, a, in.word(), pick(), in.word(), in.word()); break;
            case 7: (void)set_hash_elem(heap, a, any_value(), any_value()); break;
            case 8: (void)remove_hash_elem(heap, a, any_value(), &out); break;
            case 9: (void)get_hash_elem(heap, a, any_value(), &out); break;
            case 10: {
                Value key = any_value();
                if (create_weak_ref(heap, a, pick(), in.byte() % 2 ? &key : nullptr, &out) == 0) keep(out);
                break;
            }
            case 11: {
                char* text = nullptr;
                if (get_string(heap, a, 0, -1, &text, &n) == 0) {
                    keep(create_string(heap, text, n));
                    std::free(text);
                }
                break;
            }
            case 12: if (get_const_string(heap, heap, a, 0, -1, &out) == 0) keep(out); break;
            case 13: (void)compare_values(heap, a, pick()); break;
            case 14:
                if (!pool.empty()) {
                    size_t i = in.byte() % pool.size();
                    // Released while the entry still holds the value; reference and entry must go
                    // together, or check_pool() would test an object the pool no longer roots.
                    unref_value(heap, pool[i]);
                    pool.erase(pool.begin() + long(i));
                }
                break;
            default: collect_heap(heap); check_pool(); break;
        }
    }

    void check_pool() {
        int32_t n;
        // Reading the length serves as the sign of life, so it follows a collection.
        for (Value v : pool)
            if (get_array_length(heap, v, &n) != 0) std::abort();  // a rooted object was lost
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OpsProgram(Reader{data, size}).run();
    return 0;
}
