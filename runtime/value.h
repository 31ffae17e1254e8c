// Script values: a 32-bit word plus one reference flag. The flag splits the words into
// integers (flag clear) and everything else: references to object-table slots, function
// references above the table, and 32-bit floats whose bit patterns never look like a slot.
#pragma once

#include <cstdint>
#include <cstring>

struct Value {
    int32_t value = 0;
    int32_t is_ref = 0;  // 0 or 1; kept a full word so a Value is two words

    friend bool operator==(const Value&, const Value&) = default;
};

// References name slots 1..0x7FFFFF. The table stops below FUNCREF_BASE so that values from
// there up, when at or above the table size, are free to name functions.
constexpr int32_t MAX_REF_VALUE = 0x7FFFFF;
constexpr uint32_t MAX_TABLE_SLOTS = 0x7C0000;
constexpr int32_t FUNCREF_BASE = 0x7C0000;
// A function's reference is FUNCREF_BASE + its id, so ids end below MAX_FUNCTIONS (id 0 is
// never used): a script that would declare one more function fails to load.
constexpr int32_t MAX_FUNCTIONS = 0x40000;

constexpr Value NONE_VALUE{0, 0};

inline Value int_value(int32_t n) { return Value{n, 0}; }
inline Value ref_value_of(int32_t slot) { return Value{slot, 1}; }

// A word that falls into the reference range when flagged.
inline bool in_ref_range(int32_t v) { return v >= 1 && v <= MAX_REF_VALUE; }

inline bool is_int_value(Value v) { return v.is_ref == 0; }
inline bool is_float_value(Value v) { return v.is_ref != 0 && !in_ref_range(v.value); }

// Floats with an all-zero exponent would collide with slot numbers, so denormals keep only
// their sign.
inline Value float_value(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7F800000u) == 0) bits &= 0x80000000u;
    return Value{static_cast<int32_t>(bits), 1};
}

inline float value_to_float(Value v) {
    float f;
    uint32_t bits = static_cast<uint32_t>(v.value);
    std::memcpy(&f, &bits, 4);
    return f;
}
