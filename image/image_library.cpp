// Registration of the image library in one call, in a fixed order.

#include "image/image_library.h"

bool register_image_library(Heap* heap) {
    return register_image_natives(heap) && register_painter_natives(heap) &&
           register_shape_natives(heap) && register_filter_natives(heap) &&
           register_png_natives(heap);
}
