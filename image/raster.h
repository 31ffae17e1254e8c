// Coverage by signed-area accumulation: every line adds, per pixel row, the exact area it
// leaves to its right into a float buffer (downward lines positive); a running sum along the
// row then gives each pixel's signed coverage.
#pragma once

#include <cstdint>
#include <vector>

#include "image/shape.h"

// Rows [y1, y2) and columns [x1, x2) of the plane being accumulated. Lines left of x1 count
// as if they ran along x1; parts right of x2 touch no pixel of the area and are dropped.
struct RasterArea {
    int32_t x1, y1, x2, y2;
    int32_t row_floats() const { return x2 - x1 + 2; }
};

// Adds every line to `acc`, which holds (y2 − y1) rows of row_floats() zero-initialised
// floats. Lines less than 0.001 high are skipped.
void accumulate_lines(const std::vector<Line>& lines, const RasterArea& area, float* acc);

// Turns one accumulated row into running sums in place (the first x2 − x1 entries).
void sweep_row(float* row, int32_t width);
