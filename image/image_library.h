// The image library's natives: images, painter, shapes, filters and PNG.
#pragma once

#include "runtime/oriel.h"

// Registers every native of the library; false when memory runs out.
[[nodiscard]] bool register_image_library(Heap* heap);

// The parts, each registering its own natives.
bool register_image_natives(Heap* heap);
bool register_painter_natives(Heap* heap);
bool register_shape_natives(Heap* heap);
bool register_filter_natives(Heap* heap);
bool register_png_natives(Heap* heap);
