// Parsing a complete gzip header held in memory. The header CRC is skipped, not verified.

#include "io/gzip_format.h"

#include <cstring>

bool gzip_magic_ok(const uint8_t* header) {
    return header[0] == 0x1F && header[1] == 0x8B && header[2] == 0x08;
}

namespace {

// Advances past a zero-terminated field; false when the terminator is missing.
bool skip_zero_terminated(const uint8_t* data, size_t size, size_t* at) {
    const void* end = std::memchr(data + *at, 0, size - *at);
    if (!end) return false;
    *at = size_t(static_cast<const uint8_t*>(end) - data) + 1;
    return true;
}

}  // namespace

size_t gzip_header_length(const uint8_t* data, size_t size) {
    if (size < GZIP_FIXED_HEADER_SIZE || !gzip_magic_ok(data)) return 0;
    uint8_t flags = data[3];
    size_t at = GZIP_FIXED_HEADER_SIZE;
    if (flags & GZIP_FLAG_EXTRA) {
        if (size - at < 2) return 0;
        size_t extra = data[at] | size_t(data[at + 1]) << 8;
        at += 2;
        if (size - at < extra) return 0;
        at += extra;
    }
    if ((flags & GZIP_FLAG_NAME) && !skip_zero_terminated(data, size, &at)) return 0;
    if ((flags & GZIP_FLAG_COMMENT) && !skip_zero_terminated(data, size, &at)) return 0;
    if (flags & GZIP_FLAG_HEADER_CRC) {
        if (size - at < 2) return 0;
        at += 2;
    }
    return at;
}
