// The gzip member layout (RFC 1952) shared by the one-shot and streaming gzip codecs.
#pragma once

#include <cstddef>
#include <cstdint>

// What this system writes: no flags, no time, no extra flags, operating system 3 (Unix).
constexpr uint8_t GZIP_HEADER[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
constexpr size_t GZIP_FIXED_HEADER_SIZE = 10;
constexpr size_t GZIP_TRAILER_SIZE = 8;  // CRC-32, then the length modulo 2^32

// Flag bits of header byte 3, in the order their fields follow the fixed header.
constexpr uint8_t GZIP_FLAG_HEADER_CRC = 0x02;
constexpr uint8_t GZIP_FLAG_EXTRA = 0x04;
constexpr uint8_t GZIP_FLAG_NAME = 0x08;
constexpr uint8_t GZIP_FLAG_COMMENT = 0x10;

// True when the first three bytes are 1F 8B 08 (gzip magic and the DEFLATE method).
bool gzip_magic_ok(const uint8_t* header);

// The length of the whole header of the member in data (fixed part, extra field, name,
// comment, header CRC), or 0 when it is malformed or does not fit.
size_t gzip_header_length(const uint8_t* data, size_t size);
