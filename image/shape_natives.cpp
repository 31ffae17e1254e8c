// Shape natives that need no painter: the hit test, the subdivision used before offsetting an
// outline, and reversal of subpaths.

#include <cmath>
#include <vector>

#include "image/image_library.h"
#include "image/native_args.h"
#include "image/shape.h"

namespace {

// Gives scripts three shape functions, each of which reads its whole input with read_shape before
// producing output and reports bad arguments through fail_shape. The hit test flattens the parts
// to lines, while the other two keep curves as curves and write them through PartWriter.
// Subdivision returns a new array and appends tangents to the caller's; reversal appends to the
// caller's array and returns it. Writers remember a failed append, so their status is read once,
// after the walk.
constexpr int MAX_OFFSET_DEPTH = 10;

// Appends parts to a script array as type and float coordinates.
class PartWriter {
public:
    PartWriter(Heap* heap, Value out) : heap_(heap), out_(out) {}

    void part(int32_t type, const Point* points, int count) {
        add(int_value(type));
        for (int i = 0; i < count; ++i) point(points[i]);
    }
    void point(Point p) {
        add(float_value(float(p.x)));
        add(float_value(float(p.y)));
    }
    int status() const { return status_; }

private:
    // After the first failure nothing more is appended, so status_ keeps the original error and
    // the array may hold an incomplete part.
    void add(Value v) {
        if (status_ == 0) status_ = append_array_elem(heap_, out_, v);
    }
    Heap* heap_;
    Value out_;
    int status_ = 0;
};

Value fail_shape(Heap* heap, Value* error, int code) {
    if (code == 1) return native_fail(heap, error, GARBLED_COORDINATES);
    return error_from_code(heap, error, code);
}

Value native_shape_hit_test(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::vector<PathPart> parts;
    double x = 0, y = 0;
    int code = read_shape(heap, params[0], &parts);
    if (code == 0 && (!number_arg(params[1], &x) || !number_arg(params[2], &y))) code = 1;
    if (code) return fail_shape(heap, error, code);
    std::vector<Line> lines;
    flatten_parts(parts, &lines);
    return int_value(lines_contain(lines, x, y) ? 1 : 0);
}

// From (1, 1) to (4, 5) the length is 5 and the result (0.6, 0.8). Coincident points give (0, 0)
// instead of a division by zero, so callers can still write a tangent.
Point unit(Point from, Point to) {
    double dx = to.x - from.x, dy = to.y - from.y;
    double length = std::sqrt(dx * dx + dy * dy);
    if (length == 0) return {0, 0};
    return {dx / length, dy / length};
}

// Splits a curve (count 3 or 4 points) at its midpoint until the midpoint lies within
// max_dist of the centroid of its points, writing each piece and its end tangents.
void subdivide(const Point* points, int count, double max_dist, int depth, PartWriter* shape,
               PartWriter* tangents) {
    // The gap between midpoint and centroid shrinks as a curve flattens. For (0, 0), (6, 12), (12,
    // 0) the midpoint is (6, 6) and the centroid (6, 4), a gap of 2; each half has a gap of 0.5,
    // so a max_dist of 1 gives two pieces.
    Point mid = curve_point(points, count, 0.5);
    Point centroid;
    for (int i = 0; i < count; ++i) {
        centroid.x += points[i].x / count;
        centroid.y += points[i].y / count;
    }
    double dx = mid.x - centroid.x, dy = mid.y - centroid.y;
    // Because the test is >=, a max_dist of 0 or less splits even a straight curve down to the
    // depth limit, 1024 pieces.
    if (depth < MAX_OFFSET_DEPTH && std::sqrt(dx * dx + dy * dy) >= max_dist) {
        Point left[4], right[4], work[4];
        for (int i = 0; i < count; ++i) work[i] = points[i];
        for (int level = 0; level < count; ++level) {
            left[level] = work[0];
            right[count - 1 - level] = work[count - 1 - level];
            for (int i = 0; i + 1 < count - level; ++i) {
                work[i] = {(work[i].x + work[i + 1].x) / 2, (work[i].y + work[i + 1].y) / 2};
            }
        }
        subdivide(left, count, max_dist, depth + 1, shape, tangents);
        subdivide(right, count, max_dist, depth + 1, shape, tangents);
        return;
    }
    // The start point is left out because the part format takes it from the end of the previous
    // part.
    shape->part(count == 3 ? PART_QUAD_TO : PART_CUBIC_TO, points + 1, count - 1);
    // A short chord stands in for the derivative, which would vanish where a control point
    // coincides with the end; the chord still yields a direction unless the points it joins are
    // equal.
    tangents->point(unit(points[0], curve_point(points, count, 0.001)));
    tangents->point(unit(curve_point(points, count, 0.999), points[count - 1]));
}

// shape_offset_subdivide#3: lines, curve pieces and close-paths each append two tangents
// (start, end) to `tangents`; move-tos append none.
Value native_shape_offset_subdivide(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::vector<PathPart> parts;
    double max_dist = 0;
    int code = read_shape(heap, params[0], &parts);
    if (code == 0 && !number_arg(params[1], &max_dist)) code = 1;
    if (code == 0 && !is_array(heap, params[2])) code = INVALID_ARRAY_ACCESS;
    if (code) return fail_shape(heap, error, code);
    Value out = create_array(heap, 0);
    if (!out.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    PartWriter shape(heap, out), tangents(heap, params[2]);
    Point start, current;
    for (const PathPart& part : parts) {
        switch (part.type) {
        case PART_MOVE_TO:
            shape.part(PART_MOVE_TO, part.p, 1);
            start = current = part.p[0];
            break;
        case PART_LINE_TO: {
            Point direction = unit(current, part.p[0]);
            shape.part(PART_LINE_TO, part.p, 1);
            tangents.point(direction);
            tangents.point(direction);
            current = part.p[0];
            break;
        }
        case PART_QUAD_TO:
        case PART_CUBIC_TO: {
            int count = part.type == PART_QUAD_TO ? 3 : 4;
            Point points[4] = {current, part.p[0], part.p[1], part.p[2]};
            subdivide(points, count, max_dist, 0, &shape, &tangents);
            current = points[count - 1];
            break;
        }
        default: {
            // If the subpath already ended at its start, this is (0, 0), but two tangents are
            // still written so that tangent pairs stay in step with the parts.
            Point direction = unit(current, start);
            shape.part(PART_CLOSE_PATH, nullptr, 0);
            tangents.point(direction);
            tangents.point(direction);
            current = start;
            break;
        }
        }
    }
    // On failure the caller's tangent array keeps whatever was appended before the error.
    if (int status = shape.status() ? shape.status() : tangents.status()) {
        return error_from_code(heap, error, status);
    }
    return out;
}

// One subpath: its start and the parts that follow it.
struct Subpath {
    Point start;
    bool has_move = false;
    bool closed = false;
    std::vector<PathPart> segments;
};

std::vector<Subpath> split_subpaths(const std::vector<PathPart>& parts) {
    std::vector<Subpath> paths;
    Point start;
    for (const PathPart& part : parts) {
        if (part.type == PART_MOVE_TO) {
            paths.push_back({part.p[0], true, false, {}});
            start = part.p[0];
            continue;
        }
        // Drawing after a close-path opens a new subpath at the same start, and drawing before any
        // move-to starts at (0, 0). A second close-path in a row therefore yields an empty closed
        // subpath.
        if (paths.empty() || paths.back().closed) paths.push_back({start, false, false, {}});
        if (part.type == PART_CLOSE_PATH) {
            paths.back().closed = true;
        } else {
            paths.back().segments.push_back(part);
        }
    }
    return paths;
}

// shape_reverse#3: every subpath backwards, closed ones closed again.
Value native_shape_reverse(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::vector<PathPart> parts;
    int code = read_shape(heap, params[0], &parts);
    if (code == 0 && !is_array(heap, params[1])) code = INVALID_ARRAY_ACCESS;
    if (code) return fail_shape(heap, error, code);
    bool strip_move_to = params[2].value != 0;
    PartWriter out(heap, params[1]);
    for (const Subpath& path : split_subpaths(parts)) {
        // ends[i] is where segment i begins and ends[i + 1] where it finishes, so there is one
        // more entry than segments and back() exists even for a lone move-to.
        std::vector<Point> ends{path.start};
        for (const PathPart& s : path.segments) ends.push_back(s.p[part_point_count(s.type) - 1]);
        if (!strip_move_to) out.part(PART_MOVE_TO, &ends.back(), 1);
        for (size_t i = path.segments.size(); i-- > 0;) {
            const PathPart& s = path.segments[i];
            int n = part_point_count(s.type);
            Point reversed[3];
            // Control points swap order and the segment's old start becomes its end. Start (0, 0),
            // line to (10, 0), quad (15, 5) to (20, 0) becomes move (20, 0), quad (15, 5) to (10,
            // 0), line to (0, 0). A line has no control points, so this loop does nothing for it.
            for (int k = 0; k + 1 < n; ++k) reversed[k] = s.p[n - 2 - k];
            reversed[n - 1] = ends[i];
            out.part(s.type, reversed, n);
        }
        // The closing edge needs no coordinates: it now runs from the old start to the old last
        // point, which is the original edge backwards.
        if (path.closed) out.part(PART_CLOSE_PATH, nullptr, 0);
    }
    if (out.status()) return error_from_code(heap, error, out.status());
    return params[1];
}

// The functions read params[0] to params[2] without checking a count, so the number in each name
// has to match.
const NativeEntry SHAPE_NATIVES[] = {
    {"shape_hit_test#3", native_shape_hit_test},
    {"shape_offset_subdivide#3", native_shape_offset_subdivide},
    {"shape_reverse#3", native_shape_reverse},
};

}  // namespace

bool register_shape_natives(Heap* heap) { return register_natives(heap, SHAPE_NATIVES); }
