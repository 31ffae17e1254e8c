// The game's picture library (built as blobverse64.so): the five operations that the skin code
// reaches through the native interface. Every function distrusts its input: sizes are checked
// before anything is allocated, and damaged, truncated or unsupported data gives 0.
//
// Formats: PNG (every colour type and bit depth) and JPEG (baseline, extended and progressive,
// Huffman coded). Pixels handed in and out are 32-bit premultiplied 0xAARRGGBB
// values with a stride counted in pixels, the layout of the engine's images.

#pragma once

#include <cstdint>

#define PICTURES_EXPORT extern "C" __attribute__((visibility("default")))

// The largest picture load_image decodes: at most 16384 pixels a side and 2^24 pixels, so a
// decoded picture never takes more than 64 MiB whatever its header claims. Besides, the size
// must fit the data: a complete file of n bytes cannot hold more than about 1032 n bytes of
// PNG rows or 8 n JPEG blocks, and a picture's memory grows only with the rows decoded.
constexpr int PICTURE_MAX_SIDE = 16384;
constexpr int64_t PICTURE_MAX_PIXELS = int64_t(1) << 24;

// Reads the header only (and walks the file's structure without decoding pixels): nonzero
// with *width and *height set when the data is a complete picture of a supported kind.
PICTURES_EXPORT int get_image_info(const uint8_t* data, int length, int* width, int* height);

// Decodes the picture; null when it is unreadable or larger than the limits above.
PICTURES_EXPORT void* load_image(const uint8_t* data, int length, int* width, int* height);

// Writes the decoded picture into width x height pixels (clipped to the picture's own size).
PICTURES_EXPORT void convert_image(void* picture, int width, int height, uint32_t* pixels,
                                   int stride);

// Releases a picture of load_image or a JPEG buffer of save_jpg.
PICTURES_EXPORT void free_image(void* picture);

// JPEG bytes of the pixels at quality 1 to 100 (colours taken back from premultiplied alpha,
// alpha dropped), *length set; null on failure. Release the buffer with free_image.
PICTURES_EXPORT void* save_jpg(int width, int height, int stride, const uint32_t* pixels,
                               int quality, int* length);
