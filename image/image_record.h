// Images: 32-bit premultiplied ARGB pixel memory owned by a reference-counted native record,
// reached from scripts through the Image record (an array whose `data` field is a shared
// array over the pixels). Sub-images point into their parent's memory and keep it alive.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/oriel.h"

constexpr int32_t MAX_IMAGE_SIZE = 32768;

// Field indexes of the script Image record.
enum ImageField : int32_t {
    IMAGE_TO_STRING_FUNC = 0,
    IMAGE_DATA = 1,
    IMAGE_WIDTH = 2,
    IMAGE_HEIGHT = 3,
    IMAGE_STRIDE = 4,
    IMAGE_FIELD_COUNT = 5,
};

struct ImageRecord {
    std::atomic<int32_t> count{1};
    ImageRecord* parent = nullptr;  // kept alive while this record lives
    uint32_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    bool owns_pixels = false;

    uint32_t* row(int32_t y) const { return pixels + int64_t(y) * stride; }
};

// Zeroed pixel memory of width × height (stride = width); nullptr when memory runs out.
ImageRecord* new_image_record(int32_t width, int32_t height);
// A record over the rectangle of `parent` (which must contain it), sharing its pixels.
ImageRecord* new_subimage_record(ImageRecord* parent, int32_t x, int32_t y, int32_t width,
                                 int32_t height);
void ref_image_record(ImageRecord* record);
void unref_image_record(ImageRecord* record);

// The process-wide handle types of this library: shared pixel arrays and painter handles.
int32_t image_array_type();
int32_t painter_handle_type();

// A new script Image record for `record`, taking over the caller's reference (released on
// failure, when the result is none). The to-string field is left null for the script module.
Value make_image_value(Heap* heap, ImageRecord* record);

// The native record behind a script Image record, or nullptr when the value is not one.
ImageRecord* image_of_value(Heap* heap, Value image);

// Dimension checks shared by the natives that take a width and height: nullptr when valid,
// else the error message.
const char* image_dimension_error(int32_t width, int32_t height);
