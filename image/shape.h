// Shapes as the natives see them: a flat script array of parts, each a type followed by its
// float coordinates. Reading checks the layout; flattening turns curves into lines.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/oriel.h"

enum PartType : int32_t {
    PART_MOVE_TO = 0,
    PART_LINE_TO = 1,
    PART_QUAD_TO = 2,
    PART_CUBIC_TO = 3,
    PART_CLOSE_PATH = 4,
};

struct Point {
    double x = 0, y = 0;
};

struct PathPart {
    int32_t type = PART_MOVE_TO;
    Point p[3];  // move and line: p[0]; quad: control, end; cubic: two controls, end
};

struct Line {
    double x0, y0, x1, y1;
};

// Number of points a part of this type carries (0 for close-path).
int part_point_count(int32_t type);

constexpr const char* GARBLED_COORDINATES = "garbled coordinate values";

// Reads a shape array into parts. Returns 0, an ErrorCode for a value that is not an array,
// or 1 when a part is cut short, has an unknown type or a coordinate that is not a finite
// number ("garbled coordinate values").
[[nodiscard]] int read_shape(Heap* heap, Value shape, std::vector<PathPart>* parts);

// Applies x' = m0 x + m1 y + m2, y' = m3 x + m4 y + m5 to every point; false when a result is
// not finite.
bool transform_parts(std::vector<PathPart>* parts, const double m[6]);

// Appends the lines of the flattened shape. Curves split at their midpoint until every control
// point lies within 0.1 of the chord, at most 10 levels. Every subpath is closed (a fill and a
// hit test treat an open subpath as closed).
void flatten_parts(const std::vector<PathPart>& parts, std::vector<Line>* lines);

// A point on a quadratic (3 points) or cubic (4 points) curve.
Point curve_point(const Point* points, int count, double t);

// Non-zero winding test of (x, y) against the lines.
bool lines_contain(const std::vector<Line>& lines, double x, double y);
