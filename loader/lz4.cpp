// LZ4 block decoding and encoding. The decoder trusts nothing: every length is checked against
// both the input and the declared output size before a byte is copied.

#include "loader/lz4.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t read_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Adds continuation bytes to a 15-or-more length; false when the input ends first or the
// length grows past `limit` (no valid block can need more).
bool read_extra_length(const uint8_t* in, uint32_t in_end, uint32_t* pos, uint32_t* length,
                       uint32_t limit) {
    for (;;) {
        if (*pos >= in_end) return false;
        uint8_t b = in[(*pos)++];
        *length += b;
        if (*length > limit) return false;
        if (b != 255) return true;
    }
}

}  // namespace

uint8_t* decompress_block(uint32_t compressed_length, uint32_t uncompressed_length,
                          const uint8_t* block) {
    const uint32_t C = compressed_length, U = uncompressed_length;
    // A byte of input can yield at most 255 bytes of output; a larger claim is not a block,
    // and refusing it early avoids allocating for a size no input can fill.
    if (uint64_t(U) > uint64_t(C) * 255 + 255) return nullptr;
    uint8_t* out_buf = static_cast<uint8_t*>(std::malloc(size_t(U) + 1));
    if (!out_buf) return nullptr;

    uint32_t in = 0, out = 0;
    while (in < C) {
        uint8_t token = block[in++];
        uint32_t literals = token >> 4;
        if (literals == 15 && !read_extra_length(block, C, &in, &literals, U)) goto fail;
        if (literals > 0) {
            if (literals > C - in || literals > U - out) goto fail;
            std::memcpy(out_buf + out, block + in, literals);
            in += literals;
            out += literals;
        }
        if (in == C) break;  // the last sequence carries literals only

        if (C - in < 2) goto fail;
        uint32_t offset = uint32_t(block[in]) | uint32_t(block[in + 1]) << 8;
        in += 2;
        if (offset == 0 || offset > out) goto fail;
        uint32_t match = (token & 15u) + 4;
        if (match == 19 && !read_extra_length(block, C, &in, &match, U)) goto fail;
        if (match > U - out) goto fail;

        const uint8_t* from = out_buf + out - offset;
        if (offset >= match) {
            std::memcpy(out_buf + out, from, match);
            out += match;
        } else {
            // Overlapping match: copy in chunks of the offset so that the pattern repeats.
            uint32_t left = match;
            while (left > 0) {
                uint32_t chunk = left < offset ? left : offset;
                std::memcpy(out_buf + out, from, chunk);
                out += chunk;
                left -= chunk;
            }
        }
    }
    if (out != U) goto fail;
    out_buf[U] = 0;
    return out_buf;

fail:
    std::free(out_buf);
    return nullptr;
}

uint8_t* decompress_stored_entry(const uint8_t* stored, uint32_t stored_length,
                                 uint32_t* out_length) {
    if (stored_length < STORED_HEADER_SIZE) return nullptr;
    uint32_t C = read_u32(stored + 1), U = read_u32(stored + 5);
    if (C > stored_length - STORED_HEADER_SIZE) return nullptr;
    uint8_t* text = decompress_block(C, U, stored + STORED_HEADER_SIZE);
    if (text) *out_length = U;
    return text;
}

namespace {

// End-of-block rules of the format: the last 5 bytes are always literals, and no match
// starts within the last 12 bytes.
constexpr size_t LAST_LITERALS = 5;
constexpr size_t MATCH_FIND_LIMIT = 12;
constexpr size_t MIN_MATCH = 4;
constexpr int MAX_HASH_BITS = 16;
constexpr size_t MAX_OFFSET = 65535;

uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t hash4(uint32_t v, int bits) { return (v * 2654435761u) >> (32 - bits); }

void put_length(std::vector<uint8_t>& out, size_t extra) {
    while (extra >= 255) {
        out.push_back(255);
        extra -= 255;
    }
    out.push_back(uint8_t(extra));
}

void emit_sequence(std::vector<uint8_t>& out, const uint8_t* literals, size_t literal_count,
                   size_t offset, size_t match_length) {
    size_t match_code = match_length ? match_length - MIN_MATCH : 0;
    uint8_t token = uint8_t((literal_count < 15 ? literal_count : 15) << 4);
    if (match_length) token |= uint8_t(match_code < 15 ? match_code : 15);
    out.push_back(token);
    if (literal_count >= 15) put_length(out, literal_count - 15);
    out.insert(out.end(), literals, literals + literal_count);
    if (!match_length) return;
    out.push_back(uint8_t(offset));
    out.push_back(uint8_t(offset >> 8));
    if (match_code >= 15) put_length(out, match_code - 15);
}

}  // namespace

std::vector<uint8_t> compress_block(const uint8_t* data, size_t length) {
    std::vector<uint8_t> out;
    out.reserve(length + length / 255 + 16);
    size_t anchor = 0;
    if (length > MATCH_FIND_LIMIT) {
        // A table about the size of the input, so small inputs stay cheap to compress.
        int bits = 8;
        while (bits < MAX_HASH_BITS && (size_t(1) << bits) < length) ++bits;
        std::vector<uint32_t> table(size_t(1) << bits, UINT32_MAX);
        const size_t match_limit = length - LAST_LITERALS;  // matches end before this
        size_t pos = 0;
        while (pos + MATCH_FIND_LIMIT <= length) {
            uint32_t h = hash4(load_u32(data + pos), bits);
            uint32_t candidate = table[h];
            table[h] = uint32_t(pos);
            if (candidate == UINT32_MAX || pos - candidate > MAX_OFFSET ||
                load_u32(data + candidate) != load_u32(data + pos)) {
                ++pos;
                continue;
            }
            size_t match = MIN_MATCH;
            while (pos + match < match_limit && data[candidate + match] == data[pos + match])
                ++match;
            emit_sequence(out, data + anchor, pos - anchor, pos - candidate, match);
            pos += match;
            anchor = pos;
        }
    }
    emit_sequence(out, data + anchor, length - anchor, 0, 0);
    return out;
}

std::vector<uint8_t> make_stored_entry(const uint8_t* data, size_t length) {
    std::vector<uint8_t> block = compress_block(data, length);
    std::vector<uint8_t> stored;
    stored.reserve(STORED_HEADER_SIZE + block.size());
    stored.push_back(0xFF);
    for (uint32_t v : {uint32_t(block.size()), uint32_t(length)})
        for (int i = 0; i < 4; ++i) stored.push_back(uint8_t(v >> (8 * i)));
    stored.insert(stored.end(), block.begin(), block.end());
    return stored;
}
