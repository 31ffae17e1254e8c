// The area each line covers to its right in one pixel row, split at the area's left and
// right edges so every index stays inside the row buffer.

#include "image/raster.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double MIN_LINE_HEIGHT = 0.001;

// A segment inside one row with 0 <= x <= width; d is its signed height.
void add_inside(float* row, double xs, double xe, double d) {
    double x0 = std::min(xs, xe), x1 = std::max(xs, xe);
    double x0_floor = std::floor(x0), x1_ceil = std::ceil(x1);
    int32_t x0i = int32_t(x0_floor), x1i = int32_t(x1_ceil);
    if (x1i <= x0i + 1) {
        double xmf = 0.5 * (xs + xe) - x0_floor;
        row[x0i] += float(d - d * xmf);
        row[x0i + 1] += float(d * xmf);
        return;
    }
    double s = 1.0 / (x1 - x0);
    double x0f = x0 - x0_floor;
    double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
    double x1f = x1 - x1_ceil + 1;
    double am = 0.5 * s * x1f * x1f;
    row[x0i] += float(d * a0);
    if (x1i == x0i + 2) {
        row[x0i + 1] += float(d * (1 - a0 - am));
    } else {
        double a1 = s * (1.5 - x0f);
        row[x0i + 1] += float(d * (a1 - a0));
        for (int32_t xi = x0i + 2; xi < x1i - 1; ++xi) row[xi] += float(d * s);
        double a2 = a1 + (x1i - x0i - 3) * s;
        row[x1i - 1] += float(d * (1 - a2 - am));
    }
    row[x1i] += float(d * am);
}

// A segment within one row in area-local x; pieces left of 0 act on column 0, pieces right of
// width are dropped.
void add_segment(float* row, int32_t width, double xs, double xe, double d) {
    // Parameters where the segment crosses the two edges, in increasing order.
    double cuts[4] = {0, 1, 1, 1};
    int n = 1;
    for (double edge : {0.0, double(width)}) {
        if ((xs < edge) != (xe < edge)) cuts[n++] = (edge - xs) / (xe - xs);
    }
    if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
    cuts[n++] = 1;
    for (int i = 0; i + 1 < n; ++i) {
        double ta = cuts[i], tb = cuts[i + 1];
        if (tb <= ta) continue;
        double xa = xs + (xe - xs) * ta, xb = xs + (xe - xs) * tb;
        double piece = d * (tb - ta);
        double mid = (xa + xb) / 2;
        if (mid <= 0) {
            row[0] += float(piece);
        } else if (mid < width) {
            add_inside(row, std::clamp(xa, 0.0, double(width)), std::clamp(xb, 0.0, double(width)),
                       piece);
        }
    }
}

}  // namespace

void accumulate_lines(const std::vector<Line>& lines, const RasterArea& area, float* acc) {
    int32_t width = area.x2 - area.x1;
    int32_t stride = area.row_floats();
    for (const Line& line : lines) {
        if (std::fabs(line.y1 - line.y0) < MIN_LINE_HEIGHT) continue;
        double dir = line.y1 > line.y0 ? 1 : -1;
        double xa = line.x0, ya = line.y0, xb = line.x1, yb = line.y1;
        if (dir < 0) {
            std::swap(xa, xb);
            std::swap(ya, yb);
        }
        double dxdy = (xb - xa) / (yb - ya);
        int32_t first = int32_t(std::clamp<double>(std::floor(ya), area.y1, area.y2));
        int32_t last = int32_t(std::clamp<double>(std::ceil(yb), area.y1, area.y2));
        for (int32_t y = first; y < last; ++y) {
            double top = std::max<double>(y, ya), bottom = std::min<double>(y + 1, yb);
            if (bottom <= top) continue;
            double x_top = xa + (top - ya) * dxdy - area.x1;
            double x_bottom = xa + (bottom - ya) * dxdy - area.x1;
            add_segment(acc + int64_t(y - area.y1) * stride, width, x_top, x_bottom,
                        (bottom - top) * dir);
        }
    }
}

void sweep_row(float* row, int32_t width) {
    float sum = 0;
    for (int32_t x = 0; x < width; ++x) {
        sum += row[x];
        row[x] = sum;
    }
}
