// PNG round trips through the writer and the reader: opaque pixels exactly, translucent ones
// within the rounding of unpremultiplying and premultiplying again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "image/png.h"

namespace {

// In premultiplied form no colour channel may exceed alpha, so each is drawn from 0 to a, and a
// fully transparent pixel gets colour 0. For grey pixels green and blue repeat red. Alpha is
// packed in the top byte, then red, green and blue.
uint32_t random_premultiplied(std::mt19937& rng, bool opaque, bool grey) {
    uint32_t a = opaque ? 255 : rng() % 256;
    uint32_t r = a ? rng() % (a + 1) : 0, g = grey ? r : (a ? rng() % (a + 1) : 0);
    uint32_t b = grey ? r : (a ? rng() % (a + 1) : 0);
    return a << 24 | r << 16 | g << 8 | b;
}

TEST(Png, RoundTripsKeepOpaquePixelsAndTranslucentOnesWithinRounding) {
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    struct Case {
        int32_t width, height;
        bool opaque, grey;
    };
    const Case cases[] = {{1, 1, true, true}, {7, 3, true, false}, {5, 4, false, true},
                          {33, 9, false, false}, {300, 2, true, false}};
    for (const Case& c : cases) {
        ImageRecord* image = new_image_record(c.width, c.height);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                image->row(y)[x] = random_premultiplied(rng, c.opaque, c.grey);
            }
        }
        std::vector<uint8_t> file;
        ASSERT_TRUE(png_encode(*image, &file));
        ImageRecord* back = nullptr;
        ASSERT_EQ(png_decode(file.data(), file.size(), &back), PngStatus::OK);
        ASSERT_EQ(back->width, c.width);
        ASSERT_EQ(back->height, c.height);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                uint32_t want = image->row(y)[x], got = back->row(y)[x];
                EXPECT_EQ(got >> 24, want >> 24);
                // Shifts 0, 8 and 16 visit blue, green and red. Alpha was compared exactly just
                // before; the colours may differ by 2 where the case is translucent and not at all
                // where it is opaque.
                for (int shift = 0; shift < 24; shift += 8) {
                    int diff = int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF);
                    EXPECT_LE(std::abs(diff), c.opaque ? 0 : 2) << x << "," << y;
                }
            }
        }
        unref_image_record(back);
        unref_image_record(image);
    }
}

TEST(Png, EveryTruncationOfAValidFileIsRefused) {
    ImageRecord* image = new_image_record(3, 2);
    image->row(1)[2] = 0xFF123456;
    std::vector<uint8_t> file;
    ASSERT_TRUE(png_encode(*image, &file));
    // Tries each proper prefix, from no bytes up to one byte short of the file. The full length is
    // left out because that file is valid.
    for (size_t length = 0; length < file.size(); ++length) {
        ImageRecord* out = nullptr;
        EXPECT_EQ(png_decode(file.data(), length, &out), PngStatus::UNREADABLE) << length;
    }
    unref_image_record(image);
}

}  // namespace
