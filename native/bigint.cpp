// bigint_mul#3 and bigint_divrem#4: schoolbook multiplication and Knuth's long division
// (Algorithm D) over 32-bit limbs. The script prepares the result arrays and sets their signs;
// these natives only read limbs 1.. of the operands and fill limbs 1.. of the results.

#include "native/bigint.h"

#include <algorithm>

#include "runtime/oriel.h"

namespace {

size_t significant_length(const Limbs& v) {
    size_t n = v.size();
    while (n > 0 && v[n - 1] == 0) n--;
    return n;
}

// Limbs 1.. of a big-integer array; every element must be an integer.
int read_limbs(Heap* heap, Value array, Limbs* limbs) {
    int32_t length = 0;
    if (!is_array(heap, array)) return INVALID_ARRAY_ACCESS;
    int error = get_array_length(heap, array, &length);
    if (error) return error;
    if (length < 1) return OUT_OF_BOUNDS;
    std::vector<Value> values(size_t(length - 1));
    error = get_array_range(heap, array, 1, length - 1, values.data());
    if (error) return error;
    limbs->resize(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        if (values[i].is_ref) return INVALID_ARRAY_ACCESS;
        (*limbs)[i] = uint32_t(values[i].value);
    }
    return OK;
}

// Stores the significant limbs of `limbs` into elements 1.. of the array and zeroes the rest;
// OUT_OF_BOUNDS (nothing written) when they do not fit.
int write_limbs(Heap* heap, Value array, const Limbs& limbs) {
    int32_t length = 0;
    if (!is_array(heap, array)) return INVALID_ARRAY_ACCESS;
    int error = get_array_length(heap, array, &length);
    if (error) return error;
    size_t needed = significant_length(limbs);
    if (length < 1 || size_t(length - 1) < needed) return OUT_OF_BOUNDS;
    std::vector<Value> values(size_t(length - 1));
    for (size_t i = 0; i < needed; i++) values[i] = int_value(int32_t(limbs[i]));
    return set_array_range(heap, array, 1, length - 1, values.data());
}

// bigint_mul#3 (a, b, result)
Value native_bigint_mul(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Limbs a, b;
    int code = read_limbs(heap, params[0], &a);
    if (!code) code = read_limbs(heap, params[1], &b);
    if (!code) code = write_limbs(heap, params[2], limbs_multiply(a, b));
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// bigint_divrem#4 (a, b, quotient, remainder)
Value native_bigint_divrem(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Limbs a, b, quotient, remainder;
    int code = read_limbs(heap, params[0], &a);
    if (!code) code = read_limbs(heap, params[1], &b);
    if (code) return error_from_code(heap, error, code);
    if (significant_length(b) == 0) {
        *error = create_error_string(heap, "division by zero");
        return NONE_VALUE;
    }
    limbs_divide(a, b, &quotient, &remainder);
    code = write_limbs(heap, params[2], quotient);
    if (!code) code = write_limbs(heap, params[3], remainder);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// Divides u (n + m limbs) by a one-limb divisor.
void divide_by_limb(const Limbs& u, uint32_t divisor, Limbs* quotient, Limbs* remainder) {
    quotient->assign(std::max<size_t>(u.size(), 1), 0);
    uint64_t rest = 0;
    for (size_t i = u.size(); i-- > 0;) {
        uint64_t current = (rest << 32) | u[i];
        (*quotient)[i] = uint32_t(current / divisor);
        rest = current % divisor;
    }
    remainder->assign(1, uint32_t(rest));
}

int leading_zeros(uint32_t x) {
    int n = 0;
    while (!(x & 0x80000000u)) {
        x <<= 1;
        n++;
    }
    return n;
}

}  // namespace

Limbs limbs_multiply(const Limbs& a, const Limbs& b) {
    Limbs product(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t carry = 0;
        if (a[i] == 0) continue;
        for (size_t j = 0; j < b.size(); j++) {
            uint64_t t = uint64_t(a[i]) * b[j] + product[i + j] + carry;
            product[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        product[i + b.size()] = uint32_t(carry);
    }
    return product;
}

void limbs_divide(const Limbs& a, const Limbs& b, Limbs* quotient, Limbs* remainder) {
    size_t n = significant_length(b);
    size_t total = significant_length(a);
    if (total < n) {
        quotient->assign(1, 0);
        remainder->assign(n, 0);
        for (size_t i = 0; i < total; i++) (*remainder)[i] = a[i];
        return;
    }
    Limbs u(a.begin(), a.begin() + long(total));
    if (n == 1) {
        divide_by_limb(u, b[0], quotient, remainder);
        return;
    }
    // Normalise so the divisor's top limb has its high bit set; quotient digit estimates are
    // then off by at most two.
    int shift = leading_zeros(b[n - 1]);
    Limbs v(n), w(total + 1, 0);
    for (size_t i = n; i-- > 0;) {
        v[i] = (b[i] << shift) | (shift && i ? b[i - 1] >> (32 - shift) : 0);
    }
    w[total] = shift ? u[total - 1] >> (32 - shift) : 0;
    for (size_t i = total; i-- > 0;) {
        w[i] = (u[i] << shift) | (shift && i ? u[i - 1] >> (32 - shift) : 0);
    }
    size_t m = total - n;
    quotient->assign(m + 1, 0);
    const uint64_t base = uint64_t(1) << 32;
    for (size_t j = m + 1; j-- > 0;) {
        uint64_t top = (uint64_t(w[j + n]) << 32) | w[j + n - 1];
        uint64_t qhat = top / v[n - 1];
        uint64_t rhat = top % v[n - 1];
        while (qhat >= base || qhat * v[n - 2] > ((rhat << 32) | w[j + n - 2])) {
            qhat--;
            rhat += v[n - 1];
            if (rhat >= base) break;
        }
        // Multiply and subtract qhat * v from w[j .. j + n].
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (size_t i = 0; i < n; i++) {
            uint64_t p = qhat * v[i] + carry;
            carry = p >> 32;
            int64_t t = int64_t(w[i + j]) - borrow - int64_t(p & 0xFFFFFFFFu);
            w[i + j] = uint32_t(t);
            borrow = t < 0 ? 1 : 0;
        }
        int64_t t = int64_t(w[j + n]) - borrow - int64_t(carry);
        w[j + n] = uint32_t(t);
        if (t < 0) {
            // The estimate was one too large: add the divisor back.
            qhat--;
            uint64_t sum_carry = 0;
            for (size_t i = 0; i < n; i++) {
                uint64_t s = uint64_t(w[i + j]) + v[i] + sum_carry;
                w[i + j] = uint32_t(s);
                sum_carry = s >> 32;
            }
            w[j + n] = uint32_t(uint64_t(w[j + n]) + sum_carry);
        }
        (*quotient)[j] = uint32_t(qhat);
    }
    remainder->assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        (*remainder)[i] = (w[i] >> shift) | (shift ? uint32_t(uint64_t(w[i + 1]) << (32 - shift)) : 0);
    }
}

bool register_bigint_natives(Heap* heap) {
    const NativeEntry entries[] = {
        {"bigint_mul#3", native_bigint_mul},
        {"bigint_divrem#4", native_bigint_divrem},
    };
    return register_natives(heap, entries);
}
