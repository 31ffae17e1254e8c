// Tables of the standard mathematics functions behind the extended float instructions.

#include "runtime/math_ops.h"

#include <cmath>

#include "runtime/bytecode.h"

namespace {

// Wraps the standard maths functions in plain functions of fixed type, one set for float and one
// for double, and hands out their addresses by operation code. The four lookups at the end split
// the codes by operand type and by number of operands, and answer null for a code they don't list.
// A caller gets an untyped address, so the lookup it used is all that tells it which signature to
// call through. Nothing here keeps state, so lookups can come in any order.
float f_fabs(float x) { return std::fabs(x); }
float f_floor(float x) { return std::floor(x); }
float f_ceil(float x) { return std::ceil(x); }
// A half goes away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
float f_round(float x) { return std::round(x); }  // halves away from zero
float f_sqrt(float x) { return std::sqrt(x); }
// Defined for negative values too: -8 gives -2, where a power of one third would give NaN.
float f_cbrt(float x) { return std::cbrt(x); }
float f_exp(float x) { return std::exp(x); }
// Natural logarithm: zero gives minus infinity and a negative value gives NaN.
float f_ln(float x) { return std::log(x); }
float f_log2(float x) { return std::log2(x); }
float f_log10(float x) { return std::log10(x); }
float f_sin(float x) { return std::sin(x); }
float f_cos(float x) { return std::cos(x); }
// Outside -1 to 1 the result is NaN, as it is for f_acos.
float f_asin(float x) { return std::asin(x); }
float f_acos(float x) { return std::acos(x); }
float f_tan(float x) { return std::tan(x); }
float f_atan(float x) { return std::atan(x); }
// When just one operand is NaN the other is returned, so a NaN does not spread through f_fmin or
// f_fmax as it would through arithmetic.
float f_fmin(float x, float y) { return std::fmin(x, y); }
float f_fmax(float x, float y) { return std::fmax(x, y); }
float f_pow(float x, float y) { return std::pow(x, y); }
// The first operand is the ordinate, despite being named x: (1, -1) gives three quarters of pi,
// and swapping the operands would give minus a quarter of pi.
float f_atan2(float x, float y) { return std::atan2(x, y); }

// The double parameter selects the double overload in cmath, so these keep full precision instead
// of passing through float.
double d_fabs(double x) { return std::fabs(x); }
double d_floor(double x) { return std::floor(x); }
double d_ceil(double x) { return std::ceil(x); }
double d_round(double x) { return std::round(x); }
double d_sqrt(double x) { return std::sqrt(x); }
double d_cbrt(double x) { return std::cbrt(x); }
double d_exp(double x) { return std::exp(x); }
double d_ln(double x) { return std::log(x); }
double d_log2(double x) { return std::log2(x); }
double d_log10(double x) { return std::log10(x); }
double d_sin(double x) { return std::sin(x); }
double d_cos(double x) { return std::cos(x); }
double d_asin(double x) { return std::asin(x); }
double d_acos(double x) { return std::acos(x); }
double d_tan(double x) { return std::tan(x); }
double d_atan(double x) { return std::atan(x); }
// Basic arithmetic has wrappers for double only, so that it can be reached by address like the
// other double operations.
double d_add(double x, double y) { return x + y; }
double d_sub(double x, double y) { return x - y; }
double d_mul(double x, double y) { return x * y; }
double d_div(double x, double y) { return x / y; }
double d_fmin(double x, double y) { return std::fmin(x, y); }
double d_fmax(double x, double y) { return std::fmax(x, y); }
double d_pow(double x, double y) { return std::pow(x, y); }
double d_atan2(double x, double y) { return std::atan2(x, y); }

}  // namespace

// The result must be cast back to a function taking one float and returning float before it is
// called. The wrappers give each case one definite address, which an overloaded name such as
// std::floor would not.
const void* float_unary_function(uint8_t e) {
    switch (e) {
        case EXT_FABS: return reinterpret_cast<const void*>(f_fabs);
        case EXT_FLOOR: return reinterpret_cast<const void*>(f_floor);
        case EXT_CEIL: return reinterpret_cast<const void*>(f_ceil);
        case EXT_ROUND: return reinterpret_cast<const void*>(f_round);
        case EXT_SQRT: return reinterpret_cast<const void*>(f_sqrt);
        case EXT_CBRT: return reinterpret_cast<const void*>(f_cbrt);
        case EXT_EXP: return reinterpret_cast<const void*>(f_exp);
        case EXT_LN: return reinterpret_cast<const void*>(f_ln);
        case EXT_LOG2: return reinterpret_cast<const void*>(f_log2);
        case EXT_LOG10: return reinterpret_cast<const void*>(f_log10);
        case EXT_SIN: return reinterpret_cast<const void*>(f_sin);
        case EXT_COS: return reinterpret_cast<const void*>(f_cos);
        case EXT_ASIN: return reinterpret_cast<const void*>(f_asin);
        case EXT_ACOS: return reinterpret_cast<const void*>(f_acos);
        case EXT_TAN: return reinterpret_cast<const void*>(f_tan);
        case EXT_ATAN: return reinterpret_cast<const void*>(f_atan);
        // Null is the only sign of an unlisted code, so it has to be tested before the address is
        // used.
        default: return nullptr;
    }
}

// These take two floats, in the order the wrapper declares them, which matters for pow and atan2.
const void* float_binary_function(uint8_t e) {
    switch (e) {
        case EXT_FMIN: return reinterpret_cast<const void*>(f_fmin);
        case EXT_FMAX: return reinterpret_cast<const void*>(f_fmax);
        case EXT_POW: return reinterpret_cast<const void*>(f_pow);
        case EXT_ATAN2: return reinterpret_cast<const void*>(f_atan2);
        default: return nullptr;
    }
}

// Has its own EXT_DBL_ codes, and its addresses take and return double; calling one through a
// float signature would misread the argument.
const void* double_unary_function(uint8_t e) {
    switch (e) {
        case EXT_DBL_FABS: return reinterpret_cast<const void*>(d_fabs);
        case EXT_DBL_FLOOR: return reinterpret_cast<const void*>(d_floor);
        case EXT_DBL_CEIL: return reinterpret_cast<const void*>(d_ceil);
        case EXT_DBL_ROUND: return reinterpret_cast<const void*>(d_round);
        case EXT_DBL_SQRT: return reinterpret_cast<const void*>(d_sqrt);
        case EXT_DBL_CBRT: return reinterpret_cast<const void*>(d_cbrt);
        case EXT_DBL_EXP: return reinterpret_cast<const void*>(d_exp);
        case EXT_DBL_LN: return reinterpret_cast<const void*>(d_ln);
        case EXT_DBL_LOG2: return reinterpret_cast<const void*>(d_log2);
        case EXT_DBL_LOG10: return reinterpret_cast<const void*>(d_log10);
        case EXT_DBL_SIN: return reinterpret_cast<const void*>(d_sin);
        case EXT_DBL_COS: return reinterpret_cast<const void*>(d_cos);
        case EXT_DBL_ASIN: return reinterpret_cast<const void*>(d_asin);
        case EXT_DBL_ACOS: return reinterpret_cast<const void*>(d_acos);
        case EXT_DBL_TAN: return reinterpret_cast<const void*>(d_tan);
        case EXT_DBL_ATAN: return reinterpret_cast<const void*>(d_atan);
        default: return nullptr;
    }
}

// Besides the four operations float_binary_function offers, this one covers add, subtract,
// multiply and divide.
const void* double_binary_function(uint8_t e) {
    switch (e) {
        case EXT_DBL_ADD: return reinterpret_cast<const void*>(d_add);
        case EXT_DBL_SUB: return reinterpret_cast<const void*>(d_sub);
        case EXT_DBL_MUL: return reinterpret_cast<const void*>(d_mul);
        case EXT_DBL_DIV: return reinterpret_cast<const void*>(d_div);
        case EXT_DBL_FMIN: return reinterpret_cast<const void*>(d_fmin);
        case EXT_DBL_FMAX: return reinterpret_cast<const void*>(d_fmax);
        case EXT_DBL_POW: return reinterpret_cast<const void*>(d_pow);
        case EXT_DBL_ATAN2: return reinterpret_cast<const void*>(d_atan2);
        default: return nullptr;
    }
}
