// image_load#1 and image_to_png#1: PNG bytes to an image and back.

#include <new>
#include <vector>

#include "image/image_library.h"
#include "image/native_args.h"
#include "image/png.h"

namespace {

// Connects PNG bytes and image values in both directions for native callers. Loading copies the
// array argument into a local buffer, decodes it to an image record and wraps that in a heap
// value; saving looks up the record behind a handle, encodes it and copies the file into a new
// byte array. Codec statuses and heap values that come back as zero are turned into error values
// here, so the codec itself needs no heap.
constexpr const char* CANNOT_READ = "cannot read image";

// The bytes of a byte array (or string of bytes); false when the value holds anything else.
bool bytes_of(Heap* heap, Value v, std::vector<uint8_t>* out) {
    int32_t length = 0;
    if (!is_array(heap, v) || get_array_length(heap, v, &length)) return false;
    out->resize(size_t(length));
    return get_array_bytes(heap, v, 0, length, out->data()) == 0;
}

Value native_image_load(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::vector<uint8_t> data;
    if (!bytes_of(heap, params[0], &data)) return native_fail(heap, error, CANNOT_READ);
    ImageRecord* record = nullptr;
    switch (png_decode(data.data(), data.size(), &record)) {
    case PngStatus::OK:
        break;
    case PngStatus::TOO_BIG:
        return native_fail(heap, error, "image dimensions are too big");
    case PngStatus::NO_MEMORY:
        return error_from_code(heap, error, OUT_OF_MEMORY);
    // UNREADABLE lands here and gives the same message as an argument that holds no bytes.
    default:
        return native_fail(heap, error, CANNOT_READ);
    }
    Value image = make_image_value(heap, record);
    return image.value ? image : error_from_code(heap, error, OUT_OF_MEMORY);
}

Value native_image_to_png(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* image = image_of_value(heap, params[0]);
    if (!image) return native_fail(heap, error, "invalid image handle");
    std::vector<uint8_t> file;
    // The array length is an int32_t, so a longer file is reported as out of memory.
    if (!png_encode(*image, &file) || file.size() > 0x7FFFFFFF) {
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    Value bytes = create_byte_array(heap, file.data(), int32_t(file.size()));
    return bytes.value ? bytes : error_from_code(heap, error, OUT_OF_MEMORY);
}

const NativeEntry PNG_NATIVES[] = {
    {"image_load#1", native_image_load},
    {"image_to_png#1", native_image_to_png},
};

}  // namespace

bool register_png_natives(Heap* heap) { return register_natives(heap, PNG_NATIVES); }
