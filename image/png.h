// PNG files to and from image records. The reader takes the common non-interlaced subset (every
// standard colour type and bit depth, transparency chunks ignored); the writer makes 8-bit
// files with the smallest colour type that keeps every pixel, one IDAT, no ancillary chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image_record.h"

enum class PngStatus {
    OK,
    UNREADABLE,  // malformed, unsupported or corrupt: "cannot read image"
    TOO_BIG,     // a dimension above 32768: "image dimensions are too big"
    NO_MEMORY,
};

// A new image record (stride = width) holding the decoded pixels, premultiplied.
PngStatus png_decode(const uint8_t* data, size_t size, ImageRecord** out);

// The PNG file of an image; false when memory runs out.
[[nodiscard]] bool png_encode(const ImageRecord& image, std::vector<uint8_t>* out);
