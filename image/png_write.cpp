// The PNG writer: the smallest 8-bit colour type that keeps every pixel, straight alpha, per
// row the filter with the smallest sum of absolute signed bytes, one zlib stream in one IDAT.

#include <cstdlib>
#include <cstring>

#include "image/png.h"
#include "image/png_format.h"
#include "io/checksums.h"
#include "io/deflate.h"

namespace {

// Encodes an image by scanning its pixels once for the channel count, then converting and
// filtering row by row into one buffer that is compressed as a whole. Two row buffers are swapped
// so that the filters can see the unfiltered row above, and one scratch buffer holds the five
// filtered candidates of the current row. The output vector is not touched until compression has
// succeeded; after that the signature and three chunks are appended in file order.
constexpr int FILTER_COUNT = 5;

// Grey (1), grey and alpha (2), RGB (3) or RGBA (4) channels, from the pixels.
uint32_t channels_for(const ImageRecord& image) {
    // Testing premultiplied values is enough for grey: equal bytes under one alpha stay equal when
    // straight_row divides them.
    bool opaque = true, grey = true;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint32_t* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x) {
            uint32_t p = row[x];
            if ((p >> 24) != 0xFF) opaque = false;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (r != g || g != b) grey = false;
        }
    }
    if (grey) return opaque ? 1 : 2;
    return opaque ? 3 : 4;
}

uint8_t colour_type_of(uint32_t channels) {
    // Indexed by channel count; entry 0 is only padding, since channels_for returns 1 to 4.
    static const uint8_t types[] = {0, PNG_GREY, PNG_GREY_ALPHA, PNG_RGB, PNG_RGBA};
    return types[channels];
}

// One row as straight-alpha bytes; pixels with alpha 0 keep their colour bytes.
void straight_row(const uint32_t* pixels, int32_t width, uint32_t channels, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x) {
        uint32_t p = pixels[x], a = p >> 24;
        uint32_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
        // The test also prevents a division by zero. The cap holds a colour byte that exceeds its
        // alpha: 200 with alpha 100 would give 510 and becomes 255.
        if (a > 0) {
            for (uint32_t& v : c) v = std::min<uint32_t>(v * 255 / a, 255);
        }
        uint8_t* o = out + size_t(x) * channels;
        switch (channels) {
        case 1:
            o[0] = uint8_t(c[0]);
            break;
        case 2:
            o[0] = uint8_t(c[0]);
            o[1] = uint8_t(a);
            break;
        default:
            o[0] = uint8_t(c[0]);
            o[1] = uint8_t(c[1]);
            o[2] = uint8_t(c[2]);
            if (channels == 4) o[3] = uint8_t(a);
            break;
        }
    }
}

// Appends the filter byte and the row filtered the way that gives the smallest sum of
// absolute signed bytes (the lower filter type on a tie).
void filter_row(const uint8_t* row, const uint8_t* above, size_t length, size_t bpp,
                std::vector<uint8_t>* candidates, std::vector<uint8_t>* out) {
    uint64_t sums[FILTER_COUNT] = {};
    uint8_t* f[FILTER_COUNT];
    for (int t = 0; t < FILTER_COUNT; ++t) f[t] = candidates->data() + size_t(t) * length;
    for (size_t i = 0; i < length; ++i) {
        uint8_t left = i >= bpp ? row[i - bpp] : 0, up = above[i];
        uint8_t corner = i >= bpp ? above[i - bpp] : 0;
        f[0][i] = row[i];
        f[1][i] = uint8_t(row[i] - left);
        f[2][i] = uint8_t(row[i] - up);
        f[3][i] = uint8_t(row[i] - ((uint32_t(left) + up) >> 1));
        f[4][i] = uint8_t(row[i] - paeth(left, up, corner));
        // Bytes count by their distance from 0 as signed values, so 255 counts 1. Grey bytes 10,
        // 12, 11 sum to 33 unfiltered, but filter 1 turns them into 10, 2, 255, which sum to 13.
        for (int t = 0; t < FILTER_COUNT; ++t) sums[t] += uint64_t(std::abs(int(int8_t(f[t][i]))));
    }
    int best = 0;
    for (int t = 1; t < FILTER_COUNT; ++t) {
        if (sums[t] < sums[best]) best = t;
    }
    out->push_back(uint8_t(best));
    out->insert(out->end(), f[best], f[best] + length);
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out->insert(out->end(), bytes, bytes + 4);
}

void put_chunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t length) {
    put_be32(out, uint32_t(length));
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    // IEND passes a null pointer with length 0, so there is nothing to insert.
    if (length) out->insert(out->end(), data, data + length);
    // The CRC starts at the type, after the length field, and is computed before its own four
    // bytes are appended.
    put_be32(out, crc32_of(out->data() + start, length + 4));
}

}  // namespace

bool png_encode(const ImageRecord& image, std::vector<uint8_t>* out) {
    uint32_t channels = channels_for(image);
    size_t length = size_t(image.width) * channels;
    std::vector<uint8_t> rows, row(length), above(length, 0), candidates(length * FILTER_COUNT);
    rows.reserve((length + 1) * size_t(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        straight_row(image.row(y), image.width, channels, row.data());
        filter_row(row.data(), above.data(), length, channels, &candidates, &rows);
        // The row just filtered becomes the one above; the other buffer is fully overwritten by
        // the next straight_row.
        row.swap(above);
    }
    std::vector<uint8_t> compressed;
    if (!zlib_compress(rows.data(), rows.size(), &compressed)) return false;
    uint8_t header[13] = {};
    const uint32_t dims[2] = {uint32_t(image.width), uint32_t(image.height)};
    // i / 4 picks width or height and i % 4 its byte, highest first: a width of 300 is written as
    // 0, 0, 1, 44.
    for (int i = 0; i < 8; ++i) header[i] = uint8_t(dims[i / 4] >> (24 - 8 * (i % 4)));
    // Bit depth 8. Bytes 10 to 12 stay 0, the only values that read_header accepts there.
    header[8] = 8;
    header[9] = colour_type_of(channels);
    out->assign(PNG_SIGNATURE, PNG_SIGNATURE + sizeof PNG_SIGNATURE);
    put_chunk(out, "IHDR", header, sizeof header);
    put_chunk(out, "IDAT", compressed.data(), compressed.size());
    put_chunk(out, "IEND", nullptr, 0);
    return true;
}
