// Byte arithmetic on premultiplied 0xAARRGGBB pixels. p(x, y) approximates x × y / 255 and
// maps 255 × 255 to 255, so blending an opaque source is exact.
#pragma once

#include <cstdint>

inline uint32_t mul_bytes(uint32_t x, uint32_t y) { return (x * y * 257 + 255) >> 16; }

inline uint32_t byte_at(uint32_t pixel, int index) { return (pixel >> (index * 8)) & 0xFF; }

inline uint32_t alpha_of(uint32_t pixel) { return pixel >> 24; }

inline uint32_t min255(uint32_t v) { return v > 255 ? 255 : v; }

// Source over destination without coverage: s + p(d, 255 − sa) per byte, capped at 255.
inline uint32_t blend_over(uint32_t s, uint32_t d) {
    uint32_t inverse = 255 - alpha_of(s);
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        result |= min255(byte_at(s, i) + mul_bytes(byte_at(d, i), inverse)) << (i * 8);
    }
    return result;
}

// Coverage per byte of a pixel (blue, green, red, alpha); without subpixel rendering all four
// are equal, with it alpha takes the largest of the three colour coverages.
struct Cover {
    uint32_t c[4];
};

inline Cover uniform_cover(uint32_t c) { return Cover{{c, c, c, c}}; }

// Source scaled by coverage over destination: p(s, c) + p(d, 255 − p(sa, c)) per byte.
inline uint32_t blend_covered(uint32_t s, uint32_t d, const Cover& cover) {
    uint32_t sa = alpha_of(s);
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = cover.c[i];
        uint32_t v = mul_bytes(byte_at(s, i), c) + mul_bytes(byte_at(d, i), 255 - mul_bytes(sa, c));
        result |= min255(v) << (i * 8);
    }
    return result;
}

// Replace with coverage: d + (s − d) × c / 255 per byte.
inline uint32_t replace_covered(uint32_t s, uint32_t d, const Cover& cover) {
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        int32_t sb = int32_t(byte_at(s, i)), db = int32_t(byte_at(d, i));
        result |= uint32_t(db + (sb - db) * int32_t(cover.c[i]) / 255) << (i * 8);
    }
    return result;
}

// Blending in linear light through a 512-entry gamma table (to linear, then back): the source
// colour is unpremultiplied first, alpha is blended without the table, and the colour bytes
// are capped at the resulting alpha so the pixel stays premultiplied.
inline uint32_t blend_gamma(uint32_t s, uint32_t d, const Cover& cover, const uint8_t* table) {
    uint32_t sa = alpha_of(s);
    uint32_t ea = mul_bytes(sa, cover.c[3]);
    uint32_t alpha = min255(ea + mul_bytes(alpha_of(d), 255 - ea));
    uint32_t result = alpha << 24;
    for (int i = 0; i < 3; ++i) {
        uint32_t straight = sa ? min255(byte_at(s, i) * 255 / sa) : 0;
        uint32_t a = mul_bytes(sa, cover.c[i]);
        uint32_t linear = mul_bytes(table[straight], a) + mul_bytes(table[byte_at(d, i)], 255 - a);
        uint32_t v = table[256 + min255(linear)];
        result |= (v > alpha ? alpha : v) << (i * 8);
    }
    return result;
}
