// Fuzz target: the picture library's header reader and decoder must refuse or read any bytes
// without a memory error, agree on the size of what both accept, and a decoded picture must
// convert into pixels of its own size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pictures/pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    int length = int(size);
    int info_width = 0, info_height = 0;
    int readable = get_image_info(data, length, &info_width, &info_height);
    if (readable && (info_width <= 0 || info_height <= 0)) std::abort();
    int width = 0, height = 0;
    void* picture = load_image(data, length, &width, &height);
    if (!picture) return 0;
    if (width <= 0 || height <= 0 || width > PICTURE_MAX_SIDE || height > PICTURE_MAX_SIDE) std::abort();
    if (readable && (width != info_width || height != info_height)) std::abort();
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    convert_image(picture, width, height, pixels.data(), width);
    free_image(picture);
    return 0;
}
