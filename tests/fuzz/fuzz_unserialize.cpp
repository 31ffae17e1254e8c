// Fuzz target for the serialisation reader. Any input either fails cleanly or yields a value;
// because the reader accepts only the writer's canonical form, writing that value (and a deep
// copy of it, within the Heap and into another Heap) must give back exactly the bytes read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/oriel.h"
#include "runtime/serialize.h"

namespace {

// The bytes of a serialisation of v, or false when writing failed.
bool written_equals(Heap* heap, Value v, const uint8_t* expected, size_t size) {
    Value buffer = NONE_VALUE;
    if (serialize_value(heap, &buffer, v) != 0) return false;
    int32_t length = 0;
    if (get_array_length(heap, buffer, &length) != 0 || size_t(length) != size) return false;
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    bool same = get_array_bytes(heap, buffer, 0, length, bytes) == 0 &&
                std::memcmp(bytes, expected, size) == 0;
    std::free(bytes);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    Heap* heap = create_heap();
    Value buffer = create_byte_array(heap, data, int32_t(size));
    // A first byte 0x80 (never a valid tag) selects reading the rest with an open length,
    // which may leave bytes unread.
    bool open = size > 1 && data[0] == 0x80;
    int32_t start = open ? 1 : 0;
    int32_t offset = start;
    Value value = NONE_VALUE;
    int error = unserialize_value(heap, buffer, &offset, open ? -1 : int32_t(size) - start, &value);
    if (error == 0) {
        const uint8_t* read = data + start;
        size_t used = size_t(offset - start);
        if (!written_equals(heap, value, read, used)) std::abort();
        Value copy = NONE_VALUE;
        if (clone_value(heap, value, true, &copy) != 0 || !written_equals(heap, copy, read, used))
            std::abort();
        Heap* other = create_heap();
        Value moved = NONE_VALUE, load_error = NONE_VALUE;
        if (clone_between(other, heap, value, &moved, nullptr, nullptr, &load_error) != 0 ||
            !written_equals(other, moved, read, used))
            std::abort();
        destroy_heap(other);
        collect_heap(heap);
    } else if (error != BAD_FORMAT && error != OUT_OF_MEMORY) {
        std::abort();
    }
    destroy_heap(heap);
    return 0;
}
