// Small argument readers shared by the image library's natives.
#pragma once

#include <cmath>
#include <cstdint>

#include "runtime/oriel.h"

// An integer argument; a float is truncated toward zero (and saturated), anything else is 0.
inline int32_t int_arg(Value v) {
    if (is_int_value(v)) return v.value;
    if (!is_float_value(v)) return 0;
    double f = value_to_float(v);
    if (!(f > -2147483648.0)) return INT32_MIN;
    if (!(f < 2147483647.0)) return INT32_MAX;
    return int32_t(f);
}

// A numeric argument (integer or float); false for anything else or a non-finite float.
inline bool number_arg(Value v, double* out) {
    if (is_int_value(v)) {
        *out = v.value;
        return true;
    }
    if (!is_float_value(v)) return false;
    *out = value_to_float(v);
    return std::isfinite(*out);
}
