// Registration of the files-and-paths and processes parts, in their fixed native order.
#include "io/file_library.h"

bool register_file_library_table(Heap* heap, const FileLibraryNative* natives, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (!register_native_function(heap, natives[i].key, natives[i].function, nullptr))
            return false;
    return true;
}

bool register_file_library(Heap* heap) {
    return register_file_natives(heap) && register_path_natives(heap);
}

bool register_process_library(Heap* heap) { return register_process_natives(heap); }
