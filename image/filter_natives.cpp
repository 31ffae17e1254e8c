// In-place filters: the box blur (fractional radius, edge pixels repeated) and colour ramps.

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/image_library.h"
#include "image/image_record.h"
#include "image/native_args.h"
#include "image/worker_pool.h"

namespace {

constexpr const char* INVALID_IMAGE = "invalid image handle";
// Radii beyond this blur every line to its (edge-weighted) average anyway; the cap keeps the
// 64-bit sums far from overflow.
constexpr double MAX_RADIUS = 1e7;

struct BoxRadius {
    int64_t n;  // whole pixels on each side
    int64_t w;  // weight of the two pixels at distance n + 1, in 1/256
};

BoxRadius box_radius(double r) {
    r = std::min(r, MAX_RADIUS);
    int64_t n = int64_t(r);
    return {n, int64_t(std::lround((r - double(n)) * 256.0))};
}

// One pass over `count` pixels spaced `step` apart, through the scratch line.
void blur_line(uint32_t* pixels, int64_t step, int32_t count, BoxRadius r,
               std::vector<uint32_t>* scratch) {
    scratch->resize(size_t(count));
    uint32_t* in = scratch->data();
    for (int32_t i = 0; i < count; ++i) in[i] = pixels[i * step];
    auto at = [&](int64_t i) { return in[std::clamp<int64_t>(i, 0, count - 1)]; };
    int64_t den = 256 * (2 * r.n + 1) + 2 * r.w;
    for (int byte = 0; byte < 4; ++byte) {
        int shift = byte * 8;
        auto value = [&](int64_t i) { return int64_t((at(i) >> shift) & 0xFF); };
        // Window sum at x = 0: pixel 0 repeated n + 1 times plus pixels 1..n (edge-repeated).
        int64_t inside = std::min<int64_t>(r.n, count - 1);
        int64_t sum = (r.n + 1) * value(0) + (r.n - inside) * value(count - 1);
        for (int64_t k = 1; k <= inside; ++k) sum += value(k);
        for (int32_t x = 0; x < count; ++x) {
            int64_t num = 256 * sum + r.w * (value(x - r.n - 1) + value(x + r.n + 1));
            uint32_t out = uint32_t((num + den / 2) / den);
            uint32_t& p = pixels[x * step];
            p = (p & ~(0xFFu << shift)) | (out << shift);
            sum += value(x + r.n + 1) - value(x - r.n);
        }
    }
}

// Runs `steps` passes over every row (horizontal) or column, in parallel bands.
bool blur_pass(ImageRecord* image, bool horizontal, BoxRadius r, int32_t steps) {
    int32_t lines = horizontal ? image->height : image->width;
    int32_t length = horizontal ? image->width : image->height;
    return run_row_bands(0, lines, length, [&](int32_t first, int32_t last) {
        std::vector<uint32_t> scratch;
        for (int32_t line = first; line < last; ++line) {
            uint32_t* start = horizontal ? image->row(line) : image->pixels + line;
            int64_t step = horizontal ? 1 : image->stride;
            for (int32_t s = 0; s < steps; ++s) blur_line(start, step, length, r, &scratch);
        }
    });
}

Value native_image_blur_box(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* image = image_of_value(heap, params[0]);
    if (!image) return native_fail(heap, error, INVALID_IMAGE);
    double rx = 0, ry = 0;
    if (!number_arg(params[1], &rx) || !number_arg(params[2], &ry) || rx < 0 || ry < 0) {
        return native_fail(heap, error, "negative radius");
    }
    int32_t steps = int_arg(params[3]);
    if (steps < 0) return native_fail(heap, error, "negative steps");
    if (steps == 0 || (rx == 0 && ry == 0)) return NONE_VALUE;
    bool ok = blur_pass(image, true, box_radius(rx), steps) &&
              blur_pass(image, false, box_radius(ry), steps);
    return ok ? NONE_VALUE : native_fail(heap, error, "can't create thread");
}

// A 256-entry table maps red, green and blue alike; 768 entries are three ramps in a row.
Value native_image_remap_color_ramps(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* image = image_of_value(heap, params[0]);
    if (!image) return native_fail(heap, error, INVALID_IMAGE);
    int32_t length = 0;
    if (!is_array(heap, params[1])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    if (int code = get_array_length(heap, params[1], &length)) {
        return error_from_code(heap, error, code);
    }
    if (length != 256 && length != 768) {
        return native_fail(heap, error, "table must have either 256 or 768 entries");
    }
    std::vector<Value> values(static_cast<size_t>(length));
    if (int code = get_array_range(heap, params[1], 0, length, values.data())) {
        return error_from_code(heap, error, code);
    }
    uint8_t ramps[3][256];
    for (int channel = 0; channel < 3; ++channel) {
        int base = length == 768 ? channel * 256 : 0;
        for (int i = 0; i < 256; ++i) ramps[channel][i] = uint8_t(int_arg(values[base + i]));
    }
    for (int32_t y = 0; y < image->height; ++y) {
        uint32_t* row = image->row(y);
        for (int32_t x = 0; x < image->width; ++x) {
            uint32_t p = row[x];
            row[x] = (p & 0xFF000000u) | uint32_t(ramps[0][(p >> 16) & 0xFF]) << 16 |
                     uint32_t(ramps[1][(p >> 8) & 0xFF]) << 8 | ramps[2][p & 0xFF];
        }
    }
    return NONE_VALUE;
}

const NativeEntry FILTER_NATIVES[] = {
    {"image_blur_box#4", native_image_blur_box},
    {"image_remap_color_ramps#2", native_image_remap_color_ramps},
};

}  // namespace

bool register_filter_natives(Heap* heap) { return register_natives(heap, FILTER_NATIVES); }
