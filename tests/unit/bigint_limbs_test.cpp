// The limb routines behind bigint_mul#3 and bigint_divrem#4 on limbs built from edge values
// (all-zero, all-one, top-bit words), where long division needs its rare corrections: every
// quotient and remainder must satisfy a = q * b + r with r < b.

#include <gtest/gtest.h>

#include "native/bigint.h"

namespace {

const uint32_t EDGES[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

Limbs trimmed(Limbs v) {
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

Limbs add(const Limbs& a, const Limbs& b) {
    Limbs sum(std::max(a.size(), b.size()) + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i + 1 < sum.size(); i++) {
        uint64_t t = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        sum[i] = uint32_t(t);
        carry = t >> 32;
    }
    sum.back() = uint32_t(carry);
    return trimmed(sum);
}

bool less(const Limbs& a, const Limbs& b) {
    Limbs x = trimmed(a), y = trimmed(b);
    if (x.size() != y.size()) return x.size() < y.size();
    for (size_t i = x.size(); i-- > 0;) {
        if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
}

// Every limb sequence of `count` limbs over the edge values.
std::vector<Limbs> all_of_length(size_t count) {
    std::vector<Limbs> out{Limbs()};
    for (size_t k = 0; k < count; k++) {
        std::vector<Limbs> next;
        for (const Limbs& prefix : out) {
            for (uint32_t edge : EDGES) {
                Limbs v = prefix;
                v.push_back(edge);
                next.push_back(v);
            }
        }
        out = next;
    }
    return out;
}

}  // namespace

TEST(BigintLimbs, ProductOfKnownValues) {
    Limbs p = limbs_multiply({0xFFFFFFFF, 0xFFFFFFFF}, {1, 1});
    EXPECT_EQ(p, (Limbs{0xFFFFFFFF, 0xFFFFFFFE, 0, 1}));
    EXPECT_EQ(trimmed(limbs_multiply({0}, {5, 6})), Limbs());
}

TEST(BigintLimbs, DivisionIdentityOverEdgeLimbs) {
    for (size_t dividend_length = 1; dividend_length <= 4; dividend_length++) {
        for (const Limbs& a : all_of_length(dividend_length)) {
            for (size_t divisor_length = 1; divisor_length <= 3; divisor_length++) {
                for (const Limbs& b : all_of_length(divisor_length)) {
                    if (trimmed(b).empty()) continue;
                    Limbs q, r;
                    limbs_divide(a, b, &q, &r);
                    ASSERT_TRUE(less(r, b));
                    ASSERT_EQ(add(trimmed(limbs_multiply(q, b)), r), trimmed(a));
                }
            }
        }
    }
}

// Divisions that need the quotient digit corrected after the multiply-and-subtract step.
TEST(BigintLimbs, DivisionsThatAddTheDivisorBack) {
    struct Case {
        Limbs a, b;
    } cases[] = {
        {{0, 0, 0x80000000, 0x7FFFFFFF}, {1, 0, 0x80000000}},
        {{0, 0xFFFFFFFE, 0, 0x80000000}, {0xFFFFFFFF, 0, 0x80000000}},
        {{3, 0, 0x80000000}, {1, 0, 0x20000000}},
    };
    for (const Case& c : cases) {
        Limbs q, r;
        limbs_divide(c.a, c.b, &q, &r);
        EXPECT_TRUE(less(r, c.b));
        EXPECT_EQ(add(trimmed(limbs_multiply(q, c.b)), r), trimmed(c.a));
    }
}
