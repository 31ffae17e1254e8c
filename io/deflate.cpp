// The one-shot codecs drive the streaming encoder and decoder over growing vectors (from
// 4096 bytes, doubled when full), so both interfaces produce and accept the same streams.

#include "io/deflate.h"

#include <memory>
#include <new>

#include "io/checksums.h"
#include "io/deflate_encoder.h"
#include "io/gzip_format.h"
#include "io/inflate_decoder.h"

namespace {

// Whole-buffer compression and decompression in three framings built on one pair of helpers.
// append_deflate and inflate_into run the streaming codec in a loop, growing the output vector
// between steps. The zlib and gzip functions add a header and a checksum trailer around that raw
// stream, or check them. Each call creates its own codec state, so calls share nothing. The public
// functions turn std::bad_alloc into false.
constexpr size_t INITIAL_OUTPUT = 4096;

// Grows the output to hold at least one more free byte, never beyond `limit` bytes.
bool grow(std::vector<uint8_t>* out, size_t used, size_t limit) {
    if (used < out->size()) return true;
    if (used >= limit) return false;
    // Only an empty vector starts at 4096; one that already holds zlib's 2-byte header goes to 4,
    // 8, 16 and so on.
    size_t size = out->empty() ? INITIAL_OUTPUT : out->size() * 2;
    // The second test catches a doubling that wrapped around. With a limit of 5001, 4096 would
    // become 8192 and is cut to 5001.
    if (size > limit || size < out->size()) size = limit;
    out->resize(size);
    return true;
}

// Appends the raw stream of data to *out (which may hold a header already).
bool append_deflate(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    auto encoder = std::make_unique<DeflateEncoder>();
    deflate_encoder_init(encoder.get(), false);
    const uint8_t* in = data;
    size_t used = out->size();
    for (;;) {
        grow(out, used, INFLATE_NO_LIMIT);
        // Taken anew on each pass, because the resize in grow may move the storage.
        uint8_t* start = out->data() + used;
        uint8_t* cursor = start;
        int status = deflate_encode(encoder.get(), &in, data + size, &cursor,
                                    out->data() + out->size(), DEFLATE_MODE_FINISH);
        // Counted before the status is looked at: the call that reports DONE may first have
        // drained bytes held in the encoder's overflow.
        used += cursor - start;
        if (status == DEFLATE_STEP_DONE) break;
        if (status < 0) return false;
    }
    // Cuts off the free space left by doubling, so that a trailer appended next follows the stream
    // directly.
    out->resize(used);
    return true;
}

// Inflates into *out; output_limit counts what may be produced, one byte more than the
// caller allows, so that an overlong stream is seen rather than silently cut.
bool inflate_into(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                  size_t max_output, size_t* consumed) {
    auto decoder = std::make_unique<InflateDecoder>();
    inflate_decoder_init(decoder.get());
    // With max_output 100 the limit is 101: a stream of exactly 100 bytes still has a free byte in
    // which to finish, while a 101st byte is caught by the check after the loop. INFLATE_NO_LIMIT
    // is kept as it is, since adding 1 would wrap to 0.
    size_t limit = max_output == INFLATE_NO_LIMIT ? max_output : max_output + 1;
    out->clear();
    const uint8_t* in = data;
    size_t used = 0;
    for (;;) {
        if (!grow(out, used, limit)) return false;
        uint8_t* start = out->data() + used;
        uint8_t* cursor = start;
        int status = inflate_decode(decoder.get(), &in, data + size, &cursor,
                                    out->data() + out->size());
        used += cursor - start;
        if (status == INFLATE_STEP_DONE) break;
        if (status != INFLATE_STEP_OUTPUT_FULL) return false;  // invalid, or truncated
    }
    if (used > max_output) return false;
    out->resize(used);
    if (consumed) {
        // The decoder may have taken input beyond the final block. If it advanced 110 bytes and
        // hands back 4, the stream is 106 long, and zlib_decompress looks for its trailer there.
        uint8_t unused[8];
        *consumed = size_t(in - data) - inflate_take_unused(decoder.get(), unused, sizeof unused);
    }
    return true;
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

void put_le32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(uint8_t(v >> shift));
}

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool deflate_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out) try {
    out->clear();
    return append_deflate(data, size, out);
} catch (const std::bad_alloc&) {
    return false;
}

bool deflate_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                        size_t max_output, size_t* consumed) try {
    return inflate_into(data, size, out, max_output, consumed);
} catch (const std::bad_alloc&) {
    return false;
}

bool zlib_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out) try {
    *out = {0x78, 0x5E};
    if (!append_deflate(data, size, out)) return false;
    put_be32(out, adler32_update(1, data, size));
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

bool zlib_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                     size_t max_output) try {
    if (size < 2) return false;
    uint8_t cmf = data[0];
    uint8_t flg = data[1];
    // For the header 78 5E, 0x785E is 30814 = 31 * 994, so the check passes.
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || (cmf * 256 + flg) % 31 != 0) {
        return false;
    }
    size_t consumed = 0;
    if (!inflate_into(data + 2, size - 2, out, max_output, &consumed)) return false;
    const uint8_t* trailer = data + 2 + consumed;
    // At least four bytes must remain for the checksum; further bytes after it are ignored.
    if (size_t(data + size - trailer) < 4) return false;
    uint32_t expected = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 |
                        uint32_t(trailer[2]) << 8 | trailer[3];
    return adler32_update(1, out->data(), out->size()) == expected;
} catch (const std::bad_alloc&) {
    return false;
}

bool gzip_compress(const uint8_t* data, size_t size, std::vector<uint8_t>* out) try {
    out->assign(GZIP_HEADER, GZIP_HEADER + sizeof GZIP_HEADER);
    if (!append_deflate(data, size, out)) return false;
    put_le32(out, crc32_of(data, size));
    // The length is kept modulo 2^32, so 2^32 + 5 bytes are recorded as 5; gzip_decompress
    // truncates its count the same way before comparing.
    put_le32(out, uint32_t(size));
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

bool gzip_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                     size_t max_output) try {
    size_t body = gzip_header_length(data, size);
    if (body == 0 || size - body < GZIP_TRAILER_SIZE) return false;
    size_t body_end = size - GZIP_TRAILER_SIZE;
    // The input ends before the trailer, so a truncated stream cannot take checksum bytes for
    // compressed data.
    if (!inflate_into(data + body, body_end - body, out, max_output, nullptr)) return false;
    return crc32_of(out->data(), out->size()) == get_le32(data + body_end) &&
           uint32_t(out->size()) == get_le32(data + body_end + 4);
} catch (const std::bad_alloc&) {
    return false;
}
