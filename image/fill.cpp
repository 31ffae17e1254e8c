// Drawing a prepared fill into part of an image. Shape coverage is accumulated a few rows at a
// time (bounded memory whatever the area), clip shapes into a second buffer, and the program
// runs span by span over the pixels that have coverage.

#include "image/fill.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/pixel.h"
#include "image/raster.h"

namespace {

// Paints a fill into the overlap of the caller's rectangle and the fill's own box. render_fill
// picks one of two paths: without coverage, each pixel in the overlap takes the shader's colour at
// full strength; with coverage, lines are accumulated into float sums, swept row by row, turned
// into bytes and used to weight each blend. Both paths call the shader in runs of at most
// SHADER_SPAN pixels and share one register buffer allocated per call.
constexpr int64_t CHUNK_FLOATS = 65536;

struct Region {
    int32_t x1, y1, x2, y2;
};

// Replacement takes precedence over gamma: a program ending in OP_REPLACE ignores the table even
// when one is set. An empty gamma vector selects the ordinary blend.
uint32_t apply(const FillCommand& fill, uint32_t s, uint32_t d, const Cover& cover) {
    if (fill.program->end_op == OP_REPLACE) return replace_covered(s, d, cover);
    if (!fill.gamma.empty()) return blend_gamma(s, d, cover, fill.gamma.data());
    return blend_covered(s, d, cover);
}

void render_plain(const FillCommand& fill, ImageRecord* target, const Region& r,
                  uint32_t* registers) {
    const Cover full = uniform_cover(255);
    for (int32_t y = r.y1; y < r.y2; ++y) {
        uint32_t* row = target->row(y);
        for (int32_t x = r.x1; x < r.x2; x += SHADER_SPAN) {
            int32_t n = std::min(SHADER_SPAN, r.x2 - x);
            const uint32_t* s = run_shader(*fill.program, x, y, n, registers);
            for (int32_t i = 0; i < n; ++i) {
                uint32_t& d = row[x + i];
                if (fill.program->end_op == OP_REPLACE) {
                    d = s[i];
                } else if (!fill.gamma.empty()) {
                    d = blend_gamma(s[i], d, full, fill.gamma.data());
                } else {
                    d = blend_over(s[i], d);
                }
            }
        }
    }
}

// Coverage 0..255 of every sub-column of one accumulated row, scaled by the clip factor.
void row_coverage(const FillCommand& fill, const float* sums, const float* clip_sums,
                  int32_t columns, uint8_t* out) {
    for (int32_t i = 0; i < columns; ++i) {
        // The absolute value makes the direction of the outline irrelevant, and the cap keeps
        // overlapping shapes at 255. A sum of -0.5 gives 127.5, which rounds to 128.
        int32_t c = int32_t(std::min(std::lround(std::fabs(sums[i]) * 255.0f), 255L));
        if (fill.clip_count > 0) {
            // Each clip shape is expected to add -1 where it covers fully, so only a point inside
            // all of them keeps its coverage. With two clips, a sum of -2 gives 256 (unchanged),
            // -1.5 gives 128 (half) and -1 gives 0.
            double factor = 256.0 - 256.0 * fill.clip_count - 256.0 * clip_sums[i];
            int32_t f = int32_t(std::clamp(std::lround(factor), 0L, 256L));
            c = (c * f) >> 8;
        }
        out[i] = uint8_t(c);
    }
}

// With sub-columns, three neighbouring bytes become separate channel weights in blue, middle, red
// order. Bytes 10, 20, 30 give {30, 20, 10, 30}, or {10, 20, 30, 30} when reversed. The last
// weight is the maximum, so it is zero only if the whole pixel is uncovered.
Cover pixel_cover(const FillCommand& fill, const uint8_t* cover, int32_t i) {
    if (fill.sub == 1) return uniform_cover(cover[i]);
    uint32_t left = cover[3 * i], middle = cover[3 * i + 1], right = cover[3 * i + 2];
    uint32_t red = fill.reversed ? right : left, blue = fill.reversed ? left : right;
    uint32_t alpha = std::max({left, middle, right});
    return Cover{{blue, middle, red, alpha}};
}

void draw_covered_row(const FillCommand& fill, ImageRecord* target, int32_t y, const Region& r,
                      const uint8_t* cover, uint32_t* registers) {
    uint32_t* row = target->row(y);
    int32_t sub = fill.sub;
    for (int32_t x = r.x1; x < r.x2; x += SHADER_SPAN) {
        int32_t n = std::min(SHADER_SPAN, r.x2 - x);
        // Coverage starts at the region's left edge, while the target row is indexed by absolute
        // x.
        const uint8_t* span = cover + int64_t(x - r.x1) * sub;
        // An entirely empty span skips the shader run as well as the blending.
        if (std::all_of(span, span + int64_t(n) * sub, [](uint8_t c) { return c == 0; })) continue;
        const uint32_t* s = run_shader(*fill.program, x, y, n, registers);
        for (int32_t i = 0; i < n; ++i) {
            Cover c = pixel_cover(fill, span, i);
            if (c.c[3] == 0) continue;
            row[x + i] = apply(fill, s[i], row[x + i], c);
        }
    }
}

void render_covered(const FillCommand& fill, ImageRecord* target, const Region& r,
                    uint32_t* registers) {
    int32_t columns = (r.x2 - r.x1) * fill.sub;
    // Wide regions get fewer rows per chunk, but at least one so the loop advances. For 1000
    // pixels at three sub-columns, 65536 / 3002 gives 21 rows.
    int32_t chunk_rows = int32_t(std::max<int64_t>(1, CHUNK_FLOATS / (columns + 2)));
    std::vector<float> acc, clip_acc;
    std::vector<uint8_t> cover(static_cast<size_t>(columns));
    for (int32_t top = r.y1; top < r.y2; top += chunk_rows) {
        // Horizontal bounds are in sub-columns, vertical ones in pixel rows.
        RasterArea area{r.x1 * fill.sub, top, r.x2 * fill.sub, std::min(r.y2, top + chunk_rows)};
        size_t floats = size_t(area.y2 - area.y1) * size_t(area.row_floats());
        // Refilling with zeros keeps one chunk's sums out of the next while reusing the
        // allocation.
        acc.assign(floats, 0.0f);
        accumulate_lines(fill.lines, area, acc.data());
        if (fill.clip_count > 0) {
            clip_acc.assign(floats, 0.0f);
            accumulate_lines(fill.clip_lines, area, clip_acc.data());
        }
        for (int32_t y = area.y1; y < area.y2; ++y) {
            float* sums = acc.data() + size_t(y - area.y1) * size_t(area.row_floats());
            float* clip_sums = nullptr;
            // Sweeping works in place and must happen exactly once per row, before row_coverage
            // reads the sums.
            sweep_row(sums, columns);
            if (fill.clip_count > 0) {
                clip_sums = clip_acc.data() + size_t(y - area.y1) * size_t(area.row_floats());
                sweep_row(clip_sums, columns);
            }
            row_coverage(fill, sums, clip_sums, columns, cover.data());
            draw_covered_row(fill, target, y, r, cover.data(), registers);
        }
    }
}

}  // namespace

void render_fill(const FillCommand& fill, ImageRecord* target, int32_t x1, int32_t y1,
                 int32_t x2, int32_t y2) {
    Region r{std::max(x1, fill.x1), std::max(y1, fill.y1), std::min(x2, fill.x2),
             std::min(y2, fill.y2)};
    // Bounds are half-open, so touching rectangles draw nothing. Returning here also keeps a
    // negative width from reaching the buffer sizes in render_covered.
    if (r.x1 >= r.x2 || r.y1 >= r.y2) return;
    std::vector<uint32_t> registers(size_t(SHADER_REGISTERS) * SHADER_SPAN);
    if (fill.covered) {
        render_covered(fill, target, r, registers.data());
    } else {
        render_plain(fill, target, r, registers.data());
    }
}
