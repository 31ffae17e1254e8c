// LZ4 block format: the bounds-checked decoder every compressed script goes through (the
// archive and the table loader), and the encoder the packer uses to store scripts. Only raw
// blocks are handled (no frame format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes one LZ4 block of `compressed_length` bytes that must expand to exactly
// `uncompressed_length` bytes. Returns a malloc'd buffer of that many bytes plus a NUL, or
// nullptr when the block is malformed in any way (the caller frees the buffer with free()).
[[nodiscard]] uint8_t* decompress_block(uint32_t compressed_length, uint32_t uncompressed_length,
                                        const uint8_t* block);

// Size of the header in front of a compressed archive entry: marker 0xFF, u32 C, u32 U.
constexpr uint32_t STORED_HEADER_SIZE = 9;

// Decodes a stored compressed entry (header plus block). The stored length must cover the
// header and the C bytes the header claims. On success `*out_length` is U.
[[nodiscard]] uint8_t* decompress_stored_entry(const uint8_t* stored, uint32_t stored_length,
                                               uint32_t* out_length);

// Encodes `length` bytes as one LZ4 block (greedy matching over a hash table). The output
// keeps the format's end-of-block rules, so any conforming decoder reads it.
std::vector<uint8_t> compress_block(const uint8_t* data, size_t length);

// The stored form of a compressed entry: header followed by the block.
std::vector<uint8_t> make_stored_entry(const uint8_t* data, size_t length);
