// Streaming DEFLATE encoder: greedy matching through a 4096 x 8 hash table over a 32 KB
// window, every block coded with the predefined Huffman codes. The caller hands it input and
// output ranges step by step; bits that do not fit wait in a small overflow buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Step results of deflate_encode.
constexpr int DEFLATE_STEP_DONE = 0;        // the stream is complete
constexpr int DEFLATE_STEP_CALL_AGAIN = 1;  // output full, or a flush or the finish completed
constexpr int DEFLATE_STEP_NEED_INPUT = 2;
constexpr int DEFLATE_STEP_FAILED = -1;

// Modes of deflate_encode.
constexpr int DEFLATE_MODE_NORMAL = 0;
constexpr int DEFLATE_MODE_FINISH = 1;
constexpr int DEFLATE_MODE_FLUSH = 2;

constexpr int DEFLATE_HASH_BUCKETS = 4096;
constexpr int DEFLATE_HASH_SLOTS = 8;

struct DeflateEncoder {
    bool multi_block = false;  // blocks stay open for flushes; the final bit comes at finish
    bool finish = false;
    bool flush = false;
    int phase = 0;  // ENCODER_* in deflate_encoder.cpp
    uint64_t bits = 0;
    int bit_count = 0;
    uint8_t overflow[32];  // whole bytes that found no room in the output range
    int overflow_start = 0;
    int overflow_end = 0;
    uint64_t position = 0;  // bytes consumed so far; a byte's window index is its low 15 bits
    uint32_t fill = 0;      // bytes of history in the window, at most 32768
    uint8_t window[32768];
    uint16_t table[DEFLATE_HASH_BUCKETS][DEFLATE_HASH_SLOTS];
};

// Prepares a fresh stream (the encoder is large: allocate it, do not put it on a stack).
void deflate_encoder_init(DeflateEncoder* encoder, bool multi_block);

// Compresses from [*input, input_end) into [*output, output_end), advancing both pointers.
int deflate_encode(DeflateEncoder* encoder, const uint8_t** input, const uint8_t* input_end,
                   uint8_t** output, uint8_t* output_end, int mode);
