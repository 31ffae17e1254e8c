// The streaming DEFLATE encoder. Matching looks at the 8 positions remembered in one hash
// bucket and keeps the longest (then nearest) match; positions inside a match are never
// entered, trading ratio for speed. Without a finish or flush request it compresses only
// while a whole maximal match (258 bytes) of look-ahead is available.

#include "io/deflate_encoder.h"

#include <cstring>

#include "io/deflate_format.h"
#include "runtime/oriel.h"

namespace {

enum EncoderPhase {
    ENCODER_HEADER = 0,
    ENCODER_COMPRESSING = 1,
    ENCODER_FLUSH = 2,
    ENCODER_FINISH = 3,
    ENCODER_FINISHED = 4,
};

// Bits go out least significant first; whole bytes leave the bit buffer at once.
void put_bits(DeflateEncoder* e, uint32_t value, int count, uint8_t** out, uint8_t* out_end) {
    e->bits |= uint64_t(value) << e->bit_count;
    e->bit_count += count;
    while (e->bit_count >= 8) {
        uint8_t byte = uint8_t(e->bits);
        if (e->overflow_start == e->overflow_end && *out < out_end) {
            *(*out)++ = byte;
        } else {
            e->overflow[e->overflow_end++] = byte;
        }
        e->bits >>= 8;
        e->bit_count -= 8;
    }
}

void pad_to_byte(DeflateEncoder* e, uint8_t** out, uint8_t* out_end) {
    if (e->bit_count & 7) put_bits(e, 0, 8 - (e->bit_count & 7), out, out_end);
}

// Huffman codes are defined most significant bit first; the stream wants them reversed.
uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t result = 0;
    for (int i = 0; i < length; i++) {
        result = (result << 1) | (code & 1);
        code >>= 1;
    }
    return result;
}

// A literal/length symbol in the predefined code.
void put_fixed_symbol(DeflateEncoder* e, int symbol, uint8_t** out, uint8_t* out_end) {
    uint32_t code;
    int length;
    if (symbol < 144) {
        code = 0x30 + symbol;
        length = 8;
    } else if (symbol < 256) {
        code = 0x190 + (symbol - 144);
        length = 9;
    } else if (symbol < 280) {
        code = symbol - 256;
        length = 7;
    } else {
        code = 0xC0 + (symbol - 280);
        length = 8;
    }
    put_bits(e, reverse_bits(code, length), length, out, out_end);
}

void put_match(DeflateEncoder* e, int length, int distance, uint8_t** out, uint8_t* out_end) {
    int lcode = 28;
    while (DEFLATE_LENGTH_BASE[lcode] > length) lcode--;
    put_fixed_symbol(e, 257 + lcode, out, out_end);
    put_bits(e, length - DEFLATE_LENGTH_BASE[lcode], DEFLATE_LENGTH_EXTRA[lcode], out, out_end);
    int dcode = 29;
    while (DEFLATE_DISTANCE_BASE[dcode] > distance) dcode--;
    put_bits(e, reverse_bits(dcode, 5), 5, out, out_end);
    put_bits(e, distance - DEFLATE_DISTANCE_BASE[dcode], DEFLATE_DISTANCE_EXTRA[dcode], out,
             out_end);
}

// Block header for the predefined codes: the final bit, then type 01.
void put_fixed_header(DeflateEncoder* e, bool final, uint8_t** out, uint8_t* out_end) {
    put_bits(e, (final ? 1 : 0) | (1 << 1), 3, out, out_end);
}

// The byte at absolute stream position q: history from the window, the rest from the input
// (a match may run on into the bytes it is copying).
inline uint8_t byte_at(const DeflateEncoder* e, uint64_t q, const uint8_t* in) {
    return q < e->position ? e->window[q & DEFLATE_WINDOW_MASK] : in[q - e->position];
}

void consume(DeflateEncoder* e, const uint8_t* in, int count) {
    for (int i = 0; i < count; i++) e->window[(e->position + i) & DEFLATE_WINDOW_MASK] = in[i];
    e->position += count;
    e->fill = e->fill + count > DEFLATE_WINDOW ? DEFLATE_WINDOW : e->fill + count;
}

struct Match {
    int length = 0;
    int distance = 0;
};

// Looks up the bucket of the bytes at the cursor, picks the best usable candidate and
// records the cursor in the bucket.
Match find_match(DeflateEncoder* e, const uint8_t* in, int available) {
    uint32_t key = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    uint16_t* bucket = e->table[mix_hash(key) & (DEFLATE_HASH_BUCKETS - 1)];
    uint32_t low = uint32_t(e->position & DEFLATE_WINDOW_MASK);
    int limit = available < DEFLATE_MAX_MATCH ? available : DEFLATE_MAX_MATCH;
    Match best;
    int free_slot = -1;
    int farthest_slot = 0;
    int farthest = 0;
    for (int s = 0; s < DEFLATE_HASH_SLOTS; s++) {
        // The slot names the position with those low bits in this stretch of 32 KB, or in
        // the previous one when that would not lie behind the cursor.
        uint32_t slot = bucket[s];
        int distance = slot < low ? int(low - slot) : int(low + DEFLATE_WINDOW - slot);
        uint64_t candidate = e->position - distance;
        bool usable = distance > 2 && uint32_t(distance) <= e->fill &&
                      byte_at(e, candidate, in) == in[0] &&
                      byte_at(e, candidate + 1, in) == in[1] &&
                      byte_at(e, candidate + 2, in) == in[2];
        if (!usable) {
            if (free_slot < 0) free_slot = s;
            continue;
        }
        int length = 3;
        while (length < limit && byte_at(e, candidate + length, in) == in[length]) length++;
        if (length > best.length || (length == best.length && distance < best.distance)) {
            best.length = length;
            best.distance = distance;
        }
        if (distance > farthest) {
            farthest = distance;
            farthest_slot = s;
        }
    }
    bucket[free_slot >= 0 ? free_slot : farthest_slot] = uint16_t(low);
    return best;
}

// Codes input until it runs out (or, without a request, until less than the look-ahead is
// left) or the output fills. Returns a step result, or 3 when the input is exhausted.
constexpr int INPUT_EXHAUSTED = 3;

int compress_input(DeflateEncoder* e, const uint8_t** input, const uint8_t* input_end,
                   uint8_t** out, uint8_t* out_end) {
    for (;;) {
        const uint8_t* in = *input;
        int available = input_end - in > DEFLATE_MAX_MATCH ? DEFLATE_MAX_MATCH + 1
                                                            : int(input_end - in);
        if (!e->finish && !e->flush && available < DEFLATE_MAX_MATCH) {
            return DEFLATE_STEP_NEED_INPUT;
        }
        if (available == 0) return INPUT_EXHAUSTED;
        Match match;
        if (available >= DEFLATE_MIN_MATCH) match = find_match(e, in, available);
        int used = 1;
        if (match.length >= DEFLATE_MIN_MATCH) {
            put_match(e, match.length, match.distance, out, out_end);
            used = match.length;
        } else {
            put_fixed_symbol(e, in[0], out, out_end);
        }
        consume(e, in, used);
        *input = in + used;
        if (e->overflow_start != e->overflow_end) return DEFLATE_STEP_CALL_AGAIN;
    }
}

void drain_overflow(DeflateEncoder* e, uint8_t** out, uint8_t* out_end) {
    while (e->overflow_start < e->overflow_end && *out < out_end) {
        *(*out)++ = e->overflow[e->overflow_start++];
    }
    if (e->overflow_start == e->overflow_end) e->overflow_start = e->overflow_end = 0;
}

}  // namespace

void deflate_encoder_init(DeflateEncoder* encoder, bool multi_block) {
    encoder->multi_block = multi_block;
    encoder->finish = false;
    encoder->flush = false;
    encoder->phase = ENCODER_HEADER;
    encoder->bits = 0;
    encoder->bit_count = 0;
    encoder->overflow_start = encoder->overflow_end = 0;
    encoder->position = 0;
    encoder->fill = 0;
    std::memset(encoder->table, 0, sizeof encoder->table);
}

int deflate_encode(DeflateEncoder* e, const uint8_t** input, const uint8_t* input_end,
                   uint8_t** out, uint8_t* out_end, int mode) {
    if (mode == DEFLATE_MODE_FINISH) e->finish = true;
    if (mode == DEFLATE_MODE_FLUSH && e->phase != ENCODER_FINISHED) e->flush = true;
    drain_overflow(e, out, out_end);
    if (e->overflow_start != e->overflow_end) return DEFLATE_STEP_CALL_AGAIN;
    for (;;) {
        switch (e->phase) {
            case ENCODER_HEADER:
                put_fixed_header(e, !e->multi_block, out, out_end);
                e->phase = ENCODER_COMPRESSING;
                break;
            case ENCODER_COMPRESSING: {
                int status = compress_input(e, input, input_end, out, out_end);
                if (status != INPUT_EXHAUSTED) return status;
                if (e->finish) {
                    e->phase = ENCODER_FINISH;
                } else {
                    // Only a multi-block stream can close a block and open another.
                    if (!e->multi_block) return DEFLATE_STEP_FAILED;
                    e->phase = ENCODER_FLUSH;
                }
                break;
            }
            case ENCODER_FLUSH:
                // End the block, then an empty stored block puts the output on a byte
                // boundary with the marker 00 00 FF FF; a new block stays open.
                put_fixed_symbol(e, DEFLATE_END_OF_BLOCK, out, out_end);
                put_bits(e, 0, 3, out, out_end);
                pad_to_byte(e, out, out_end);
                put_bits(e, 0xFFFF0000u, 32, out, out_end);
                put_fixed_header(e, false, out, out_end);
                e->flush = false;
                e->phase = ENCODER_COMPRESSING;
                return DEFLATE_STEP_CALL_AGAIN;
            case ENCODER_FINISH:
                put_fixed_symbol(e, DEFLATE_END_OF_BLOCK, out, out_end);
                if (e->multi_block) {
                    put_fixed_header(e, true, out, out_end);
                    put_fixed_symbol(e, DEFLATE_END_OF_BLOCK, out, out_end);
                }
                pad_to_byte(e, out, out_end);
                e->phase = ENCODER_FINISHED;
                return DEFLATE_STEP_CALL_AGAIN;
            default:
                return DEFLATE_STEP_DONE;
        }
    }
}
