// Streaming gzip writer and reader: a gzip member around the streaming DEFLATE encoder and
// decoder, with the same step results, checked CRC-32 and length.
#pragma once

#include <cstdint>

#include "io/deflate_encoder.h"
#include "io/inflate_decoder.h"

struct GzipWriter {
    int phase = 0;  // WRITER_* in gzip_stream.cpp
    int written = 0;  // bytes of the header or trailer already out
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t length = 0;
    DeflateEncoder encoder;
};

struct GzipReader {
    int phase = 0;  // READER_* in gzip_stream.cpp
    uint8_t flags = 0;
    uint8_t buffer[10];  // the fixed header, a field length or the trailer being collected
    int buffered = 0;
    uint32_t extra_left = 0;
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t length = 0;
    InflateDecoder decoder;
};

void gzip_writer_init(GzipWriter* writer, bool multi_block);
// As deflate_encode; after the stream ends the trailer is written, then 1, then 0.
int gzip_write(GzipWriter* writer, const uint8_t** input, const uint8_t* input_end,
               uint8_t** output, uint8_t* output_end, int mode);

void gzip_reader_init(GzipReader* reader);
// As inflate_decode; once the trailer has been verified the call returns 1, later calls 0.
int gzip_read(GzipReader* reader, const uint8_t** input, const uint8_t* input_end,
              uint8_t** output, uint8_t* output_end);
