// The native painter: a handle holding a reference to its image and, while batching, the
// queues of prepared fills per 256 × 256 tile. The script Painter record carries everything
// else (transform, clip, flags, blend table); the fill natives read it on every call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/fill.h"
#include "image/image_library.h"
#include "image/image_record.h"

constexpr int32_t TILE_SIZE = 256;

// Field indexes of the script Painter record.
enum PainterField : int32_t {
    PAINTER_M00 = 0,
    PAINTER_TYPE = 6,
    PAINTER_CLIP_X1 = 7,
    PAINTER_CLIP_Y1 = 8,
    PAINTER_CLIP_X2 = 9,
    PAINTER_CLIP_Y2 = 10,
    PAINTER_CLIP_SHAPES = 11,
    PAINTER_CLIP_COUNT = 12,
    PAINTER_FLAGS = 13,
    PAINTER_BLEND_TABLE = 14,
    PAINTER_HANDLE = 15,
    PAINTER_IMAGE = 16,
    PAINTER_FIELD_COUNT = 18,
};

constexpr int32_t PAINTER_SUBPIXEL = 0x01;
constexpr int32_t PAINTER_SUBPIXEL_REVERSED = 0x02;

struct NativePainter {
    ImageRecord* image = nullptr;
    bool batching = false;
    int32_t tiles_x = 0, tiles_y = 0;
    std::vector<std::vector<std::shared_ptr<const FillCommand>>> tiles;
};


