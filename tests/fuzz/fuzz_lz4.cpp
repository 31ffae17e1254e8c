// Fuzz target for the LZ4 codec: arbitrary blocks with an arbitrary declared size must decode
// cleanly or be refused, and anything we compress must decode back to itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loader/lz4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t declared;
    std::memcpy(&declared, data, 4);
    declared %= 1u << 20;
    uint8_t* out = decompress_block(uint32_t(size - 4), declared, data + 4);
    std::free(out);

    uint32_t stored_length = 0;
    std::free(decompress_stored_entry(data, uint32_t(size), &stored_length));

    std::vector<uint8_t> block = compress_block(data, size);
    uint8_t* back = decompress_block(uint32_t(block.size()), uint32_t(size), block.data());
    if (!back || std::memcmp(back, data, size) != 0) std::abort();
    std::free(back);
    return 0;
}
