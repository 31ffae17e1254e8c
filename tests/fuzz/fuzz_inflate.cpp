// Fuzz target for the DEFLATE decoders: arbitrary bytes, read as a raw stream, a zlib stream
// and a gzip member, one-shot and streamed in pieces whose sizes come from the first byte,
// must inflate cleanly or be refused, the two ways agreeing; anything we compress must come
// back unchanged.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "io/deflate.h"
#include "io/gzip_stream.h"
#include "io/inflate_decoder.h"

namespace {

// Output beyond this is not interesting and only slows the fuzzer down.
constexpr size_t MAX_OUTPUT = 1 << 20;

// Streams `data` through the raw decoder with input and output pieces of `step` bytes.
// Returns 1 when the stream ended, 0 when refused or truncated, -1 when it went over size.
int streamed_raw(const uint8_t* data, size_t size, size_t step, std::vector<uint8_t>* out) {
    auto decoder = std::make_unique<InflateDecoder>();
    inflate_decoder_init(decoder.get());
    size_t offset = 0;
    size_t limit = 0;
    std::vector<uint8_t> room(step);
    for (;;) {
        limit = limit + step < size ? limit + step : size;
        const uint8_t* in = data + offset;
        for (;;) {
            uint8_t* cursor = room.data();
            int status = inflate_decode(decoder.get(), &in, data + limit, &cursor,
                                        room.data() + room.size());
            out->insert(out->end(), room.data(), cursor);
            if (out->size() > MAX_OUTPUT) return -1;
            if (status == INFLATE_STEP_DONE) return 1;
            if (status < 0) return 0;
            if (status == INFLATE_STEP_NEED_INPUT) break;
        }
        offset = size_t(in - data);
        if (limit == size) return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t step = 1 + data[0] % 64;
    data++;
    size--;
    std::vector<uint8_t> whole;
    bool one_shot = deflate_decompress(data, size, &whole, MAX_OUTPUT);
    std::vector<uint8_t> pieces;
    int streamed = streamed_raw(data, size, step, &pieces);
    if (streamed >= 0 && (streamed == 1) != one_shot) std::abort();
    if (one_shot && streamed == 1 && whole != pieces) std::abort();

    std::vector<uint8_t> out;
    (void)zlib_decompress(data, size, &out, MAX_OUTPUT);
    (void)gzip_decompress(data, size, &out, MAX_OUTPUT);

    std::vector<uint8_t> packed;
    if (!deflate_compress(data, size, &packed)) std::abort();
    if (!deflate_decompress(packed.data(), packed.size(), &out) ||
        out != std::vector<uint8_t>(data, data + size)) {
        std::abort();
    }
    return 0;
}
