// Command-line front to the DEFLATE, zlib and gzip codecs, so that an independent
// implementation can check them from outside. stdin to stdout:
//   deflate_tool raw|zlib|gzip compress|decompress       one-shot codecs
//   deflate_tool raw|gzip stream-compress CHUNK [FLUSH]  streaming encoder fed CHUNK bytes of
//                                                        input and output room per call, with
//                                                        a flush every FLUSH input bytes
//   deflate_tool raw|gzip stream-decompress CHUNK        streaming decoder, likewise
// Failure exits with status 3.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "io/deflate.h"
#include "io/gzip_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool one_shot(const std::string& format, bool compress, const Bytes& in, Bytes* out) {
    if (format == "raw") {
        return compress ? deflate_compress(in.data(), in.size(), out)
                        : deflate_decompress(in.data(), in.size(), out);
    }
    if (format == "zlib") {
        return compress ? zlib_compress(in.data(), in.size(), out)
                        : zlib_decompress(in.data(), in.size(), out);
    }
    return compress ? gzip_compress(in.data(), in.size(), out)
                    : gzip_decompress(in.data(), in.size(), out);
}

// One step of whichever stream the format selects.
struct Stream {
    bool gzip;
    bool compress;
    std::unique_ptr<DeflateEncoder> encoder = std::make_unique<DeflateEncoder>();
    std::unique_ptr<InflateDecoder> decoder = std::make_unique<InflateDecoder>();
    std::unique_ptr<GzipWriter> writer = std::make_unique<GzipWriter>();
    std::unique_ptr<GzipReader> reader = std::make_unique<GzipReader>();

    int step(const uint8_t** in, const uint8_t* in_end, uint8_t** out, uint8_t* out_end,
             int mode) {
        if (compress) {
            return gzip ? gzip_write(writer.get(), in, in_end, out, out_end, mode)
                        : deflate_encode(encoder.get(), in, in_end, out, out_end, mode);
        }
        return gzip ? gzip_read(reader.get(), in, in_end, out, out_end)
                    : inflate_decode(decoder.get(), in, in_end, out, out_end);
    }
};

// Offers the input `chunk` more bytes at a time (when the stream has used what it was
// offered or asks for more) and gives `chunk` bytes of output room per call. A compressor
// is asked to flush whenever the offered input reaches a multiple of `flush_every`.
bool streamed(Stream* s, const Bytes& in, size_t chunk, size_t flush_every, Bytes* out) {
    size_t offset = 0;
    size_t limit = 0;
    size_t next_flush = flush_every ? flush_every : SIZE_MAX;
    bool wants_input = true;
    std::vector<uint8_t> room(chunk);
    for (;;) {
        if (wants_input || offset == limit) {
            limit = std::min({limit + chunk, in.size(), next_flush});
        }
        int mode = DEFLATE_MODE_NORMAL;
        if (s->compress && limit == in.size()) {
            mode = DEFLATE_MODE_FINISH;
        } else if (s->compress && limit == next_flush) {
            mode = DEFLATE_MODE_FLUSH;
        }
        const uint8_t* cursor = in.data() + offset;
        uint8_t* out_cursor = room.data();
        int status = s->step(&cursor, in.data() + limit, &out_cursor, room.data() + room.size(),
                             mode);
        out->insert(out->end(), room.data(), out_cursor);
        offset = size_t(cursor - in.data());
        if (status < 0) return false;
        if (status == 0) return true;
        if (mode == DEFLATE_MODE_FLUSH && offset == next_flush) next_flush += flush_every;
        wants_input = status == 2;
        if (wants_input && !s->compress && limit == in.size()) return false;  // truncated
    }
}

}  // namespace

int main(int argc, char** argv) {
    Bytes input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (argc < 3) {
        std::fputs("usage: deflate_tool raw|zlib|gzip ACTION [CHUNK [FLUSH]]\n", stderr);
        return 2;
    }
    std::string format = argv[1];
    std::string action = argv[2];
    Bytes output;
    bool ok;
    if (action == "compress" || action == "decompress") {
        ok = one_shot(format, action == "compress", input, &output);
    } else {
        Stream stream;
        stream.gzip = format == "gzip";
        stream.compress = action == "stream-compress";
        size_t chunk = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4096;
        size_t flush_every = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
        deflate_encoder_init(stream.encoder.get(), flush_every > 0);
        inflate_decoder_init(stream.decoder.get());
        gzip_writer_init(stream.writer.get(), flush_every > 0);
        gzip_reader_init(stream.reader.get());
        ok = streamed(&stream, input, chunk ? chunk : 1, flush_every, &output);
    }
    if (!ok) return 3;
    std::fwrite(output.data(), 1, output.size(), stdout);
    return 0;
}
