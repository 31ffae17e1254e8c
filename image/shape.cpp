// Reading and flattening shapes.

#include "image/shape.h"

#include <cmath>

namespace {

// Turns a script array into checked parts, can map them through a transform, and reduces them to
// straight lines for a winding count. read_shape has to come first, because later steps index a
// table by part type without checking it. Transforming before flatten_parts makes the split
// tolerance apply in the transformed space. lines_contain relies on the closed outlines that
// flatten_parts produces.
constexpr double FLAT_DISTANCE_SQUARED = 0.01;
// Caps one curve at 2^10 = 1024 lines, since each level doubles the pieces.
constexpr int MAX_SPLIT_DEPTH = 10;

bool number_of(Value v, double* out) {
    if (is_int_value(v)) {
        *out = v.value;
        return true;
    }
    if (!is_float_value(v)) return false;
    *out = value_to_float(v);
    return std::isfinite(*out);
}

// Clamping t measures to the segment, not the endless line: for p (13, 4) and chord (0, 0) to (10,
// 0), t = 1.3 becomes 1 and the result is 9 + 16 = 25. If the ends coincide, t stays 0 and the
// distance is to that point.
double distance_squared_to_chord(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double length_squared = dx * dx + dy * dy;
    double t = 0;
    if (length_squared > 0) {
        t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / length_squared;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
    }
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return ex * ex + ey * ey;
}

Point midpoint(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// points[0] and points[count − 1] are the ends; the others are control points.
void flatten_curve(const Point* points, int count, int depth, std::vector<Line>* lines) {
    bool flat = true;
    for (int i = 1; i + 1 < count; ++i) {
        if (distance_squared_to_chord(points[i], points[0], points[count - 1]) >
            FLAT_DISTANCE_SQUARED) {
            flat = false;
        }
    }
    if (flat || depth >= MAX_SPLIT_DEPTH) {
        const Point& a = points[0];
        const Point& b = points[count - 1];
        lines->push_back({a.x, a.y, b.x, b.y});
        return;
    }
    // de Casteljau at t = 1/2: the left half's points, then the right half's.
    Point work[4], left[4], right[4];
    for (int i = 0; i < count; ++i) work[i] = points[i];
    // Each level's first point goes to left and its last to right, which fills from the back. For
    // x values 0, 4, 4 left becomes 0, 2, 3 and right 3, 4, 4; the shared 3 joins the halves
    // without a gap.
    for (int level = 0; level < count; ++level) {
        left[level] = work[0];
        right[count - 1 - level] = work[count - 1 - level];
        for (int i = 0; i + 1 < count - level; ++i) work[i] = midpoint(work[i], work[i + 1]);
    }
    flatten_curve(left, count, depth + 1, lines);
    flatten_curve(right, count, depth + 1, lines);
}

}  // namespace

int part_point_count(int32_t type) {
    static const int counts[] = {1, 1, 2, 3, 0};
    return counts[type];
}

int read_shape(Heap* heap, Value shape, std::vector<PathPart>* parts) {
    int32_t length = 0;
    if (!is_array(heap, shape)) return INVALID_ARRAY_ACCESS;
    if (int code = get_array_length(heap, shape, &length)) return code;
    std::vector<Value> values(size_t(length) + 1);
    if (int code = get_array_range(heap, shape, 0, length, values.data())) return code;
    for (int32_t i = 0; i < length;) {
        Value type = values[i++];
        if (!is_int_value(type) || type.value < 0 || type.value > PART_CLOSE_PATH) return 1;
        PathPart part;
        part.type = type.value;
        int points = part_point_count(part.type);
        // Tested before the coordinates are read, so i cannot pass the end: in [0, 5, 7, 1, 9] the
        // line-to needs two values but has one.
        if (length - i < points * 2) return 1;
        for (int k = 0; k < points; ++k) {
            if (!number_of(values[i++], &part.p[k].x)) return 1;
            if (!number_of(values[i++], &part.p[k].y)) return 1;
        }
        parts->push_back(part);
    }
    return 0;
}

// Works in place and stops at the first bad point, so after false the parts can mix old and new
// coordinates.
bool transform_parts(std::vector<PathPart>* parts, const double m[6]) {
    for (PathPart& part : *parts) {
        for (int k = 0; k < part_point_count(part.type); ++k) {
            Point p = part.p[k];
            part.p[k] = {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
            if (!std::isfinite(part.p[k].x) || !std::isfinite(part.p[k].y)) return false;
        }
    }
    return true;
}

void flatten_parts(const std::vector<PathPart>& parts, std::vector<Line>* lines) {
    Point start, current;
    // Adds no line when already at the start, so a close-path followed by a move-to closes only
    // once. Parts after a close continue from the start.
    auto close = [&] {
        if (current.x != start.x || current.y != start.y) {
            lines->push_back({current.x, current.y, start.x, start.y});
        }
        current = start;
    };
    for (const PathPart& part : parts) {
        switch (part.type) {
        case PART_MOVE_TO:
            close();
            start = current = part.p[0];
            break;
        case PART_LINE_TO:
            lines->push_back({current.x, current.y, part.p[0].x, part.p[0].y});
            current = part.p[0];
            break;
        case PART_QUAD_TO:
        case PART_CUBIC_TO: {
            int count = part.type == PART_QUAD_TO ? 3 : 4;
            Point points[4] = {current, part.p[0], part.p[1], part.p[2]};
            flatten_curve(points, count, 0, lines);
            current = points[count - 1];
            break;
        }
        default:
            close();
            break;
        }
    }
    close();
}

Point curve_point(const Point* points, int count, double t) {
    Point work[4];
    for (int i = 0; i < count; ++i) work[i] = points[i];
    for (int level = 1; level < count; ++level) {
        for (int i = 0; i + level < count; ++i) {
            work[i] = {work[i].x + (work[i + 1].x - work[i].x) * t,
                       work[i].y + (work[i + 1].y - work[i].y) * t};
        }
    }
    return work[0];
}

bool lines_contain(const std::vector<Line>& lines, double x, double y) {
    int winding = 0;
    for (const Line& l : lines) {
        // Half-open ranges count a vertex between two lines of the same direction once, and skip
        // horizontal lines, which would divide by zero below.
        bool down = l.y0 <= y && y < l.y1;
        bool up = l.y1 <= y && y < l.y0;
        if (!down && !up) continue;
        double cross_x = l.x0 + (y - l.y0) * (l.x1 - l.x0) / (l.y1 - l.y0);
        // Only crossings left of the point count. In the square (0, 0), (10, 0), (10, 10), (0,
        // 10), the point (5, 5) gets -1 from the left side and is inside; (15, 5) gets 1 - 1 = 0
        // and is outside.
        if (cross_x < x) winding += down ? 1 : -1;
    }
    return winding != 0;
}
