// The PNG reader: chunks walked and checked in order (CRC, placement, IHDR first, IEND last),
// IDAT data gathered and inflated to exactly the size the header implies, filters undone row
// by row, samples converted to premultiplied ARGB. Any violation makes the file unreadable.

#include <algorithm>
#include <cstring>
#include <new>

#include "image/png.h"
#include "image/png_format.h"
#include "io/checksums.h"
#include "io/deflate.h"

namespace {

// Decodes a PNG in two passes over one Decoder. read_chunks first walks the whole file, filling in
// the header and palette and joining the IDAT bodies; decode_pixels then inflates the joined data,
// because a zlib stream may be split across chunks at any byte. Each row is unfiltered in place
// and converted before the next, since the next row's filter needs the finished bytes of this one.
// The caller's output pointer is set only when the whole image has been converted.
constexpr uint32_t MAX_CHUNK_LENGTH = 0x40000000;
constexpr size_t MIN_ZLIB_STREAM = 6;  // header, at least one byte of data, ... must exceed 5

struct Header {
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colour_type = 0;
    uint32_t channels = 0;
    uint32_t bits_per_pixel() const { return channels * depth; }
    // Rounds up to whole bytes because each row starts on a byte boundary: 10 pixels of 1 bit take
    // (10 + 7) / 8 = 2 bytes.
    size_t row_bytes() const { return (size_t(width) * bits_per_pixel() + 7) / 8; }
};

struct Decoder {
    Header header;
    bool have_header = false;
    uint32_t palette[256] = {};
    uint32_t palette_size = 0;
    std::vector<uint8_t> compressed;
};

// Sets the samples per pixel for a known colour type and tells whether the depth is allowed with
// it. The channel count may be set even when the result is false.
bool valid_format(uint8_t type, uint8_t depth, uint32_t* channels) {
    switch (type) {
    case PNG_GREY:
        *channels = 1;
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case PNG_PALETTE:
        *channels = 1;
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case PNG_RGB:
        *channels = 3;
        return depth == 8 || depth == 16;
    case PNG_GREY_ALPHA:
        *channels = 2;
        return depth == 8 || depth == 16;
    case PNG_RGBA:
        *channels = 4;
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// A second IHDR fails here because have_header is already set. That flag is set last, after every
// field has passed.
PngStatus read_header(Decoder* d, const uint8_t* p, uint32_t length) {
    if (d->have_header || length != 13) return PngStatus::UNREADABLE;
    Header& h = d->header;
    h.width = read_be32(p);
    h.height = read_be32(p + 4);
    h.depth = p[8];
    h.colour_type = p[9];
    // Size is tested before the other fields, so an image that is too wide and also has a bad
    // depth reports TOO_BIG.
    if (h.width > uint32_t(MAX_IMAGE_SIZE) || h.height > uint32_t(MAX_IMAGE_SIZE)) {
        return PngStatus::TOO_BIG;
    }
    if (h.width == 0 || h.height == 0 || !valid_format(h.colour_type, h.depth, &h.channels) ||
        p[10] != 0 || p[11] != 0 || p[12] != 0) {
        return PngStatus::UNREADABLE;
    }
    d->have_header = true;
    return PngStatus::OK;
}

bool read_palette(Decoder* d, const uint8_t* p, uint32_t length) {
    // Entries are three bytes each and the table holds 256, hence the limit of 768 bytes.
    if (length < 3 || length > 768 || length % 3) return false;
    d->palette_size = length / 3;
    for (uint32_t i = 0; i < d->palette_size; ++i, p += 3) {
        d->palette[i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return true;
}

// Walks every chunk up to IEND, which must end the data exactly.
PngStatus read_chunks(Decoder* d, const uint8_t* data, size_t size) {
    size_t at = sizeof PNG_SIGNATURE;
    bool have_palette = false;
    for (;;) {
        // A chunk takes 12 bytes besides its body: length, type and CRC. The subtraction cannot
        // wrap, as png_decode has checked for the 8 signature bytes and at never passes size
        // afterwards.
        if (size - at < 12) return PngStatus::UNREADABLE;
        uint32_t length = read_be32(data + at);
        // Subtracting from the bytes left, instead of adding length to at, keeps the test free of
        // overflow.
        if (length > MAX_CHUNK_LENGTH || size - at - 12 < length) return PngStatus::UNREADABLE;
        const uint8_t* type = data + at + 4;
        const uint8_t* body = type + 4;
        // The CRC covers the type and the body but not the length field, hence length + 4 bytes
        // from type.
        if (crc32_of(type, size_t(length) + 4) != read_be32(body + length)) {
            return PngStatus::UNREADABLE;
        }
        at += size_t(length) + 12;
        bool first = !d->have_header;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (PngStatus s = read_header(d, body, length); s != PngStatus::OK) return s;
            continue;
        }
        if (first) return PngStatus::UNREADABLE;  // IHDR must come first
        if (std::memcmp(type, "IEND", 4) == 0) {
            return length == 0 && at == size ? PngStatus::OK : PngStatus::UNREADABLE;
        }
        if (std::memcmp(type, "PLTE", 4) == 0) {
            if (!read_palette(d, body, length)) return PngStatus::UNREADABLE;
            have_palette = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (d->header.colour_type == PNG_PALETTE && !have_palette) return PngStatus::UNREADABLE;
            d->compressed.insert(d->compressed.end(), body, body + length);
        } else if (type[0] < 'a' || type[0] > 'z') {
            return PngStatus::UNREADABLE;  // an unknown critical chunk
        }
    }
}

// Undoes the filter of one row in place; false for an unknown filter type.
bool unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* above, size_t length,
                  size_t bpp) {
    switch (filter) {
    case 0:
        return true;
    case 1:
        // The first bpp bytes have no left neighbour, which counts as 0, so they stay as they are.
        // Going left to right matters: row[i - bpp] must already be restored.
        for (size_t i = bpp; i < length; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) row[i] = uint8_t(row[i] + above[i]);
        return true;
    case 3:
        for (size_t i = 0; i < length; ++i) {
            // The sum is taken in 32 bits so that its carry survives the halving: left 200 and
            // above 100 give 150.
            uint32_t left = i >= bpp ? row[i - bpp] : 0;
            row[i] = uint8_t(row[i] + ((left + above[i]) >> 1));
        }
        return true;
    case 4:
        for (size_t i = 0; i < length; ++i) {
            uint8_t left = i >= bpp ? row[i - bpp] : 0, corner = i >= bpp ? above[i - bpp] : 0;
            row[i] = uint8_t(row[i] + paeth(left, above[i], corner));
        }
        return true;
    default:
        return false;
    }
}

// The sample at index i of a row of `depth`-bit samples (most significant bits first); for
// depth 16 the high byte.
uint32_t sample_at(const uint8_t* row, size_t i, uint8_t depth) {
    switch (depth) {
    case 16:
        return row[i * 2];
    case 8:
        return row[i];
    default: {
        // For depth 2 and index 5, bit is 10, so the sample is in byte 1 with a shift of 8 - 2 - 2
        // = 4 and a mask of 3.
        size_t bit = i * depth;
        uint32_t shift = 8 - depth - uint32_t(bit % 8);
        return (row[bit / 8] >> shift) & ((1u << depth) - 1);
    }
    }
}

// Scales each colour by a / 255, rounding down, without a division. With c = 200 and a = 128 the
// result is 100; c = 255 gives exactly a, so no colour byte exceeds alpha.
uint32_t premultiplied(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    auto scale = [a](uint32_t c) { return (c * a * 257 + 255) >> 16; };
    return a << 24 | scale(r) << 16 | scale(g) << 8 | scale(b);
}

// Converts one unfiltered row; false when a palette index lies beyond the palette.
bool convert_row(const Decoder& d, const uint8_t* row, uint32_t* out) {
    const Header& h = d.header;
    for (uint32_t x = 0; x < h.width; ++x) {
        size_t s = size_t(x) * h.channels;
        switch (h.colour_type) {
        case PNG_GREY: {
            uint32_t v = sample_at(row, x, h.depth);
            // Spreads the short range over 0 to 255: the factor is 255, 85 or 17 for depth 1, 2 or
            // 4, so a 4-bit 9 becomes 153.
            if (h.depth < 8) v *= 255 / ((1u << h.depth) - 1);
            out[x] = 0xFF000000u | v * 0x010101u;
            break;
        }
        case PNG_PALETTE: {
            uint32_t index = sample_at(row, x, h.depth);
            // Entries past palette_size were never read from the file, so using one is an error,
            // not black.
            if (index >= d.palette_size) return false;
            out[x] = d.palette[index];
            break;
        }
        case PNG_RGB:
            out[x] = 0xFF000000u | sample_at(row, s, h.depth) << 16 |
                     sample_at(row, s + 1, h.depth) << 8 | sample_at(row, s + 2, h.depth);
            break;
        case PNG_GREY_ALPHA: {
            uint32_t g = sample_at(row, s, h.depth), a = sample_at(row, s + 1, h.depth);
            out[x] = premultiplied(g, g, g, a);
            break;
        }
        default:
            out[x] = premultiplied(sample_at(row, s, h.depth), sample_at(row, s + 1, h.depth),
                                   sample_at(row, s + 2, h.depth), sample_at(row, s + 3, h.depth));
            break;
        }
    }
    return true;
}

PngStatus decode_pixels(const Decoder& d, ImageRecord** out) {
    const Header& h = d.header;
    size_t row_bytes = h.row_bytes();
    // One filter byte precedes each row. A 3 × 2 image with 8-bit RGBA needs 2 × (12 + 1) = 26
    // bytes.
    size_t expected = size_t(h.height) * (row_bytes + 1);
    std::vector<uint8_t> rows;
    if (d.compressed.size() < MIN_ZLIB_STREAM ||
        !zlib_decompress(d.compressed.data(), d.compressed.size(), &rows, expected) ||
        rows.size() != expected) {
        return PngStatus::UNREADABLE;
    }
    ImageRecord* image = new_image_record(int32_t(h.width), int32_t(h.height));
    if (!image) return PngStatus::NO_MEMORY;
    // The first row has nothing above it, so the filters see a row of zeros there.
    std::vector<uint8_t> zero(row_bytes, 0);
    // Filters work on bytes, not samples: the left neighbour is one whole pixel back, or one byte
    // back when pixels are smaller than a byte. 16-bit RGB gives 6, 4-bit grey gives 1.
    size_t bpp = std::max<size_t>(1, h.bits_per_pixel() / 8);
    const uint8_t* above = zero.data();
    for (uint32_t y = 0; y < h.height; ++y) {
        uint8_t* line = rows.data() + size_t(y) * (row_bytes + 1);
        if (!unfilter_row(line[0], line + 1, above, row_bytes, bpp) ||
            !convert_row(d, line + 1, image->row(int32_t(y)))) {
            // The record is not yet the caller's, so it is released here when a row fails.
            unref_image_record(image);
            return PngStatus::UNREADABLE;
        }
        above = line + 1;
    }
    *out = image;
    return PngStatus::OK;
}

}  // namespace

PngStatus png_decode(const uint8_t* data, size_t size, ImageRecord** out) {
    // The length test comes first so that memcmp never reads past a short input.
    if (size < sizeof PNG_SIGNATURE || std::memcmp(data, PNG_SIGNATURE, sizeof PNG_SIGNATURE)) {
        return PngStatus::UNREADABLE;
    }
    auto* d = new (std::nothrow) Decoder;
    if (!d) return PngStatus::NO_MEMORY;
    PngStatus status = read_chunks(d, data, size);
    if (status == PngStatus::OK) status = decode_pixels(*d, out);
    delete d;
    return status;
}
