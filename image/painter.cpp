// Painter natives: creation, rectangle fills on the fast path, shape fills, batching. Each
// fill is prepared on the calling thread (the only one that may touch the Heap), then drawn
// in parallel bands or queued on the tiles it touches.

#include "image/painter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "image/native_args.h"
#include "image/worker_pool.h"

namespace {

// Turns painter calls into FillCommands and draws them. A fill native reads the script record into
// a PainterState, narrows the pixel region, copies lines, shader and blend table into the command
// and passes it to execute. That draws at once in row bands or, between batch begin and end,
// queues the command on tiles for flush_tiles. Heap values are read only during preparation, so
// workers need just the command and the image. Preparation errors are reported by the fill call
// itself, while drawing errors of a batch surface at flush or end.
constexpr const char* INVALID_PAINTER = "invalid painter handle";
constexpr const char* NO_THREAD = "can't create thread";
constexpr int32_t GAMMA_TABLE_SIZE = 512;

// Deleting the painter also drops its tile queues, so fills still queued at that point are
// discarded undrawn.
void free_native_painter(void* pointer) {
    auto* painter = static_cast<NativePainter*>(pointer);
    unref_image_record(painter->image);
    delete painter;
}

// What a fill needs from the script Painter record.
struct PainterState {
    // Row by row: m[0] to m[2] give device x, m[3] to m[5] device y.
    double m[6];
    int32_t clip[4];
    Value clip_shapes;
    int32_t clip_count;
    int32_t flags;
    Value blend_table;
    NativePainter* native;
};

// Accepts either a Painter record or the bare handle, which is enough for the batch natives since
// they need no transform or clip.
NativePainter* native_painter_of(Heap* heap, Value painter) {
    Value handle = painter;
    if (!is_handle(heap, painter)) {
        int32_t length = 0;
        if (!painter.is_ref || !is_array(heap, painter) || is_shared_array(heap, painter) ||
            get_array_length(heap, painter, &length) || length < PAINTER_FIELD_COUNT ||
            get_array_elem(heap, painter, PAINTER_HANDLE, &handle)) {
            return nullptr;
        }
    }
    return static_cast<NativePainter*>(get_handle(heap, handle, painter_handle_type(), nullptr));
}

// False when the value is not a painter record with a live native painter.
bool read_painter(Heap* heap, Value painter, PainterState* state) {
    state->native = native_painter_of(heap, painter);
    // A bare handle is refused here because it carries none of the fields read below.
    if (!state->native || is_handle(heap, painter)) return false;
    Value fields[PAINTER_FIELD_COUNT];
    if (get_array_range(heap, painter, 0, PAINTER_FIELD_COUNT, fields)) return false;
    for (int i = 0; i < 6; ++i) {
        // An infinite or NaN matrix entry makes the whole painter invalid, so later coordinate
        // arithmetic starts from finite factors.
        if (!number_arg(fields[PAINTER_M00 + i], &state->m[i])) return false;
    }
    for (int i = 0; i < 4; ++i) state->clip[i] = int_arg(fields[PAINTER_CLIP_X1 + i]);
    state->clip_shapes = fields[PAINTER_CLIP_SHAPES];
    state->clip_count = std::max(0, int_arg(fields[PAINTER_CLIP_COUNT]));
    state->flags = int_arg(fields[PAINTER_FLAGS]);
    state->blend_table = fields[PAINTER_BLEND_TABLE];
    return true;
}

// The clip rectangle within the image.
void base_region(const PainterState& state, FillCommand* fill) {
    const ImageRecord* image = state.native->image;
    // Keeps every later pixel and tile index inside the image. A clip rectangle outside the image
    // leaves a start at or past the end, which is_empty recognises.
    fill->x1 = std::max(0, state.clip[0]);
    fill->y1 = std::max(0, state.clip[1]);
    fill->x2 = std::min(image->width, state.clip[2]);
    fill->y2 = std::min(image->height, state.clip[3]);
}

void intersect(FillCommand* fill, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    fill->x1 = int32_t(std::max<int64_t>(fill->x1, x1));
    fill->y1 = int32_t(std::max<int64_t>(fill->y1, y1));
    fill->x2 = int32_t(std::min<int64_t>(fill->x2, x2));
    fill->y2 = int32_t(std::min<int64_t>(fill->y2, y2));
}

bool is_empty(const FillCommand& fill) { return fill.x1 >= fill.x2 || fill.y1 >= fill.y2; }

// Needs a non-empty fill within the image, which execute and base_region provide. The tiles share
// one command rather than copying its lines. Ends are exclusive, hence the - 1: x from 200 to 512
// touches tiles 0 and 1, whereas 512 / 256 would add tile 2, possibly beyond the row.
void queue_on_tiles(NativePainter* painter, const std::shared_ptr<const FillCommand>& fill) {
    for (int32_t ty = fill->y1 / TILE_SIZE; ty <= (fill->y2 - 1) / TILE_SIZE; ++ty) {
        for (int32_t tx = fill->x1 / TILE_SIZE; tx <= (fill->x2 - 1) / TILE_SIZE; ++tx) {
            painter->tiles[size_t(ty) * size_t(painter->tiles_x) + size_t(tx)].push_back(fill);
        }
    }
}

// Draws the fill now, or queues it while batching. False when workers could not start.
bool execute(NativePainter* painter, std::shared_ptr<FillCommand> fill) {
    // Tested before queueing, since the tile arithmetic assumes at least one pixel in each
    // direction.
    if (is_empty(*fill)) return true;
    if (painter->batching) {
        queue_on_tiles(painter, fill);
        return true;
    }
    ImageRecord* image = painter->image;
    const FillCommand& f = *fill;
    // Bands split only the rows, each spanning the fill's full width, so no two bands write the
    // same pixel.
    return run_row_bands(f.y1, f.y2, f.x2 - f.x1, [&](int32_t top, int32_t bottom) {
        render_fill(f, image, f.x1, top, f.x2, bottom);
    });
}

// Draws every queued fill, tile by tile in parallel, each tile in queue order.
bool flush_tiles(NativePainter* painter) {
    // Only tiles with queued fills become jobs, so untouched parts of the image cost no work.
    std::vector<int32_t> busy;
    for (size_t i = 0; i < painter->tiles.size(); ++i) {
        if (!painter->tiles[i].empty()) busy.push_back(int32_t(i));
    }
    bool ok = run_parallel(int32_t(busy.size()), [&](int32_t job) {
        int32_t index = busy[size_t(job)];
        // Undoes the row-major index: with 4 tiles per row, index 6 is column 2, row 1, so x = 512
        // and y = 256. A tile at the image's edge may reach past it, but each fill is already
        // clipped to the image.
        int32_t x = (index % painter->tiles_x) * TILE_SIZE, y = (index / painter->tiles_x) * TILE_SIZE;
        // Tiles don't overlap, so workers write separate pixels without locks. Order matters only
        // within a tile, where later fills must blend over earlier ones.
        for (const auto& fill : painter->tiles[size_t(index)]) {
            render_fill(*fill, painter->image, x, y, x + TILE_SIZE, y + TILE_SIZE);
        }
    });
    // The queues are emptied even when the run failed, so a later flush doesn't draw these fills
    // again. The grid itself stays for further fills.
    for (auto& tile : painter->tiles) tile.clear();
    return ok;
}

Value finish(Heap* heap, Value* error, bool ok) {
    return ok ? NONE_VALUE : native_fail(heap, error, NO_THREAD);
}

// ---- natives ----

Value native_painter_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* image = image_of_value(heap, params[0]);
    if (!image) return native_fail(heap, error, "invalid image handle");
    auto* painter = new (std::nothrow) NativePainter;
    if (!painter) return error_from_code(heap, error, OUT_OF_MEMORY);
    // The painter holds its own reference, so the pixels outlive the script Image if that is
    // released first.
    ref_image_record(image);
    painter->image = image;
    Value handle = create_handle(heap, painter_handle_type(), painter, free_native_painter);
    return handle.value ? handle : error_from_code(heap, error, OUT_OF_MEMORY);
}

// painter_clear_rect#6, painter_fill_rect#6 and painter_fill_rect#7: integer device
// rectangles of a simple painter, drawn without coverage.
Value native_painter_rect(Heap* heap, Value* error, int32_t count, Value* params, void* data) {
    PainterState state;
    if (!read_painter(heap, params[0], &state)) return native_fail(heap, error, INVALID_PAINTER);
    auto fill = std::make_shared<FillCommand>();
    base_region(state, fill.get());
    // Held in 64 bits so that adding width and height below can't overflow: x = 2147483647 with
    // width 10 ends at 2147483657.
    int64_t x = int_arg(params[1]), y = int_arg(params[2]);
    intersect(fill.get(), x, y, x + int_arg(params[3]), y + int_arg(params[4]));
    if (count == 7) {
        // The matrix goes only to the shader; the rectangle itself is not transformed. Code 1
        // means an unusable shader and other non-zero values are ErrorCodes.
        int code = prepare_shader(heap, params[5], params[6], state.m, &fill->program);
        if (code == 1) return native_fail(heap, error, INVALID_SHADER);
        if (code) return error_from_code(heap, error, code);
    } else {
        // Clearing must replace: a fully transparent colour then erases the pixels, while blending
        // it would leave them as they were.
        uint8_t end = data ? OP_REPLACE : OP_BLEND;
        // The script's signed integer is reinterpreted bit by bit, so -16777216 becomes
        // 0xFF000000, opaque black.
        fill->program = colour_shader(uint32_t(int_arg(params[5])), end);
        if (!fill->program) return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    return finish(heap, error, execute(state.native, fill));
}

// The lines of a shape under the painter's transform, x scaled for subpixel rendering.
// Returns 0, 1 for garbled coordinates, or an ErrorCode.
int shape_lines(Heap* heap, Value shape, const double m[6], double x_scale,
                std::vector<Line>* lines) {
    std::vector<PathPart> parts;
    if (int code = read_shape(heap, shape, &parts)) return code;
    // Only the row that yields x is scaled, translation included: with a scale of 3, a point at
    // device x 10 lands at 30 while y is unchanged.
    double scaled[6] = {m[0] * x_scale, m[1] * x_scale, m[2] * x_scale, m[3], m[4], m[5]};
    if (!transform_parts(&parts, scaled)) return 1;
    flatten_parts(parts, lines);
    return 0;
}

// Narrows the fill to the pixels the lines can touch.
void bound_to_lines(FillCommand* fill) {
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (const Line& l : fill->lines) {
        min_x = std::min({min_x, l.x0, l.x1});
        max_x = std::max({max_x, l.x0, l.x1});
        min_y = std::min({min_y, l.y0, l.y1});
        max_y = std::max({max_y, l.y0, l.y1});
    }
    if (fill->lines.empty()) {
        fill->x2 = fill->x1;
        return;
    }
    // Limits values before the conversion, since a double outside the int64_t range has no defined
    // result. Images are at most 32768 pixels wide, so 1e9 cuts off nothing visible.
    auto clamp = [](double v) { return int64_t(std::clamp(v, -1e9, 1e9)); };
    // Rounds outward so partly covered edge pixels stay in, after undoing the subpixel scale: with
    // sub = 3, lines from x 31 to 62 span 10.33 to 20.67 and give pixels 10 to 21.
    intersect(fill, clamp(std::floor(min_x / fill->sub)), clamp(std::floor(min_y)),
              clamp(std::ceil(max_x / fill->sub)), clamp(std::ceil(max_y)));
}

// The blend table of the painter record: 512 bytes, or empty for none.
int read_blend_table(Heap* heap, Value table, std::vector<uint8_t>* out) {
    if (!table.is_ref) return 0;
    int32_t length = 0;
    if (!is_array(heap, table)) return INVALID_ARRAY_ACCESS;
    if (int code = get_array_length(heap, table, &length)) return code;
    // A table of another length is not an error: the output stays empty and the fill blends
    // plainly.
    if (length != GAMMA_TABLE_SIZE) return 0;
    Value values[GAMMA_TABLE_SIZE];
    if (int code = get_array_range(heap, table, 0, GAMMA_TABLE_SIZE, values)) return code;
    out->resize(GAMMA_TABLE_SIZE);
    for (int i = 0; i < GAMMA_TABLE_SIZE; ++i) {
        (*out)[size_t(i)] = uint8_t(std::clamp(int_arg(values[i]), 0, 255));
    }
    return 0;
}

// painter_fill_shape#3 (colour) and painter_fill_shape#4 (program, inputs).
Value native_painter_fill_shape(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    PainterState state;
    if (!read_painter(heap, params[0], &state)) return native_fail(heap, error, INVALID_PAINTER);
    auto fill = std::make_shared<FillCommand>();
    base_region(state, fill.get());
    fill->covered = true;
    // Set before any lines are read, because shape_lines scales by it and bound_to_lines divides
    // by it.
    fill->sub = (state.flags & PAINTER_SUBPIXEL) ? 3 : 1;
    fill->reversed = (state.flags & PAINTER_SUBPIXEL_REVERSED) != 0;
    int code = shape_lines(heap, params[1], state.m, fill->sub, &fill->lines);
    if (code == 0 && state.clip_count > 0 && state.clip_shapes.is_ref) {
        // Clip shapes are taken as device coordinates already, so the painter's current matrix is
        // not applied; only the subpixel scale is.
        static const double identity[6] = {1, 0, 0, 0, 1, 0};
        code = shape_lines(heap, state.clip_shapes, identity, fill->sub, &fill->clip_lines);
    }
    // Code 1 is handled before the blend table is read, because the codes that remain go straight
    // to error_from_code.
    if (code == 1) return native_fail(heap, error, GARBLED_COORDINATES);
    if (code == 0) code = read_blend_table(heap, state.blend_table, &fill->gamma);
    if (code) return error_from_code(heap, error, code);
    fill->clip_count = state.clip_count;
    bound_to_lines(fill.get());
    if (count == 4) {
        code = prepare_shader(heap, params[2], params[3], state.m, &fill->program);
        if (code == 1) return native_fail(heap, error, INVALID_SHADER);
        if (code) return error_from_code(heap, error, code);
    } else {
        fill->program = colour_shader(uint32_t(int_arg(params[2])), OP_BLEND);
        if (!fill->program) return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    return finish(heap, error, execute(state.native, fill));
}

Value native_painter_batch_begin(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativePainter* painter = native_painter_of(heap, params[0]);
    if (!painter) return native_fail(heap, error, INVALID_PAINTER);
    // A second begin changes nothing, so fills already queued are not lost.
    if (painter->batching) return NONE_VALUE;
    // Rounds up so that a partial tile at the edge counts: a width of 600 gives 855 / 256 = 3
    // tiles, a width of 256 gives 1.
    painter->tiles_x = (painter->image->width + TILE_SIZE - 1) / TILE_SIZE;
    painter->tiles_y = (painter->image->height + TILE_SIZE - 1) / TILE_SIZE;
    painter->tiles.clear();
    painter->tiles.resize(size_t(painter->tiles_x) * size_t(painter->tiles_y));
    painter->batching = true;
    return NONE_VALUE;
}

// painter_batch_flush#1 (data null) and painter_batch_end#1 (data non-null).
Value native_painter_batch_flush(Heap* heap, Value* error, int32_t, Value* params, void* data) {
    NativePainter* painter = native_painter_of(heap, params[0]);
    if (!painter) return native_fail(heap, error, INVALID_PAINTER);
    // Outside a batch nothing is queued, so flush and end succeed without doing anything.
    if (!painter->batching) return NONE_VALUE;
    bool ok = flush_tiles(painter);
    // End leaves batch mode even when drawing failed, so later fills draw at once again. A plain
    // flush stays in batch mode.
    if (data) {
        painter->batching = false;
        painter->tiles.clear();
    }
    return finish(heap, error, ok);
}

// The data words of painter_clear_rect#6 and painter_batch_end#1, which share a function
// with painter_fill_rect and painter_batch_flush.
const bool REPLACE_MODE = true;
const bool END_MODE = true;

// The natives only compare the data pointer with null and don't read or write the bool behind it,
// which is why its const can be cast away. The number after # is the argument count, by which the
// shared functions tell their variants apart.
const NativeEntry PAINTER_NATIVES[] = {
    {"painter_create#1", native_painter_create},
    {"painter_clear_rect#6", native_painter_rect, const_cast<bool*>(&REPLACE_MODE)},
    {"painter_fill_rect#6", native_painter_rect},
    {"painter_fill_rect#7", native_painter_rect},
    {"painter_fill_shape#3", native_painter_fill_shape},
    {"painter_fill_shape#4", native_painter_fill_shape},
    {"painter_batch_begin#1", native_painter_batch_begin},
    {"painter_batch_flush#1", native_painter_batch_flush},
    {"painter_batch_end#1", native_painter_batch_flush, const_cast<bool*>(&END_MODE)},
};

}  // namespace

bool register_painter_natives(Heap* heap) { return register_natives(heap, PAINTER_NATIVES); }
