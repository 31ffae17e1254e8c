// Natives over the codecs in this folder. The one-shot natives report every failure, bad
// input included, as "out of memory"; stream handles charge their state to the Heap's
// accounted size while they live and cannot be copied to another Heap.

#include "io/compression_natives.h"

#include <memory>
#include <new>
#include <vector>

#include "io/checksums.h"
#include "io/deflate.h"
#include "io/deflate_encoder.h"
#include "io/gzip_stream.h"
#include "io/inflate_decoder.h"
#include "io/locked_range.h"
#include "runtime/oriel.h"

namespace {

// ---- Argument ranges ----

// The (array, offset, length) of a #3 form, or the whole array for a #1 form.
int range_params(Heap* heap, int32_t count, Value* params, int32_t* offset, int32_t* length) {
    // Only the types are checked here. A negative or oversized range passes on unchanged to
    // LockedRange, whose status the callers must test before they touch the bytes.
    if (count >= 3) {
        if (!is_int_value(params[1]) || !is_int_value(params[2])) return INVALID_ARRAY_ACCESS;
        *offset = params[1].value;
        *length = params[2].value;
        return OK;
    }
    *offset = 0;
    return get_array_length(heap, params[0], length);
}

// ---- One-shot natives ----

using OneShot = bool (*)(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// Gives the decoder a function of exactly the OneShot type, so that run_one_shot can take it like
// the compressors.
bool inflate_raw(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    return deflate_decompress(data, size, out);
}

bool gunzip(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    return gzip_decompress(data, size, out);
}

// Shared path of the one-shot natives: resolve the range, run the codec into a C++ vector, then
// copy the result into a new Heap array.
Value run_one_shot(Heap* heap, Value* error, int32_t count, Value* params, OneShot codec) {
    int32_t offset = 0;
    int32_t length = 0;
    int code = range_params(heap, count, params, &offset, &length);
    if (code) return error_from_code(heap, error, code);
    std::vector<uint8_t> out;
    {
        // The inner scope ends the lock before create_byte_array allocates on the Heap; the
        // codec's output is already in the vector by then and no longer depends on the source.
        LockedRange source(heap, params[0], offset, length, LOCK_READ);
        if (source.status()) return error_from_code(heap, error, source.status());
        // Array lengths are int32_t, so an output of 2147483648 bytes would turn negative in the
        // cast below; it is refused with the same message as a codec failure.
        if (!codec(source.bytes(), size_t(length), &out) || out.size() > INT32_MAX) {
            return native_fail(heap, error, "out of memory");
        }
    }
    Value result = create_byte_array(heap, out.data(), int32_t(out.size()));
    if (!result.value) return native_fail(heap, error, "out of memory");
    return result;
}

// Registered for both the #1 and the #3 form; the count passed on tells range_params which one was
// called.
Value native_zcompress(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return run_one_shot(heap, error, count, params, deflate_compress);
}

Value native_zuncompress(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return run_one_shot(heap, error, count, params, inflate_raw);
}

Value native_gzip_compress(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return run_one_shot(heap, error, count, params, gzip_compress);
}

Value native_gzip_uncompress(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return run_one_shot(heap, error, count, params, gunzip);
}

// ---- Stream handles ----

enum StreamKind { STREAM_DEFLATE, STREAM_INFLATE, STREAM_GZIP_WRITE, STREAM_GZIP_READ };
// Must equal the number of StreamKind values: it sizes STATE_SIZE, the block of handle types
// reserved, and the range that stream_of accepts.
constexpr int STREAM_KINDS = 4;

// The state sizes charged to the Heap, per kind (the records' documented sizes).
constexpr int64_t STATE_SIZE[STREAM_KINDS] = {98384, 33492, 98412, 33512};

// A stream's handle type is this base plus its kind: with a base of 10, a deflate stream has type
// 10 and a gzip reader 13. Reordering StreamKind therefore also means reordering STATE_SIZE.
int stream_types = 0;  // the first of four handle types, in StreamKind order

// Exactly one of the four pointers is set in a finished stream, the one matching `kind`. `read`
// and `written` describe the latest process call only and are not running totals. The Heap is kept
// because free_stream receives nothing but the record.
struct CompressionStream {
    Heap* heap;
    StreamKind kind;
    std::unique_ptr<DeflateEncoder> encoder;
    std::unique_ptr<InflateDecoder> decoder;
    std::unique_ptr<GzipWriter> writer;
    std::unique_ptr<GzipReader> reader;
    int32_t read = 0;
    int32_t written = 0;
};

// The handle's release function. It takes back the amount create_stream charged, looked up by
// `kind`, so the kind must never change during the stream's life and must be read before the
// delete.
void free_stream(void* pointer) {
    auto* stream = static_cast<CompressionStream*>(pointer);
    adjust_heap_size(stream->heap, -STATE_SIZE[stream->kind]);
    delete stream;
}

Value create_stream(Heap* heap, Value* error, StreamKind kind, bool multi_block) {
    alloc_handle_types(&stream_types, STREAM_KINDS);
    // The record itself is allocated without throwing, while make_unique below throws; both
    // failures end in the same script error.
    auto* stream = new (std::nothrow) CompressionStream{heap, kind, {}, {}, {}, {}};
    if (!stream) return native_fail(heap, error, "out of memory");
    try {
        switch (kind) {
            case STREAM_DEFLATE:
                stream->encoder = std::make_unique<DeflateEncoder>();
                deflate_encoder_init(stream->encoder.get(), multi_block);
                break;
            case STREAM_INFLATE:
                stream->decoder = std::make_unique<InflateDecoder>();
                inflate_decoder_init(stream->decoder.get());
                break;
            case STREAM_GZIP_WRITE:
                stream->writer = std::make_unique<GzipWriter>();
                gzip_writer_init(stream->writer.get(), multi_block);
                break;
            case STREAM_GZIP_READ:
                stream->reader = std::make_unique<GzipReader>();
                gzip_reader_init(stream->reader.get());
                break;
        }
    } catch (const std::bad_alloc&) {
        // Nothing has been charged yet, so the record is deleted directly; free_stream would
        // subtract a state size that was never added.
        delete stream;
        return native_fail(heap, error, "out of memory");
    }
    // Charged before the handle exists, so that free_stream, whenever it runs, takes back an
    // amount already added.
    adjust_heap_size(heap, STATE_SIZE[kind]);
    Value handle = create_handle(heap, stream_types + kind, stream, free_stream);
    if (!handle.value) return native_fail(heap, error, "out of memory");
    return handle;
}

Value native_zcompress_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_stream(heap, error, STREAM_DEFLATE, params[0].value != 0);
}

Value native_gzip_compress_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_stream(heap, error, STREAM_GZIP_WRITE, params[0].value != 0);
}

// The flag is ignored for the decompressing kinds, which have no choice of block layout.
Value native_zuncompress_create(Heap* heap, Value* error, int32_t, Value*, void*) {
    return create_stream(heap, error, STREAM_INFLATE, false);
}

Value native_gzip_uncompress_create(Heap* heap, Value* error, int32_t, Value*, void*) {
    return create_stream(heap, error, STREAM_GZIP_READ, false);
}

// Returns null for anything but one of the four stream types, which callers report as "invalid
// handle". The type is tested before the cast because another kind of handle would point to a
// different record. With a base of 10, types 10 to 13 pass and 14 does not.
CompressionStream* stream_of(Heap* heap, Value v) {
    alloc_handle_types(&stream_types, STREAM_KINDS);
    int32_t type = -1;
    void* pointer = get_handle(heap, v, -1, &type);
    if (!pointer || type < stream_types || type >= stream_types + STREAM_KINDS) return nullptr;
    return static_cast<CompressionStream*>(pointer);
}

// Runs one step of the codec that matches the stream. The codec advances *in and *out itself,
// which is how the caller learns the progress. `mode` reaches the compressors only; the default
// case is the gzip reader.
int step_stream(CompressionStream* s, const uint8_t** in, const uint8_t* in_end, uint8_t** out,
                uint8_t* out_end, int mode) {
    switch (s->kind) {
        case STREAM_DEFLATE: return deflate_encode(s->encoder.get(), in, in_end, out, out_end, mode);
        case STREAM_INFLATE: return inflate_decode(s->decoder.get(), in, in_end, out, out_end);
        case STREAM_GZIP_WRITE: return gzip_write(s->writer.get(), in, in_end, out, out_end, mode);
        default: return gzip_read(s->reader.get(), in, in_end, out, out_end);
    }
}

// zcompress_process#8(handle, source, offset, length, destination, offset, length, mode)
Value native_zcompress_process(Heap* heap, Value* error, int32_t, Value* params, void*) {
    CompressionStream* stream = stream_of(heap, params[0]);
    if (!stream) return native_fail(heap, error, "invalid handle");
    // Offsets, lengths and the mode must be integers before their `.value` is used; parameters 1
    // and 4 are the arrays and are left to LockedRange.
    for (int i : {2, 3, 5, 6, 7}) {
        if (!is_int_value(params[i])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    }
    LockedRange source(heap, params[1], params[2].value, params[3].value, LOCK_READ);
    if (source.status()) return error_from_code(heap, error, source.status());
    // Both ranges stay in scope until the function returns, since the codec reads from one while
    // writing to the other.
    LockedRange destination(heap, params[4], params[5].value, params[6].value, LOCK_WRITE);
    if (destination.status()) return error_from_code(heap, error, destination.status());
    const uint8_t* in = source.bytes();
    uint8_t* out = destination.bytes();
    int status = step_stream(stream, &in, in + source.length(), &out, out + destination.length(),
                             params[7].value);
    // Stored before the status is examined, so the counts are up to date even after a failed step.
    // If a step takes 60 of 100 source bytes, `read` becomes 60 and the script continues 60 bytes
    // further on.
    stream->read = int32_t(in - source.bytes());
    stream->written = int32_t(out - destination.bytes());
    if (status < 0) {
        bool compressor = stream->kind == STREAM_DEFLATE || stream->kind == STREAM_GZIP_WRITE;
        return native_fail(heap, error, compressor ? "compression error" : "decompression error");
    }
    // A status of zero or more is the codec's own and goes to the script unchanged.
    return int_value(status);
}

// Serves all four stream kinds; the result is 0 until the first process call.
Value native_zcompress_get_read(Heap* heap, Value* error, int32_t, Value* params, void*) {
    CompressionStream* stream = stream_of(heap, params[0]);
    if (!stream) return native_fail(heap, error, "invalid handle");
    return int_value(stream->read);
}

Value native_zcompress_get_written(Heap* heap, Value* error, int32_t, Value* params, void*) {
    CompressionStream* stream = stream_of(heap, params[0]);
    if (!stream) return native_fail(heap, error, "invalid handle");
    return int_value(stream->written);
}

// ---- CRC-32 ----

// crc32#1..#4: with a running value first (#2, #4) the result is carried, not finished.
Value native_crc32(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    bool running = count == 2 || count == 4;
    // Skipping the running value leaves the same layout the one-shot natives use, so with the
    // count reduced by one, #4 is read as (array, offset, length) and #2 as a whole array.
    Value* range = running ? params + 1 : params;
    if (running && !is_int_value(params[0])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    int32_t offset = 0;
    int32_t length = 0;
    int code = range_params(heap, running ? count - 1 : count, range, &offset, &length);
    if (code) return error_from_code(heap, error, code);
    LockedRange bytes(heap, range[0], offset, length, LOCK_READ);
    if (bytes.status()) return error_from_code(heap, error, bytes.status());
    uint32_t start = running ? uint32_t(params[0].value) : 0xFFFFFFFFu;
    uint32_t crc = crc32_update(start, bytes.bytes(), size_t(length));
    // A carried value stays uninverted so that it can start the next piece: passing -1
    // (0xFFFFFFFF) first, feeding each result onward and inverting the last gives what #1 returns
    // for the joined bytes. For an empty range the running forms return their start value and the
    // others return 0.
    return int_value(int32_t(running ? crc : ~crc));
}

// The number after # is the parameter count. Natives with one fixed form index `params` without
// checking the count, so these numbers must agree with the indexes they use.
const NativeEntry COMPRESSION_NATIVES[] = {
    {"zcompress#1", native_zcompress},
    {"zcompress#3", native_zcompress},
    {"zuncompress#1", native_zuncompress},
    {"zuncompress#3", native_zuncompress},
    {"gzip_compress#1", native_gzip_compress},
    {"gzip_compress#3", native_gzip_compress},
    {"gzip_uncompress#1", native_gzip_uncompress},
    {"gzip_uncompress#3", native_gzip_uncompress},
    {"zcompress_create#1", native_zcompress_create},
    {"gzip_compress_create#1", native_gzip_compress_create},
    {"zuncompress_create#0", native_zuncompress_create},
    {"gzip_uncompress_create#0", native_gzip_uncompress_create},
    {"zcompress_process#8", native_zcompress_process},
    {"zcompress_get_read#1", native_zcompress_get_read},
    {"zcompress_get_written#1", native_zcompress_get_written},
    {"crc32#1", native_crc32},
    {"crc32#2", native_crc32},
    {"crc32#3", native_crc32},
    {"crc32#4", native_crc32},
};

}  // namespace

bool register_compression_natives(Heap* heap) {
    return register_natives(heap, COMPRESSION_NATIVES);
}
