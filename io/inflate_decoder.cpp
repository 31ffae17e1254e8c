// The streaming DEFLATE decoder. Input is pulled into the bit buffer only as far as the
// current symbol needs (one look-up's worth at most), so after the final block at most a
// few whole bytes lie unused in the buffer; inflate_take_unused returns them.

#include "io/inflate_decoder.h"

#include <cstring>

#include "io/deflate_format.h"

namespace {

// Turns a DEFLATE bit stream into bytes as a state machine: inflate_decode keeps calling
// run_phase, which picks the step for the current phase, and a step that finishes sets the next
// phase and returns 0. A dynamic block passes through counts, code-length code and code lengths
// before its symbols; a match goes from symbol through length and distance to the copy and back.
// The steps share the bit buffer, the pending symbol and the window. A step that runs short leaves
// its phase in place, so the next call enters it again.
enum DecoderPhase {
    DECODER_BLOCK_HEADER,
    DECODER_STORED_HEADER,
    DECODER_STORED_COPY,
    DECODER_TABLE_COUNTS,
    DECODER_TABLE_LENGTH_CODES,
    DECODER_TABLE_LENGTHS,
    DECODER_SYMBOL,
    DECODER_LENGTH_EXTRA,
    DECODER_DISTANCE,
    DECODER_DISTANCE_EXTRA,
    DECODER_MATCH_COPY,
    DECODER_DONE,
    DECODER_FAILED,
};

// Order in which a dynamic header lists the lengths of the code-length code.
constexpr uint8_t LENGTH_CODE_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Both are negative so that they can't be mistaken for a symbol, which is 0 or more.
constexpr int NEED_INPUT = -1;
constexpr int BAD_CODE = -2;

// Adds whole bytes above the bits already held, so the next bit of the stream is the lowest one.
// On false the bytes read so far stay in the buffer, and the caller can ask for the same count
// again later. With 3 bits held and 9 wanted, one byte is added and 11 are held.
bool need_bits(InflateDecoder* d, int count, const uint8_t** in, const uint8_t* in_end) {
    while (d->bit_count < count) {
        if (*in == in_end) return false;
        // Widening first matters when 32 bits are wanted: a byte shifted by 24 as an int could
        // turn negative and set the upper half of the buffer.
        d->bits |= uint64_t(*(*in)++) << d->bit_count;
        d->bit_count += 8;
    }
    return true;
}

// Callers make sure of the bits beforehand, as bit_count isn't checked here. A count of 0 gives 0,
// which codes without extra bits rely on.
uint32_t take_bits(InflateDecoder* d, int count) {
    uint32_t value = uint32_t(d->bits & ((uint64_t(1) << count) - 1));
    d->bits >>= count;
    d->bit_count -= count;
    return value;
}

// Builds the canonical code for `n` lengths. Over-subscribed sets are refused; an
// incomplete set only when `allow_incomplete` and it has at most one code (a block that
// uses one distance, or none).
bool build_table(HuffmanTable* t, const uint8_t* lengths, int n, bool allow_incomplete) {
    std::memset(t->count, 0, sizeof t->count);
    for (int i = 0; i < n; i++) t->count[lengths[i]]++;
    // Length 0 marks a symbol without a code, so it must not take up code space.
    t->count[0] = 0;
    // `left` is the number of codes still free at the current length and doubles with each further
    // bit. Lengths 1, 2, 2 give 1 and then 0, a complete code; three codes of length 1 give -1 and
    // are refused.
    int left = 1;
    int codes = 0;
    for (int len = 1; len < 16; len++) {
        left = left * 2 - t->count[len];
        if (left < 0) return false;
        codes += t->count[len];
    }
    if (left > 0 && !(allow_incomplete && codes <= 1)) return false;
    // Start of each length's run in `symbols`. Lengths {2, 1, 2} give the order 1, 0, 2: shorter
    // codes first, then rising symbols.
    uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; len++) offset[len + 1] = offset[len] + t->count[len];
    for (int i = 0; i < n; i++) {
        if (lengths[i]) t->symbols[offset[lengths[i]]++] = uint16_t(i);
    }
    // Fill the direct look-up: walk the codes in canonical order and reverse each one.
    std::memset(t->fast, 0, sizeof t->fast);
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= INFLATE_FAST_BITS; len++) {
        for (int k = 0; k < t->count[len]; k++, index++, code++) {
            uint32_t reversed = 0;
            // Codes arrive top bit first, but the buffer is indexed from its lowest bit: code 110
            // is looked up as 011.
            for (int b = 0; b < len; b++) reversed |= ((code >> b) & 1) << (len - 1 - b);
            // The index bits above a short code can have any value, so its entry is repeated: a
            // 7-bit code fills 4 of the 512 slots.
            for (uint32_t fill = reversed; fill < (1u << INFLATE_FAST_BITS); fill += 1u << len) {
                // The length is at least 1, so even symbol 0 gets a nonzero entry and 0 can mean
                // "not here".
                t->fast[fill] = uint16_t(t->symbols[index] | (len << 12));
            }
        }
        code <<= 1;
    }
    return true;
}

// Decodes one symbol, pulling input only while the code is not yet complete.
int decode_symbol(InflateDecoder* d, const HuffmanTable* t, const uint8_t** in,
                  const uint8_t* in_end) {
    // Near the end of the input fewer than nine bits may be left. The missing ones read as zero,
    // so an entry counts only if its length fits in the bits really held.
    if (need_bits(d, INFLATE_FAST_BITS, in, in_end) || d->bit_count > 0) {
        uint16_t entry = t->fast[d->bits & ((1u << INFLATE_FAST_BITS) - 1)];
        int len = entry >> 12;
        if (entry && len <= d->bit_count) {
            take_bits(d, len);
            return entry & 0xFFF;
        }
    }
    // Longer codes are found one length at a time: `first` is the first code of that length and
    // `index` its place in `symbols`. Bits are only peeked at until a code matches, so after
    // NEED_INPUT the search can start over.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len < 16; len++) {
        if (!need_bits(d, len, in, in_end)) return NEED_INPUT;
        code |= int((d->bits >> (len - 1)) & 1);
        int count = t->count[len];
        // With one code of length 1 and two of length 2, the bits 1, 0 miss at length 1, then give
        // code 2 and first 2 at length 2, so the result is symbols[1].
        if (code - first < count) {
            take_bits(d, len);
            return t->symbols[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    // Only an incomplete code gets here, such as a lone one-bit distance code when the bit read is
    // 1.
    return BAD_CODE;
}

// The 152 codes of 8 bits, 112 of 9 and 24 of 7 use up the code space exactly, so build_table
// can't refuse them and its result is not checked.
void build_fixed_tables(InflateDecoder* d) {
    uint8_t lengths[288];
    for (int i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_table(&d->literals, lengths, 288, false);
    // All 32 five-bit codes exist (so the code is complete); 30 and 31 are refused on use.
    for (int i = 0; i < 32; i++) lengths[i] = 5;
    build_table(&d->distances, lengths, 32, false);
}

// Literals, stored bytes and match bytes all leave through here, which keeps the window in step
// with the output. The caller has checked that there is room.
void put_byte(InflateDecoder* d, uint8_t byte, uint8_t** out) {
    *(*out)++ = byte;
    d->window[d->window_position] = byte;
    d->window_position = (d->window_position + 1) & DEFLATE_WINDOW_MASK;
    if (d->fill < DEFLATE_WINDOW) d->fill++;
}

// The low bit is the final flag and the other two the block type, so the value 5 is a final
// dynamic block. Type 3 is refused.
int read_block_header(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    if (!need_bits(d, 3, in, in_end)) return INFLATE_STEP_NEED_INPUT;
    uint32_t header = take_bits(d, 3);
    d->final_block = header & 1;
    switch (header >> 1) {
        case 0:
            d->phase = DECODER_STORED_HEADER;
            return 0;
        case 1:
            build_fixed_tables(d);
            d->phase = DECODER_SYMBOL;
            return 0;
        case 2:
            d->phase = DECODER_TABLE_COUNTS;
            return 0;
        default:
            return INFLATE_STEP_INVALID;
    }
}

int read_stored_header(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    // A stored block starts on a byte boundary. If the step is entered again after a lack of
    // input, bit_count is a multiple of 8 and nothing more is dropped.
    take_bits(d, d->bit_count & 7);
    if (!need_bits(d, 32, in, in_end)) return INFLATE_STEP_NEED_INPUT;
    uint32_t length = take_bits(d, 16);
    uint32_t complement = take_bits(d, 16);
    // A length of 5 must come with the complement 0xFFFA.
    if ((length ^ 0xFFFF) != complement) return INFLATE_STEP_INVALID;
    d->remaining = int(length);
    d->phase = DECODER_STORED_COPY;
    return 0;
}

int copy_stored(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end, uint8_t** out,
                uint8_t* out_end) {
    // Whole bytes already in the bit buffer come first, then straight from the input.
    while (d->remaining > 0 && d->bit_count >= 8 && *out < out_end) {
        put_byte(d, uint8_t(take_bits(d, 8)), out);
        d->remaining--;
    }
    while (d->remaining > 0 && *in < in_end && *out < out_end) {
        put_byte(d, *(*in)++, out);
        d->remaining--;
    }
    // A block of length 0 ends here at once, even when no input or output room is left.
    if (d->remaining == 0) {
        d->phase = d->final_block ? DECODER_DONE : DECODER_BLOCK_HEADER;
        return 0;
    }
    return *out == out_end ? INFLATE_STEP_OUTPUT_FULL : INFLATE_STEP_NEED_INPUT;
}

// The three counts are read as one unit, so a pause can't leave only some of them set.
int read_table_counts(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    if (!need_bits(d, 14, in, in_end)) return INFLATE_STEP_NEED_INPUT;
    d->literal_count = int(take_bits(d, 5)) + 257;
    d->distance_count = int(take_bits(d, 5)) + 1;
    d->length_code_count = int(take_bits(d, 4)) + 4;
    // The five-bit fields can reach 288 and 32, beyond the symbols DEFLATE lets a block use.
    if (d->literal_count > 286 || d->distance_count > 30) return INFLATE_STEP_INVALID;
    std::memset(d->lengths, 0, sizeof d->lengths);
    d->lengths_read = 0;
    d->phase = DECODER_TABLE_LENGTH_CODES;
    return 0;
}

// The code-length code is kept in the distance table until the real one replaces it.
int read_length_codes(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    // lengths_read lives in the record, so after a pause the loop goes on with the next length.
    while (d->lengths_read < d->length_code_count) {
        if (!need_bits(d, 3, in, in_end)) return INFLATE_STEP_NEED_INPUT;
        d->lengths[LENGTH_CODE_ORDER[d->lengths_read++]] = uint8_t(take_bits(d, 3));
    }
    if (!build_table(&d->distances, d->lengths, 19, false)) return INFLATE_STEP_INVALID;
    std::memset(d->lengths, 0, sizeof d->lengths);
    d->lengths_read = 0;
    d->pending_symbol = -1;
    d->phase = DECODER_TABLE_LENGTHS;
    return 0;
}

// Literal and distance lengths form one sequence, and a repeat may run across the border between
// them. The total is at most 286 + 30 = 316, which fits the 320 slots.
int read_code_lengths(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    int total = d->literal_count + d->distance_count;
    while (d->lengths_read < total) {
        int symbol = d->pending_symbol;
        if (symbol < 0) {
            symbol = decode_symbol(d, &d->distances, in, in_end);
            if (symbol == NEED_INPUT) return INFLATE_STEP_NEED_INPUT;
            if (symbol == BAD_CODE) return INFLATE_STEP_INVALID;
            if (symbol < 16) {
                d->lengths[d->lengths_read++] = uint8_t(symbol);
                continue;
            }
            // The symbol has already left the bit buffer, so it is kept in the record in case its
            // extra bits have yet to arrive.
            d->pending_symbol = symbol;
        }
        static constexpr int EXTRA[3] = {2, 3, 7};
        static constexpr int BASE[3] = {3, 3, 11};
        // Symbol 18 with the extra bits 5 stands for 11 + 5 = 16 zeros; symbol 16 repeats the
        // previous length 3 to 6 times.
        if (!need_bits(d, EXTRA[symbol - 16], in, in_end)) return INFLATE_STEP_NEED_INPUT;
        int repeat = BASE[symbol - 16] + int(take_bits(d, EXTRA[symbol - 16]));
        d->pending_symbol = -1;
        uint8_t value = 0;
        if (symbol == 16) {
            if (d->lengths_read == 0) return INFLATE_STEP_INVALID;
            value = d->lengths[d->lengths_read - 1];
        }
        if (d->lengths_read + repeat > total) return INFLATE_STEP_INVALID;
        while (repeat-- > 0) d->lengths[d->lengths_read++] = value;
    }
    // A block must be able to end.
    if (d->lengths[DEFLATE_END_OF_BLOCK] == 0) return INFLATE_STEP_INVALID;
    if (!build_table(&d->literals, d->lengths, d->literal_count, true) ||
        !build_table(&d->distances, d->lengths + d->literal_count, d->distance_count, true)) {
        return INFLATE_STEP_INVALID;
    }
    d->phase = DECODER_SYMBOL;
    return 0;
}

int read_symbol(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end, uint8_t** out,
                uint8_t* out_end) {
    for (;;) {
        // Room is checked before decoding, because a literal taken from the bit buffer could not
        // be put back. A full output is therefore reported even if the next symbol would end the
        // block.
        if (*out == out_end) return INFLATE_STEP_OUTPUT_FULL;
        int symbol = decode_symbol(d, &d->literals, in, in_end);
        if (symbol == NEED_INPUT) return INFLATE_STEP_NEED_INPUT;
        if (symbol == BAD_CODE || symbol > 285) return INFLATE_STEP_INVALID;
        if (symbol < 256) {
            put_byte(d, uint8_t(symbol), out);
            continue;
        }
        if (symbol == DEFLATE_END_OF_BLOCK) {
            d->phase = d->final_block ? DECODER_DONE : DECODER_BLOCK_HEADER;
            return 0;
        }
        d->pending_symbol = symbol - 257;
        d->phase = DECODER_LENGTH_EXTRA;
        return 0;
    }
}

// Symbol 265 arrives as index 8, whose base 11 and single extra bit give a length of 11 or 12.
int read_length_extra(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    int code = d->pending_symbol;
    if (!need_bits(d, DEFLATE_LENGTH_EXTRA[code], in, in_end)) return INFLATE_STEP_NEED_INPUT;
    d->remaining = DEFLATE_LENGTH_BASE[code] + int(take_bits(d, DEFLATE_LENGTH_EXTRA[code]));
    d->phase = DECODER_DISTANCE;
    return 0;
}

// The distance code is a phase of its own, so waiting for its extra bits never decodes it twice.
// The match length waits in `remaining`.
int read_distance(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    int symbol = decode_symbol(d, &d->distances, in, in_end);
    if (symbol == NEED_INPUT) return INFLATE_STEP_NEED_INPUT;
    if (symbol == BAD_CODE || symbol > 29) return INFLATE_STEP_INVALID;
    d->pending_symbol = symbol;
    d->phase = DECODER_DISTANCE_EXTRA;
    return 0;
}

int read_distance_extra(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end) {
    int code = d->pending_symbol;
    if (!need_bits(d, DEFLATE_DISTANCE_EXTRA[code], in, in_end)) return INFLATE_STEP_NEED_INPUT;
    d->distance = DEFLATE_DISTANCE_BASE[code] + int(take_bits(d, DEFLATE_DISTANCE_EXTRA[code]));
    d->pending_symbol = -1;
    // A distance may reach only into output that exists.
    if (uint32_t(d->distance) > d->fill) return INFLATE_STEP_INVALID;
    d->phase = DECODER_MATCH_COPY;
    return 0;
}

// Copies byte by byte because source and target may overlap: distance 1 and length 5 repeat the
// last byte five times. The mask wraps the source, so position 2 and distance 5 read slot 32765.
int copy_match(InflateDecoder* d, uint8_t** out, uint8_t* out_end) {
    while (d->remaining > 0 && *out < out_end) {
        put_byte(d, d->window[(d->window_position - d->distance) & DEFLATE_WINDOW_MASK], out);
        d->remaining--;
    }
    if (d->remaining > 0) return INFLATE_STEP_OUTPUT_FULL;
    d->phase = DECODER_SYMBOL;
    return 0;
}

// DECODER_FAILED falls to the default case, so a broken stream keeps answering
// INFLATE_STEP_INVALID.
int run_phase(InflateDecoder* d, const uint8_t** in, const uint8_t* in_end, uint8_t** out,
              uint8_t* out_end) {
    switch (d->phase) {
        case DECODER_BLOCK_HEADER: return read_block_header(d, in, in_end);
        case DECODER_STORED_HEADER: return read_stored_header(d, in, in_end);
        case DECODER_STORED_COPY: return copy_stored(d, in, in_end, out, out_end);
        case DECODER_TABLE_COUNTS: return read_table_counts(d, in, in_end);
        case DECODER_TABLE_LENGTH_CODES: return read_length_codes(d, in, in_end);
        case DECODER_TABLE_LENGTHS: return read_code_lengths(d, in, in_end);
        case DECODER_SYMBOL: return read_symbol(d, in, in_end, out, out_end);
        case DECODER_LENGTH_EXTRA: return read_length_extra(d, in, in_end);
        case DECODER_DISTANCE: return read_distance(d, in, in_end);
        case DECODER_DISTANCE_EXTRA: return read_distance_extra(d, in, in_end);
        case DECODER_MATCH_COPY: return copy_match(d, out, out_end);
        case DECODER_DONE: return INFLATE_STEP_DONE;
        default: return INFLATE_STEP_INVALID;
    }
}

}  // namespace

// The tables, lengths and window are left as they are: each is filled before it is read, and
// `fill` = 0 keeps matches from reaching into old window bytes.
void inflate_decoder_init(InflateDecoder* decoder) {
    decoder->phase = DECODER_BLOCK_HEADER;
    decoder->final_block = false;
    decoder->bits = 0;
    decoder->bit_count = 0;
    decoder->pending_symbol = -1;
    decoder->remaining = 0;
    decoder->distance = 0;
    decoder->window_position = 0;
    decoder->fill = 0;
}

int inflate_decode(InflateDecoder* d, const uint8_t** input, const uint8_t* input_end,
                   uint8_t** output, uint8_t* output_end) {
    for (;;) {
        int status = run_phase(d, input, input_end, output, output_end);
        if (status < 0) d->phase = DECODER_FAILED;
        // A step's 0 means "go on" and equals INFLATE_STEP_DONE, so the phase has to tell the two
        // apart.
        if (status != 0 || d->phase == DECODER_DONE) return status;
    }
}

int inflate_take_unused(InflateDecoder* d, uint8_t* bytes, int capacity) {
    if (d->phase != DECODER_DONE) return 0;
    // Drops the padding bits of the stream's last byte. On a further call bit_count is a multiple
    // of 8, so bytes beyond `capacity` can still be fetched.
    take_bits(d, d->bit_count & 7);
    int count = 0;
    while (d->bit_count >= 8 && count < capacity) bytes[count++] = uint8_t(take_bits(d, 8));
    return count;
}
