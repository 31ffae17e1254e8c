// The floating-point operations of the extended instructions, by operation byte: single
// precision on one float slot, double precision on (low, high) pairs.
#pragma once

#include <cstdint>

using FloatUnary = float (*)(float);
using FloatBinary = float (*)(float, float);
using DoubleUnary = double (*)(double);
using DoubleBinary = double (*)(double, double);

// The function of an extended operation byte, or nullptr when it is not of that shape.
const void* float_unary_function(uint8_t extended);
const void* float_binary_function(uint8_t extended);
const void* double_unary_function(uint8_t extended);
const void* double_binary_function(uint8_t extended);
