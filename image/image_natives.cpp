// Natives that make images: new, cloned, and sub-images sharing their parent's pixels.

#include <cstring>

#include "image/image_library.h"
#include "image/image_record.h"
#include "image/native_args.h"

namespace {

// Script-given sizes are checked before a record is allocated, then image_or_oom turns the record
// into a script Image. A failed allocation travels there as a null record and becomes an
// out-of-memory error. A clone gets its own pixels, while a sub-image keeps writing into its
// parent's.
constexpr const char* INVALID_IMAGE = "invalid image handle";

// Nothing is released when wrapping fails, because make_image_value has already taken over the
// record's reference.
Value image_or_oom(Heap* heap, Value* error, ImageRecord* record) {
    if (!record) return error_from_code(heap, error, OUT_OF_MEMORY);
    Value image = make_image_value(heap, record);
    return image.value ? image : error_from_code(heap, error, OUT_OF_MEMORY);
}

Value native_image_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t width = int_arg(params[0]), height = int_arg(params[1]);
    if (const char* message = image_dimension_error(width, height)) {
        return native_fail(heap, error, message);
    }
    return image_or_oom(heap, error, new_image_record(width, height));
}

Value native_image_clone(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* source = image_of_value(heap, params[0]);
    if (!source) return native_fail(heap, error, INVALID_IMAGE);
    ImageRecord* copy = new_image_record(source->width, source->height);
    if (copy) {
        // Copied row by row because a sub-image keeps its parent's stride: 100 pixels cut from a
        // 1000-wide image copy 400 bytes per row but step 4000 in the source.
        for (int32_t y = 0; y < source->height; ++y) {
            std::memcpy(copy->row(y), source->row(y), size_t(source->width) * 4);
        }
    }
    return image_or_oom(heap, error, copy);
}

Value native_image_get_subimage(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ImageRecord* parent = image_of_value(heap, params[0]);
    if (!parent) return native_fail(heap, error, INVALID_IMAGE);
    int32_t x = int_arg(params[1]), y = int_arg(params[2]);
    int32_t width = int_arg(params[3]), height = int_arg(params[4]);
    if (const char* message = image_dimension_error(width, height)) {
        return native_fail(heap, error, message);
    }
    // The sums are 64-bit so that x = 2147483647 with width 10 is rejected instead of wrapping
    // negative and passing.
    if (x < 0 || y < 0 || int64_t(x) + width > parent->width ||
        int64_t(y) + height > parent->height) {
        return native_fail(heap, error, "invalid size");
    }
    return image_or_oom(heap, error, new_subimage_record(parent, x, y, width, height));
}

const NativeEntry IMAGE_NATIVES[] = {
    {"image_create#2", native_image_create},
    {"image_clone#1", native_image_clone},
    {"image_get_subimage#5", native_image_get_subimage},
};

}  // namespace

bool register_image_natives(Heap* heap) { return register_natives(heap, IMAGE_NATIVES); }
