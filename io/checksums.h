// CRC-32 (ISO-HDLC, as in gzip and PNG) and Adler-32 (zlib). The running forms carry a
// value across pieces; the complete forms start and finish it as the formats define.
#pragma once

#include <cstddef>
#include <cstdint>

// Carries a running CRC-32 over bytes: no initial or final inversion. Start with 0xFFFFFFFF
// and invert the last result to get the complete checksum.
uint32_t crc32_update(uint32_t running, const uint8_t* data, size_t size);
// The complete CRC-32 of a byte range ("abc" gives 0x352441C2).
uint32_t crc32_of(const uint8_t* data, size_t size);

// Carries a running Adler-32 (start with 1).
uint32_t adler32_update(uint32_t running, const uint8_t* data, size_t size);
