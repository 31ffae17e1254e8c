// Fuzz target: the PNG reader must refuse or decode any bytes without a memory error, and a
// decoded image must survive a round trip through the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImageRecord* image = nullptr;
    if (png_decode(data, size, &image) != PngStatus::OK) return 0;
    std::vector<uint8_t> file;
    if (png_encode(*image, &file)) {
        ImageRecord* again = nullptr;
        if (png_decode(file.data(), file.size(), &again) != PngStatus::OK) std::abort();
        unref_image_record(again);
    }
    unref_image_record(image);
    return 0;
}
