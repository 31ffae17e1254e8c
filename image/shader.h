// Shader programs: byte-coded pixel programs over 256 registers, each register one pixel per
// pixel of the span (at most 32) being drawn. Inputs are resolved once, when the fill is
// prepared: colours become constants, image inputs keep a reference to their record and the
// inverse of (painter transform × input transform) that maps device pixels into the image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_record.h"

constexpr int32_t SHADER_SPAN = 32;
constexpr int32_t SHADER_REGISTERS = 256;

enum ShaderOp : uint8_t {
    OP_COLOR = 0,
    OP_SAMPLE_NEAREST = 1,
    OP_SAMPLE_BILINEAR = 2,
    OP_SAMPLE_BICUBIC = 3,
    OP_COPY = 4,
    OP_ADD = 5,
    OP_SUB = 6,
    OP_MUL = 7,
    OP_LERP = 8,
    OP_BLEND = 9,
    OP_REPLACE = 10,
};

struct ShaderStep {
    uint8_t op = 0, r = 0, a = 0, b = 0;
    uint8_t mode = 0;        // sampling: bit 0 clamps x, bit 1 clamps y (else they repeat)
    uint32_t colour = 0;     // OP_COLOR
    int32_t weight = 0;      // OP_LERP: 0..256
    ImageRecord* image = nullptr;
    double inverse[6] = {};  // device pixel -> image coordinates
};

struct ShaderProgram {
    std::vector<ShaderStep> steps;  // without the final blend or replace
    uint8_t end_op = OP_BLEND;
    uint8_t end_register = 0;
    ~ShaderProgram();
};

constexpr const char* INVALID_SHADER = "invalid shader";

// Checks the program against its inputs and resolves them. Returns 0, 1 for an invalid
// program ("invalid shader"), or an ErrorCode.
[[nodiscard]] int prepare_shader(Heap* heap, Value program, Value inputs,
                                 const double painter[6], std::shared_ptr<ShaderProgram>* out);

// Runs the program for the n pixels of row y from column x (n <= SHADER_SPAN); `registers`
// holds SHADER_REGISTERS × SHADER_SPAN words. Returns the span of the end register.
const uint32_t* run_shader(const ShaderProgram& program, int32_t x, int32_t y, int32_t n,
                           uint32_t* registers);

// The program of a single colour: its only register holds the colour.
std::shared_ptr<ShaderProgram> colour_shader(uint32_t colour, uint8_t end_op);
