// Constants of the DEFLATE format shared by the encoder and the decoder: the base values and
// extra-bit counts of the length and distance codes, and the window size.
#pragma once

#include <cstdint>

constexpr int DEFLATE_WINDOW = 32768;
constexpr int DEFLATE_WINDOW_MASK = DEFLATE_WINDOW - 1;
constexpr int DEFLATE_MIN_MATCH = 3;
constexpr int DEFLATE_MAX_MATCH = 258;
constexpr int DEFLATE_END_OF_BLOCK = 256;

// Length codes 257..285 (index code - 257).
constexpr uint16_t DEFLATE_LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                              15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t DEFLATE_LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance codes 0..29.
constexpr uint16_t DEFLATE_DISTANCE_BASE[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DEFLATE_DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
