// The gzip stream wrappers. The reader collects header fields byte by byte, as input
// arrives; its trailer may start inside bytes the decoder had already read ahead.

#include "io/gzip_stream.h"

#include "io/checksums.h"
#include "io/gzip_format.h"

namespace {

// Wraps a DEFLATE stream in a gzip header and trailer when writing and strips them when reading,
// in steps that can stop wherever input or output runs out. The phase and the counters in the
// writer or reader record say where the next call resumes, so one record must be initialised once
// and then passed to each call for that stream. Both directions run a CRC-32 and a length over the
// uncompressed bytes: the writer emits them as the trailer, the reader compares them with the
// trailer it collects.
enum WriterPhase { WRITER_HEADER, WRITER_BODY, WRITER_TRAILER, WRITER_DONE };

// The order matters: gzip_read treats every phase below READER_BODY as a header step, so a new
// header phase must go before it.
enum ReaderPhase {
    READER_HEADER,
    READER_EXTRA_LENGTH,
    READER_EXTRA,
    READER_NAME,
    READER_COMMENT,
    READER_HEADER_CRC,
    READER_BODY,
    READER_TRAILER,
    READER_DONE,
    READER_FAILED,
};

// Copies the rest of a fixed byte sequence; true once all of it is out.
bool write_fixed(const uint8_t* bytes, int size, int* written, uint8_t** out, uint8_t* out_end) {
    while (*written < size && *out < out_end) *(*out)++ = bytes[(*written)++];
    return *written == size;
}

// Collects bytes into the reader's buffer until it holds `size`.
bool collect(GzipReader* r, int size, const uint8_t** in, const uint8_t* in_end) {
    while (r->buffered < size && *in < in_end) r->buffer[r->buffered++] = *(*in)++;
    return r->buffered == size;
}

// Skips a zero-terminated field; true once its terminator has passed.
bool skip_zero_terminated(const uint8_t** in, const uint8_t* in_end) {
    while (*in < in_end) {
        if (*(*in)++ == 0) return true;
    }
    // Nothing needs saving when input ends inside the field, because the unchanged phase makes the
    // next call go on skipping.
    return false;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The header steps: each either completes and moves on, or waits for more input.
bool read_header_step(GzipReader* r, const uint8_t** in, const uint8_t* in_end, bool* failed) {
    switch (r->phase) {
        case READER_HEADER:
            if (!collect(r, GZIP_FIXED_HEADER_SIZE, in, in_end)) return false;
            if (!gzip_magic_ok(r->buffer)) {
                *failed = true;
                return false;
            }
            r->flags = r->buffer[3];
            // Each collect appends at buffered, so the count must return to zero before the next
            // field is gathered.
            r->buffered = 0;
            r->phase = READER_EXTRA_LENGTH;
            return true;
        case READER_EXTRA_LENGTH:
            // Without the flag extra_left keeps its initial zero, and the next phase passes
            // without consuming input.
            if (r->flags & GZIP_FLAG_EXTRA) {
                if (!collect(r, 2, in, in_end)) return false;
                r->extra_left = r->buffer[0] | uint32_t(r->buffer[1]) << 8;
                r->buffered = 0;
            }
            r->phase = READER_EXTRA;
            return true;
        case READER_EXTRA: {
            // With 10 bytes left to skip and 4 available, this call takes 4, leaves 6 and waits.
            uint32_t skip = uint32_t(in_end - *in) < r->extra_left ? uint32_t(in_end - *in)
                                                                    : r->extra_left;
            *in += skip;
            r->extra_left -= skip;
            if (r->extra_left > 0) return false;
            r->phase = READER_NAME;
            return true;
        }
        case READER_NAME:
            if ((r->flags & GZIP_FLAG_NAME) && !skip_zero_terminated(in, in_end)) return false;
            r->phase = READER_COMMENT;
            return true;
        case READER_COMMENT:
            if ((r->flags & GZIP_FLAG_COMMENT) && !skip_zero_terminated(in, in_end)) return false;
            r->phase = READER_HEADER_CRC;
            return true;
        default:  // READER_HEADER_CRC
            if (r->flags & GZIP_FLAG_HEADER_CRC) {
                if (!collect(r, 2, in, in_end)) return false;
                r->buffered = 0;
            }
            r->phase = READER_BODY;
            return true;
    }
}

int read_body(GzipReader* r, const uint8_t** in, const uint8_t* in_end, uint8_t** out,
              uint8_t* out_end) {
    uint8_t* start = *out;
    int status = inflate_decode(&r->decoder, in, in_end, out, out_end);
    // The checksum covers what this call produced and is updated before the status is examined,
    // since a call that stops early may also have delivered output.
    r->crc = crc32_update(r->crc, start, size_t(*out - start));
    r->length += uint32_t(*out - start);
    if (status != INFLATE_STEP_DONE) return status;
    // Trailer bytes the decoder already took come back first; if it returns 3, collect reads the
    // other 5 from the input.
    r->buffered = inflate_take_unused(&r->decoder, r->buffer, GZIP_TRAILER_SIZE);
    r->phase = READER_TRAILER;
    return 0;
}

int read_trailer(GzipReader* r, const uint8_t** in, const uint8_t* in_end) {
    if (!collect(r, GZIP_TRAILER_SIZE, in, in_end)) return INFLATE_STEP_NEED_INPUT;
    // The running CRC is kept uninverted and inverted only here; the length wraps at 32 bits, as
    // the trailer's does.
    if (le32(r->buffer) != ~r->crc || le32(r->buffer + 4) != r->length) {
        return INFLATE_STEP_INVALID;
    }
    r->phase = READER_DONE;
    return INFLATE_STEP_OUTPUT_FULL;  // "call again": the member is complete
}

}  // namespace

void gzip_writer_init(GzipWriter* writer, bool multi_block) {
    writer->phase = WRITER_HEADER;
    writer->written = 0;
    // CRC-32 starts from all ones and is inverted at the end, so empty data gives a CRC of 0.
    writer->crc = 0xFFFFFFFFu;
    writer->length = 0;
    deflate_encoder_init(&writer->encoder, multi_block);
}

int gzip_write(GzipWriter* w, const uint8_t** input, const uint8_t* input_end, uint8_t** output,
               uint8_t* output_end, int mode) {
    if (w->phase == WRITER_HEADER) {
        if (!write_fixed(GZIP_HEADER, sizeof GZIP_HEADER, &w->written, output, output_end)) {
            return DEFLATE_STEP_CALL_AGAIN;
        }
        w->phase = WRITER_BODY;
    }
    if (w->phase == WRITER_BODY) {
        const uint8_t* start = *input;
        int status = deflate_encode(&w->encoder, input, input_end, output, output_end, mode);
        w->crc = crc32_update(w->crc, start, size_t(*input - start));
        w->length += uint32_t(*input - start);
        if (status != DEFLATE_STEP_DONE) return status;
        w->phase = WRITER_TRAILER;
        // The counter is shared with the header and still holds 10 here; unreset, it could never
        // equal the trailer size of 8, and the stream would never finish.
        w->written = 0;
    }
    if (w->phase == WRITER_TRAILER) {
        uint32_t crc = ~w->crc;
        uint8_t trailer[GZIP_TRAILER_SIZE];
        // Low byte first: a CRC of 0x12345678 goes out as 78 56 34 12. The trailer is rebuilt
        // identically on each call, so a partial write can resume.
        for (int i = 0; i < 4; i++) {
            trailer[i] = uint8_t(crc >> (8 * i));
            trailer[4 + i] = uint8_t(w->length >> (8 * i));
        }
        if (!write_fixed(trailer, sizeof trailer, &w->written, output, output_end)) {
            return DEFLATE_STEP_CALL_AGAIN;
        }
        w->phase = WRITER_DONE;
        // Completion is reported as one more "call again"; the following call returns DONE.
        return DEFLATE_STEP_CALL_AGAIN;
    }
    return DEFLATE_STEP_DONE;
}

void gzip_reader_init(GzipReader* reader) {
    reader->phase = READER_HEADER;
    reader->flags = 0;
    reader->buffered = 0;
    reader->extra_left = 0;
    reader->crc = 0xFFFFFFFFu;
    reader->length = 0;
    inflate_decoder_init(&reader->decoder);
}

int gzip_read(GzipReader* r, const uint8_t** input, const uint8_t* input_end, uint8_t** output,
              uint8_t* output_end) {
    bool failed = false;
    // One call may pass through several header phases. A bad magic sets READER_FAILED, which lies
    // above READER_BODY, so the loop ends and the last line reports invalid data.
    while (r->phase < READER_BODY) {
        if (!read_header_step(r, input, input_end, &failed)) {
            if (!failed) return INFLATE_STEP_NEED_INPUT;
            r->phase = READER_FAILED;
        }
    }
    if (r->phase == READER_BODY) {
        int status = read_body(r, input, input_end, output, output_end);
        // A negative status is made permanent, so later calls fail without touching the decoder
        // again.
        if (status < 0) r->phase = READER_FAILED;
        // Zero means the body has ended, and the trailer is tried in the same call.
        if (status != 0) return status;
    }
    if (r->phase == READER_TRAILER) {
        int status = read_trailer(r, input, input_end);
        if (status < 0) r->phase = READER_FAILED;
        return status;
    }
    return r->phase == READER_DONE ? INFLATE_STEP_DONE : INFLATE_STEP_INVALID;
}
