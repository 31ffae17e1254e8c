// A prepared fill: what to draw (a program or colour), where (a pixel rectangle already
// clipped to the image and the clip rectangle) and, for shapes, the lines whose coverage
// masks it. Prepared fills are drawn at once or queued on tiles while a painter batches.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_record.h"
#include "image/shader.h"
#include "image/shape.h"

struct FillCommand {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // pixels to draw, end exclusive
    bool covered = false;                    // shape coverage, or a plain rectangle
    int32_t sub = 1;                         // 3 with subpixel rendering (x scaled by 3)
    bool reversed = false;                   // subpixel order blue-green-red
    std::vector<Line> lines;                 // device coordinates, x scaled by `sub`
    std::vector<Line> clip_lines;            // the clip shapes, the same way
    int32_t clip_count = 0;
    std::shared_ptr<ShaderProgram> program;
    std::vector<uint8_t> gamma;  // 512 entries, or empty for plain blending
};

// Draws the part of the fill inside [x1, x2) × [y1, y2) into the image.
void render_fill(const FillCommand& fill, ImageRecord* target, int32_t x1, int32_t y1,
                 int32_t x2, int32_t y2);
