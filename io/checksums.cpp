// Table-driven CRC-32 over the reflected polynomial 0xEDB88320, and Adler-32 with its
// modulo taken only every few thousand bytes (the largest run that cannot overflow).

#include "io/checksums.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

constexpr uint32_t ADLER_MOD = 65521;
// Bytes summed before the modulo must be taken again to keep the sums inside 32 bits.
constexpr size_t ADLER_RUN = 5552;

}  // namespace

uint32_t crc32_update(uint32_t running, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) running = CRC_TABLE[(running ^ data[i]) & 0xFF] ^ (running >> 8);
    return running;
}

uint32_t crc32_of(const uint8_t* data, size_t size) {
    return ~crc32_update(0xFFFFFFFFu, data, size);
}

uint32_t adler32_update(uint32_t running, const uint8_t* data, size_t size) {
    uint32_t a = running & 0xFFFF;
    uint32_t b = running >> 16;
    while (size > 0) {
        size_t run = size < ADLER_RUN ? size : ADLER_RUN;
        for (size_t i = 0; i < run; i++) {
            a += data[i];
            b += a;
        }
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        data += run;
        size -= run;
    }
    return (b << 16) | a;
}
