// One-shot compression for C++ callers: raw DEFLATE (RFC 1951), zlib (RFC 1950) and gzip
// (RFC 1952). Compression makes one final block with the predefined Huffman codes; the
// decoders read every block type. Every function returns false on invalid or truncated
// data and when memory runs out, and leaves *out unspecified then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t INFLATE_NO_LIMIT = SIZE_MAX;

[[nodiscard]] bool deflate_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// Inflates one complete raw stream; bytes after its final block are ignored. Output beyond
// max_output fails. *consumed (optional) receives the length of the stream within data.
[[nodiscard]] bool deflate_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                      size_t max_output = INFLATE_NO_LIMIT,
                                      size_t* consumed = nullptr);

// zlib: header 78 5E, the raw stream, the big-endian Adler-32 of the data.
[[nodiscard]] bool zlib_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// Checks the header (method 8, window field at most 7, no preset dictionary, header check)
// and the Adler-32 that follows the stream.
[[nodiscard]] bool zlib_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                   size_t max_output = INFLATE_NO_LIMIT);

// gzip: the header 1F 8B 08 00 00000000 00 03, the raw stream, CRC-32 and length (LE).
[[nodiscard]] bool gzip_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// One member: skips the optional header fields, inflates everything before the last 8
// bytes, and checks the CRC-32 and length held there.
[[nodiscard]] bool gzip_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                   size_t max_output = INFLATE_NO_LIMIT);
