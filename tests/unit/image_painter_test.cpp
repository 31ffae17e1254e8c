// Pixel-exact results of the painter's core: coverage of shapes, winding, clipping by clip
// shapes, subpixel coverage, the blend formulas and coordinates far outside the image.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/fill.h"
#include "image/image_record.h"
#include "image/pixel.h"

namespace {

struct Canvas {
    ImageRecord* image;
    explicit Canvas(int32_t w, int32_t h) : image(new_image_record(w, h)) {}
    ~Canvas() { unref_image_record(image); }
    uint32_t at(int32_t x, int32_t y) const { return image->row(y)[x]; }
    void fill(uint32_t colour) {
        for (int32_t y = 0; y < image->height; ++y) {
            for (int32_t x = 0; x < image->width; ++x) image->row(y)[x] = colour;
        }
    }
};

std::vector<PathPart> rect_parts(double x1, double y1, double x2, double y2) {
    // Clockwise on the screen, as the script module builds rectangles.
    std::vector<PathPart> parts(5);
    parts[0].type = PART_MOVE_TO;
    parts[0].p[0] = {x1, y1};
    parts[1].type = PART_LINE_TO;
    parts[1].p[0] = {x2, y1};
    parts[2].type = PART_LINE_TO;
    parts[2].p[0] = {x2, y2};
    parts[3].type = PART_LINE_TO;
    parts[3].p[0] = {x1, y2};
    parts[4].type = PART_CLOSE_PATH;
    return parts;
}

std::vector<PathPart> reversed_rect_parts(double x1, double y1, double x2, double y2) {
    return rect_parts(x2, y1, x1, y2);  // mirrored: counter-clockwise
}

// A colour fill of the given parts over the whole canvas, as painter_fill_shape prepares it.
FillCommand shape_fill(const Canvas& c, const std::vector<PathPart>& parts, uint32_t colour,
                       int32_t sub = 1) {
    FillCommand fill;
    fill.x2 = c.image->width;
    fill.y2 = c.image->height;
    fill.covered = true;
    fill.sub = sub;
    std::vector<PathPart> scaled = parts;
    const double m[6] = {double(sub), 0, 0, 0, 1, 0};
    EXPECT_TRUE(transform_parts(&scaled, m));
    flatten_parts(scaled, &fill.lines);
    fill.program = colour_shader(colour, OP_BLEND);
    return fill;
}

void draw(const FillCommand& fill, Canvas& c) {
    render_fill(fill, c.image, 0, 0, c.image->width, c.image->height);
}

uint32_t grey(uint32_t v) { return v * 0x01010101u; }

TEST(ImagePainter, HalfPixelSquareGivesQuarterAndHalfCoverageAtBordersAndCorners) {
    Canvas c(4, 4);
    draw(shape_fill(c, rect_parts(0.5, 0.5, 2.5, 2.5), 0xFFFFFFFF), c);
    const uint32_t expected[4][4] = {
        {grey(64), grey(128), grey(64), 0},
        {grey(128), grey(255), grey(128), 0},
        {grey(64), grey(128), grey(64), 0},
        {0, 0, 0, 0},
    };
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(c.at(x, y), expected[y][x]) << x << "," << y;
    }
}

TEST(ImagePainter, SameWindingTwiceSaturatesAndOppositeWindingCutsAHole) {
    // Whole-pixel coverage saturates at 255; inside one partly covered pixel the signed areas
    // of the two copies still add up, as the accumulation is per pixel.
    Canvas twice(4, 4), once(4, 4), hole(6, 6);
    auto parts = rect_parts(1, 0, 3, 2);
    auto doubled = parts;
    doubled.insert(doubled.end(), parts.begin(), parts.end());
    draw(shape_fill(twice, doubled, 0xFFFFFFFF), twice);
    draw(shape_fill(once, parts, 0xFFFFFFFF), once);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(twice.at(x, y), once.at(x, y)) << x << "," << y;
    }
    auto ring = rect_parts(0, 0, 6, 6);
    auto inner = reversed_rect_parts(2, 2, 4, 4);
    ring.insert(ring.end(), inner.begin(), inner.end());
    draw(shape_fill(hole, ring, 0xFFFFFFFF), hole);
    EXPECT_EQ(hole.at(1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(hole.at(2, 2), 0u);
    EXPECT_EQ(hole.at(3, 3), 0u);
    EXPECT_EQ(hole.at(4, 4), 0xFFFFFFFFu);
}

TEST(ImagePainter, ShapesBeyondTheImageCoverOnlyWhatLiesInside) {
    struct Case {
        double x1, y1, x2, y2;
        uint32_t at_0_0, at_1_1, at_3_3;
    };
    const Case cases[] = {
        {-1e6, -1e6, 1e6, 1e6, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},  // everything
        {-10, -10, 2, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0},                 // from far left and top
        {2, 2, 1e9, 1e9, 0, 0, 0xFFFFFFFF},                           // to far right and bottom
        {5, 5, 9, 9, 0, 0, 0},                                        // wholly outside
        {-9, 1, -5, 3, 0, 0, 0},                                      // wholly left
    };
    for (const Case& k : cases) {
        Canvas c(4, 4);
        draw(shape_fill(c, rect_parts(k.x1, k.y1, k.x2, k.y2), 0xFFFFFFFF), c);
        EXPECT_EQ(c.at(0, 0), k.at_0_0) << k.x1 << "," << k.y1;
        EXPECT_EQ(c.at(1, 1), k.at_1_1) << k.x1 << "," << k.y1;
        EXPECT_EQ(c.at(3, 3), k.at_3_3) << k.x1 << "," << k.y1;
    }
}

TEST(ImagePainter, RenderingARegionTouchesOnlyThatRegion) {
    Canvas c(8, 8);
    FillCommand fill = shape_fill(c, rect_parts(0, 0, 8, 8), 0xFFFFFFFF);
    render_fill(fill, c.image, 2, 3, 5, 4);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            bool inside = x >= 2 && x < 5 && y == 3;
            EXPECT_EQ(c.at(x, y), inside ? 0xFFFFFFFFu : 0u) << x << "," << y;
        }
    }
}

TEST(ImagePainter, ClipShapesWoundClockwiseKeepTheirInsideAndCounterClockwiseClipAll) {
    Canvas kept(4, 2), none(4, 2);
    FillCommand fill = shape_fill(kept, rect_parts(0, 0, 4, 2), 0xFFFFFFFF);
    fill.clip_count = 1;
    flatten_parts(rect_parts(0, 0, 2, 2), &fill.clip_lines);
    draw(fill, kept);
    EXPECT_EQ(kept.at(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(kept.at(1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(kept.at(2, 0), 0u);
    EXPECT_EQ(kept.at(3, 1), 0u);

    fill.clip_lines.clear();
    flatten_parts(reversed_rect_parts(0, 0, 4, 2), &fill.clip_lines);
    draw(fill, none);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(none.at(x, 0), 0u) << x;
}

TEST(ImagePainter, SubpixelCoverageGoesToTheChannelOfEachThird) {
    Canvas rgb(2, 1), bgr(2, 1);
    // The left third of pixel 0 (device x scaled by 3 inside shape_fill).
    FillCommand fill = shape_fill(rgb, rect_parts(0, 0, 1.0 / 3.0, 1), 0xFFFFFFFF, 3);
    draw(fill, rgb);
    fill.reversed = true;
    draw(fill, bgr);
    EXPECT_EQ(rgb.at(0, 0), 0xFFFF0000u);
    EXPECT_EQ(bgr.at(0, 0), 0xFF0000FFu);
    EXPECT_EQ(rgb.at(1, 0), 0u);
}

TEST(ImagePainter, BlendFormulasFollowTheByteProduct) {
    EXPECT_EQ(mul_bytes(255, 255), 255u);
    EXPECT_EQ(mul_bytes(128, 255), 128u);
    EXPECT_EQ(mul_bytes(0, 255), 0u);
    // Half-transparent red over opaque blue: s + p(d, 255 − sa).
    EXPECT_EQ(blend_over(0x80800000, 0xFF0000FF), 0xFF80007Fu);
    // The same through full coverage gives the same; zero coverage keeps the destination.
    EXPECT_EQ(blend_covered(0x80800000, 0xFF0000FF, uniform_cover(255)), 0xFF80007Fu);
    EXPECT_EQ(blend_covered(0x80800000, 0xFF0000FF, uniform_cover(0)), 0xFF0000FFu);
    // Replace with coverage: d + (s − d) × c / 255.
    EXPECT_EQ(replace_covered(0xFF000000, 0x00FFFFFF, uniform_cover(255)), 0xFF000000u);
    EXPECT_EQ(replace_covered(0xFF000000, 0x00FFFFFF, uniform_cover(51)), 0x33CCCCCCu);
}

TEST(ImagePainter, AColourFillBlendsOverTheDestinationWithCoverage) {
    Canvas c(4, 4);
    c.fill(0xFF0000FF);
    draw(shape_fill(c, rect_parts(0.5, 0.5, 2.5, 2.5), 0x80800000), c);
    EXPECT_EQ(c.at(1, 1), 0xFF80007Fu);
    // Corner coverage 64: p(s, 64) + p(d, 255 − p(0x80, 64)).
    uint32_t a = mul_bytes(0x80, 64);
    uint32_t expected = 0xFF000000u | (mul_bytes(0x80, 64) << 16) | mul_bytes(0xFF, 255 - a);
    EXPECT_EQ(c.at(0, 0), expected);
    EXPECT_EQ(c.at(3, 3), 0xFF0000FFu);
}

}  // namespace
