// The two big-integer routines behind util/bigint: exact limb arithmetic on the script's
// big-integer arrays (element 0 the sign, then 32-bit limbs, least significant first).
#pragma once

#include <cstdint>
#include <vector>

struct Heap;

// Registers bigint_mul#3 and bigint_divrem#4; false when registration fails.
bool register_bigint_natives(Heap* heap);

// Magnitudes as limbs, least significant first; leading zero limbs allowed on input.
using Limbs = std::vector<uint32_t>;

// The product of two magnitudes (length a.size() + b.size()).
Limbs limbs_multiply(const Limbs& a, const Limbs& b);

// Quotient and remainder of a by a non-zero divisor b (the divisor without leading zeros
// must have at least one limb). Quotient length max(a.size() - n + 1, 1), remainder length n,
// where n is b's length without leading zero limbs.
void limbs_divide(const Limbs& a, const Limbs& b, Limbs* quotient, Limbs* remainder);
