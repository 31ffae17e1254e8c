// Streaming DEFLATE decoder (stored, predefined-code and dynamic-code blocks, 32 KB window).
// It stops wherever input or output runs out and resumes on the next call; every state it
// needs between calls lives in the record.
#pragma once

#include <cstddef>
#include <cstdint>

// Step results of inflate_decode.
constexpr int INFLATE_STEP_DONE = 0;         // the final block has ended
constexpr int INFLATE_STEP_OUTPUT_FULL = 1;
constexpr int INFLATE_STEP_NEED_INPUT = 2;
constexpr int INFLATE_STEP_INVALID = -1;

// A canonical Huffman code: code counts per length and the symbols in code order, plus a
// direct lookup of the codes no longer than INFLATE_FAST_BITS.
constexpr int INFLATE_FAST_BITS = 9;
struct HuffmanTable {
    uint16_t count[16];
    uint16_t symbols[288];
    uint16_t fast[1 << INFLATE_FAST_BITS];  // symbol | length << 12, or 0 when longer
};

struct InflateDecoder {
    int phase = 0;  // DECODER_* in inflate_decoder.cpp
    bool final_block = false;
    uint64_t bits = 0;
    int bit_count = 0;
    HuffmanTable literals;
    HuffmanTable distances;
    // The dynamic block header while it is read.
    int literal_count = 0;
    int distance_count = 0;
    int length_code_count = 0;
    int lengths_read = 0;
    int pending_symbol = -1;  // a code-length or length symbol still waiting for extra bits
    uint8_t lengths[320];
    // Stored block bytes or match bytes still to copy.
    int remaining = 0;
    int distance = 0;
    uint32_t window_position = 0;
    uint32_t fill = 0;
    uint8_t window[32768];
};

void inflate_decoder_init(InflateDecoder* decoder);

// Decodes from [*input, input_end) into [*output, output_end), advancing both pointers.
int inflate_decode(InflateDecoder* decoder, const uint8_t** input, const uint8_t* input_end,
                   uint8_t** output, uint8_t* output_end);

// After the final block: whole bytes the decoder read ahead past the stream's end, handed
// back (up to `capacity`) so a wrapper can read its trailer from them. Returns the count.
int inflate_take_unused(InflateDecoder* decoder, uint8_t* bytes, int capacity);
