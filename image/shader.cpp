// Program checking and execution. Each instruction runs over the whole span before the next,
// so every step is a short loop over at most 32 pixels.

#include "image/shader.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Instruction lengths by opcode, including the opcode byte.
constexpr int OP_LENGTH[] = {3, 5, 5, 5, 3, 4, 4, 4, 5, 2, 2};

// Accepts an integer or a finite float. Infinity and NaN are refused here so that they cannot
// reach a matrix or a weight directly.
bool number_of(Value v, double* out) {
    if (is_int_value(v)) {
        *out = v.value;
        return true;
    }
    if (!is_float_value(v)) return false;
    *out = value_to_float(v);
    return std::isfinite(*out);
}

// The six numbers of a transform input, or false.
bool read_transform(Heap* heap, Value v, double m[6]) {
    int32_t length = 0;
    if (!v.is_ref || !is_array(heap, v) || get_array_length(heap, v, &length) || length != 6) {
        return false;
    }
    Value values[6];
    if (get_array_range(heap, v, 0, 6, values)) return false;
    for (int i = 0; i < 6; ++i) {
        if (!number_of(values[i], &m[i])) return false;
    }
    return true;
}

// inverse of (p × t): the map from device pixels back into the sampled image.
void sampling_inverse(const double p[6], const double t[6], double inv[6]) {
    // Both matrices are 2 × 3, stored by rows, with the offsets at indices 2 and 5. The product
    // applies t first and p second.
    double m00 = p[0] * t[0] + p[1] * t[3], m01 = p[0] * t[1] + p[1] * t[4];
    double m02 = p[0] * t[2] + p[1] * t[5] + p[2];
    double m10 = p[3] * t[0] + p[4] * t[3], m11 = p[3] * t[1] + p[4] * t[4];
    double m12 = p[3] * t[2] + p[4] * t[5] + p[5];
    double det = m00 * m11 - m01 * m10;
    if (det == 0 || !std::isfinite(det)) {
        std::fill(inv, inv + 6, 0.0);  // degenerate: every pixel samples the image origin
        return;
    }
    inv[0] = m11 / det;
    inv[1] = -m01 / det;
    inv[3] = -m10 / det;
    inv[4] = m00 / det;
    // The offset is undone after the linear part. With p the identity and t scaling by 2 and
    // moving x by 10, inv[0] is 0.5 and inv[2] is -5, so device x 12 maps back to 1.
    inv[2] = -(inv[0] * m02 + inv[1] * m12);
    inv[5] = -(inv[3] * m02 + inv[4] * m12);
}

// 16.16 fixed point, kept far from overflow for wild transforms.
int64_t fixed(double v) {
    constexpr double LIMIT = 1099511627776.0;  // 2^40
    // The negated comparison also catches NaN, which would otherwise reach llround. In-range
    // results stay within about 2^56, so stepping across a span of 32 pixels fits in 64 bits.
    if (!(v > -LIMIT)) return int64_t(-LIMIT);
    if (!(v < LIMIT)) return int64_t(LIMIT);
    return int64_t(std::llround(v * 65536.0));
}

// Brings a coordinate into 0 to size - 1, either by holding it at the edge or by repeating the
// image. The remainder of a negative number is negative in C++, so size is added: with size 10, -1
// becomes 9 when repeating and 0 when clamping. The size must be positive.
int32_t place(int64_t i, int32_t size, bool clamp) {
    if (clamp) return int32_t(std::clamp<int64_t>(i, 0, size - 1));
    int64_t r = i % size;
    return int32_t(r < 0 ? r + size : r);
}

// Bit 0 of mode clamps x and bit 1 clamps y; a clear bit repeats the image along that axis.
uint32_t pixel_at(const ImageRecord* image, int64_t x, int64_t y, uint8_t mode) {
    return image->row(place(y, image->height, mode & 2))[place(x, image->width, mode & 1)];
}

// Blends the four pixels whose centres surround the point. Centres lie at half coordinates, so
// half a pixel (32768) is subtracted first: u = 2.75 becomes 2.25, which takes columns 2 and 3
// with weights 192 and 64 out of 256.
uint32_t bilinear(const ImageRecord* image, int64_t u, int64_t v, uint8_t mode) {
    u -= 32768;
    v -= 32768;
    int64_t ix = u >> 16, iy = v >> 16;
    uint32_t fx = uint32_t(u >> 8) & 0xFF, fy = uint32_t(v >> 8) & 0xFF;
    uint32_t a = pixel_at(image, ix, iy, mode), b = pixel_at(image, ix + 1, iy, mode);
    uint32_t c = pixel_at(image, ix, iy + 1, mode), d = pixel_at(image, ix + 1, iy + 1, mode);
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t top = ((a >> shift) & 0xFF) * (256 - fx) + ((b >> shift) & 0xFF) * fx;
        uint32_t bottom = ((c >> shift) & 0xFF) * (256 - fx) + ((d >> shift) & 0xFF) * fx;
        // Both weight pairs add up to 256, so the total is scaled by 65536, and 32768 rounds it to
        // nearest. The largest total still gives 255 and cannot spill into the next byte.
        result |= ((top * (256 - fy) + bottom * fy + 32768) >> 16) << shift;
    }
    return result;
}

// Weights for the samples at -1, 0, 1 and 2 around a point t past sample 0. They add up to 1; t =
// 0 gives 0, 1, 0, 0, and t = 0.5 gives -0.0625, 0.5625, 0.5625, -0.0625.
void catmull_rom(double t, double w[4]) {
    double t2 = t * t, t3 = t2 * t;
    w[0] = (-t3 + 2 * t2 - t) / 2;
    w[1] = (3 * t3 - 5 * t2 + 2) / 2;
    w[2] = (-3 * t3 + 4 * t2 + t) / 2;
    w[3] = (t3 - t2) / 2;
}

// Weighs a block of 4 × 4 pixels, from one before the base pixel to two after it, with the same
// half-pixel shift as bilinear.
uint32_t bicubic(const ImageRecord* image, int64_t u, int64_t v, uint8_t mode) {
    u -= 32768;
    v -= 32768;
    int64_t ix = u >> 16, iy = v >> 16;
    double wx[4], wy[4];
    catmull_rom(double(u & 0xFFFF) / 65536.0, wx);
    catmull_rom(double(v & 0xFFFF) / 65536.0, wy);
    double sums[4] = {};
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            uint32_t p = pixel_at(image, ix - 1 + i, iy - 1 + j, mode);
            double w = wx[i] * wy[j];
            for (int k = 0; k < 4; ++k) sums[k] += w * ((p >> (k * 8)) & 0xFF);
        }
    }
    uint32_t bytes[4];
    // The outer weights can be negative, so a sum may fall below 0 or rise above 255 near sharp
    // edges.
    for (int k = 0; k < 4; ++k) bytes[k] = uint32_t(std::clamp(std::lround(sums[k]), 0L, 255L));
    // Overshoot may push a colour byte above alpha; keep the pixel premultiplied.
    for (int k = 0; k < 3; ++k) bytes[k] = std::min(bytes[k], bytes[3]);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
}

// Maps the centre of the first device pixel into the image, then moves by a constant step per
// pixel. This works because the map is affine and y is fixed along the span, so only the x column
// of the matrix, m[0] and m[3], matters.
void sample(const ShaderStep& step, int32_t x, int32_t y, int32_t n, uint32_t* out) {
    const double* m = step.inverse;
    double cx = x + 0.5, cy = y + 0.5;
    int64_t u = fixed(m[0] * cx + m[1] * cy + m[2]), v = fixed(m[3] * cx + m[4] * cy + m[5]);
    int64_t du = fixed(m[0]), dv = fixed(m[3]);
    for (int32_t i = 0; i < n; ++i, u += du, v += dv) {
        switch (step.op) {
        case OP_SAMPLE_NEAREST:
            // The shift rounds down for negative coordinates too, so -0.5 is in pixel -1, not 0.
            out[i] = pixel_at(step.image, u >> 16, v >> 16, step.mode);
            break;
        case OP_SAMPLE_BILINEAR:
            out[i] = bilinear(step.image, u, v, step.mode);
            break;
        default:
            out[i] = bicubic(step.image, u, v, step.mode);
            break;
        }
    }
}

// Applies f to each of the four bytes, alpha included. f must return at most 255, or its carry
// would corrupt the next byte. The output may be the same register as an input, since each pixel
// is read before it is written.
template <typename F>
void per_byte(const uint32_t* a, const uint32_t* b, uint32_t* out, int32_t n, F f) {
    for (int32_t i = 0; i < n; ++i) {
        uint32_t r = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            r |= f((a[i] >> shift) & 0xFF, (b[i] >> shift) & 0xFF) << shift;
        }
        out[i] = r;
    }
}

// Resolves the inputs of one instruction; false when an index is missing or of the wrong kind.
bool resolve_inputs(Heap* heap, const std::vector<Value>& inputs, const uint8_t* code,
                    const double painter[6], ShaderStep* step) {
    auto input = [&](uint8_t index, Value* v) {
        if (index >= inputs.size()) return false;
        *v = inputs[index];
        return true;
    };
    Value v;
    switch (step->op) {
    case OP_COLOR:
        if (!input(code[2], &v) || !is_int_value(v)) return false;
        step->colour = uint32_t(v.value);
        return true;
    case OP_SAMPLE_NEAREST:
    case OP_SAMPLE_BILINEAR:
    case OP_SAMPLE_BICUBIC: {
        double transform[6];
        Value t;
        if (!input(code[2], &v) || !input(code[3], &t)) return false;
        ImageRecord* image = image_of_value(heap, v);
        if (!image || !read_transform(heap, t, transform)) return false;
        // The reference is taken after every check that can fail, so a false return leaves none
        // behind. It keeps the image alive for as long as the program holds the step.
        ref_image_record(image);
        step->image = image;
        step->mode = code[4];
        sampling_inverse(painter, transform, step->inverse);
        return true;
    }
    case OP_LERP: {
        double f;
        if (!input(code[4], &v) || !number_of(v, &f)) return false;
        // The weight is in 256ths, rounded down: 0.25 becomes 64. The top value is 256, not 255,
        // so that a factor of 1 yields the second input exactly.
        step->weight = int32_t(std::clamp(f * 256.0, 0.0, 256.0));
        return true;
    }
    default:
        return true;
    }
}

// Checks that the registers an instruction reads were written, and marks the one it writes.
bool track_registers(const uint8_t* code, bool written[SHADER_REGISTERS]) {
    uint8_t op = code[0];
    // Reads are checked before the target is marked, so an instruction cannot count its own result
    // as an input.
    if (op == OP_COPY && !written[code[2]]) return false;
    if (op >= OP_ADD && op <= OP_LERP && (!written[code[2]] || !written[code[3]])) return false;
    written[code[1]] = true;
    return true;
}

}  // namespace

// Gives back the one reference that resolve_inputs took for each sampling step.
ShaderProgram::~ShaderProgram() {
    for (ShaderStep& step : steps) {
        if (step.image) unref_image_record(step.image);
    }
}

// Checks the bytecode and turns it into steps in one pass, resolving inputs as it goes, so that
// run_shader needs neither the heap nor further checks. Returns 0 on success, a heap error code
// when an array cannot be read, and 1 for a malformed program; out is set only on success.
int prepare_shader(Heap* heap, Value program, Value inputs, const double painter[6],
                   std::shared_ptr<ShaderProgram>* out) {
    int32_t length = 0, input_count = 0;
    if (!is_array(heap, program) || !is_array(heap, inputs)) return INVALID_ARRAY_ACCESS;
    if (int code = get_array_length(heap, program, &length)) return code;
    if (int code = get_array_length(heap, inputs, &input_count)) return code;
    // The extra element keeps the buffers non-empty for arrays of length 0.
    std::vector<Value> words(size_t(length) + 1), input_values(size_t(input_count) + 1);
    if (int code = get_array_range(heap, program, 0, length, words.data())) return code;
    if (int code = get_array_range(heap, inputs, 0, input_count, input_values.data())) return code;
    // Drops the spare element again, so that the index test in resolve_inputs uses the real input
    // count.
    input_values.resize(size_t(input_count));
    std::vector<uint8_t> code(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        if (!is_int_value(words[i]) || words[i].value < 0 || words[i].value > 255) return 1;
        code[size_t(i)] = uint8_t(words[i].value);
    }
    auto result = std::shared_ptr<ShaderProgram>(new (std::nothrow) ShaderProgram);
    if (!result) return OUT_OF_MEMORY;
    bool written[SHADER_REGISTERS] = {};
    for (size_t pc = 0; pc < code.size();) {
        uint8_t op = code[pc];
        // The opcode is tested before it indexes the length table, and the full length before any
        // operand is read.
        if (op > OP_REPLACE || pc + size_t(OP_LENGTH[op]) > code.size()) return 1;
        const uint8_t* at = &code[pc];
        if (op == OP_BLEND || op == OP_REPLACE) {
            // The end instruction must be the last one and read a written register.
            if (pc + 2 != code.size() || !written[at[1]]) return 1;
            result->end_op = op;
            result->end_register = at[1];
            *out = std::move(result);
            return 0;
        }
        if (!track_registers(at, written)) return 1;
        ShaderStep step;
        step.op = op;
        step.r = at[1];
        step.a = at[2];
        // Only the two-register operations have a second source. For colour and sampling steps, a
        // holds an input index that run_shader does not use.
        step.b = op >= OP_ADD && op <= OP_LERP ? at[3] : 0;
        if (!resolve_inputs(heap, input_values, at, painter, &step)) return 1;
        // From here the program owns the step's image reference; if a later instruction is
        // rejected, destroying result releases it.
        result->steps.push_back(step);
        pc += size_t(OP_LENGTH[op]);
    }
    return 1;  // no end instruction
}

// Fills n pixels from device position (x, y) and returns the end register, a pointer into the
// caller's registers that lasts until they are reused. n must not exceed SHADER_SPAN, the distance
// between registers. They need no clearing, since a prepared program reads only what it has
// written.
const uint32_t* run_shader(const ShaderProgram& program, int32_t x, int32_t y, int32_t n,
                           uint32_t* registers) {
    auto reg = [&](uint8_t r) { return registers + size_t(r) * SHADER_SPAN; };
    for (const ShaderStep& step : program.steps) {
        uint32_t* out = reg(step.r);
        switch (step.op) {
        case OP_COLOR:
            std::fill(out, out + n, step.colour);
            break;
        case OP_SAMPLE_NEAREST:
        case OP_SAMPLE_BILINEAR:
        case OP_SAMPLE_BICUBIC:
            sample(step, x, y, n, out);
            break;
        case OP_COPY:
            std::copy(reg(step.a), reg(step.a) + n, out);
            break;
        case OP_ADD:
            per_byte(reg(step.a), reg(step.b), out, n,
                     [](uint32_t a, uint32_t b) { return std::min<uint32_t>(a + b, 255); });
            break;
        case OP_SUB:
            per_byte(reg(step.a), reg(step.b), out, n,
                     [](uint32_t a, uint32_t b) { return a > b ? a - b : 0; });
            break;
        case OP_MUL:
            // Multiplies bytes as fractions of 255, rounding down; 255 leaves the other operand
            // unchanged.
            per_byte(reg(step.a), reg(step.b), out, n,
                     [](uint32_t a, uint32_t b) { return (a * b * 257 + 255) >> 16; });
            break;
        default: {
            // With k = 64, bytes 100 and 200 give (19200 + 12800) >> 8 = 125.
            uint32_t k = uint32_t(step.weight);
            per_byte(reg(step.a), reg(step.b), out, n,
                     [k](uint32_t a, uint32_t b) { return (a * (256 - k) + b * k) >> 8; });
            break;
        }
        }
    }
    return reg(program.end_register);
}

// Builds a one-step program directly, without the checks of prepare_shader, so end_op must be a
// valid end opcode. Returns null when memory runs out.
std::shared_ptr<ShaderProgram> colour_shader(uint32_t colour, uint8_t end_op) {
    auto program = std::shared_ptr<ShaderProgram>(new (std::nothrow) ShaderProgram);
    if (!program) return nullptr;
    ShaderStep step;
    step.op = OP_COLOR;
    step.colour = colour;
    program->steps.push_back(step);
    program->end_op = end_op;
    return program;
}
