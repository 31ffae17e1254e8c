// Registration of the files-and-paths and processes parts, in their fixed native order.
#include "io/file_library.h"

bool register_file_library(Heap* heap) {
    return register_file_natives(heap) && register_path_natives(heap);
}

bool register_process_library(Heap* heap) { return register_process_natives(heap); }
