// Image records and their script face. The shared array's free data is the record itself, so
// a script Image leads back to its record and the last release frees the pixels.

#include "image/image_record.h"

#include <cstdlib>
#include <new>

namespace {

// Manages the lifetime of pixel memory through a reference count on each record. A record starts
// with one reference, which make_image_value passes to a shared array, and image_of_value later
// follows that array back to the record. Sub-images hold a reference to their parent, so pixels
// are freed only after the last record over them is gone.
int handle_types = 0;  // two consecutive types: pixel arrays, then painters

int32_t first_type() {
    alloc_handle_types(&handle_types, 2);
    return handle_types;
}

void release_from_shared_array(void* free_data) {
    unref_image_record(static_cast<ImageRecord*>(free_data));
}

}  // namespace

int32_t image_array_type() { return first_type(); }
int32_t painter_handle_type() { return first_type() + 1; }

ImageRecord* new_image_record(int32_t width, int32_t height) {
    auto* record = new (std::nothrow) ImageRecord;
    if (!record) return nullptr;
    // Multiplied as size_t because the largest image, 32768 × 32768, takes 4294967296 bytes, one
    // more than 32 bits can hold.
    size_t bytes = size_t(width) * size_t(height) * 4;
    record->pixels = static_cast<uint32_t*>(std::calloc(1, bytes ? bytes : 4));
    if (!record->pixels) {
        delete record;
        return nullptr;
    }
    record->width = width;
    record->height = height;
    record->stride = width;
    record->owns_pixels = true;
    return record;
}

ImageRecord* new_subimage_record(ImageRecord* parent, int32_t x, int32_t y, int32_t width,
                                 int32_t height) {
    auto* record = new (std::nothrow) ImageRecord;
    if (!record) return nullptr;
    // The parent is referenced only once the allocation has succeeded, so the early return leaves
    // its count unchanged. owns_pixels stays false, which keeps the parent's memory from being
    // freed through this record.
    ref_image_record(parent);
    record->parent = parent;
    record->pixels = parent->row(y) + x;
    record->width = width;
    record->height = height;
    record->stride = parent->stride;
    return record;
}

void ref_image_record(ImageRecord* record) { record->count.fetch_add(1); }

// Accepts null. The loop follows the parent chain: deleting a sub-image also drops the reference
// it held, which may delete its parent in turn. The parent pointer is read before the record is
// deleted.
void unref_image_record(ImageRecord* record) {
    while (record && record->count.fetch_sub(1) == 1) {
        ImageRecord* parent = record->parent;
        if (record->owns_pixels) std::free(record->pixels);
        delete record;
        record = parent;
    }
}

Value make_image_value(Heap* heap, ImageRecord* record) {
    // The last row counts only its width, so a sub-image's array ends inside the parent's memory:
    // 10 × 3 pixels with stride 100 give 10 + 200 = 210 elements.
    int32_t elements = record->width + record->stride * (record->height - 1);
    int32_t width = record->width, height = record->height, stride = record->stride;
    // On failure this releases the caller's reference through the free function.
    Value data = create_shared_array_from(heap, image_array_type(), record->pixels, elements, 4,
                                          release_from_shared_array, record, nullptr);
    if (!data.value) return NONE_VALUE;
    Value image = create_array(heap, IMAGE_FIELD_COUNT);
    if (!image.value) return NONE_VALUE;
    const Value fields[IMAGE_FIELD_COUNT] = {NONE_VALUE, data, int_value(width),
                                             int_value(height), int_value(stride)};
    if (set_array_range(heap, image, 0, IMAGE_FIELD_COUNT, fields)) return NONE_VALUE;
    return image;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it must call
// ref_image_record. Size and stride come from the record, not from the script fields, which
// scripts could have changed.
ImageRecord* image_of_value(Heap* heap, Value image) {
    if (!image.is_ref || !is_array(heap, image) || is_shared_array(heap, image)) return nullptr;
    int32_t length = 0;
    if (get_array_length(heap, image, &length) || length < IMAGE_FIELD_COUNT) return nullptr;
    Value data;
    if (get_array_elem(heap, image, IMAGE_DATA, &data)) return nullptr;
    void* free_data = nullptr;
    if (!get_shared_array(heap, data, image_array_type(), nullptr, nullptr, &free_data, nullptr)) {
        return nullptr;
    }
    return static_cast<ImageRecord*>(free_data);
}

const char* image_dimension_error(int32_t width, int32_t height) {
    if (width < 0 || height < 0) return "negative image dimensions";
    if (width == 0 || height == 0) return "zero image dimensions";
    if (width > MAX_IMAGE_SIZE || height > MAX_IMAGE_SIZE) return "image dimensions are too big";
    return nullptr;
}
