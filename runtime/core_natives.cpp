// Registration of the core library. The families register in the order of their tables, and
// each table in its own fixed order, so every Heap numbers the core natives alike.
#include "runtime/core_natives.h"

#include "runtime/natives_common.h"

bool register_core_natives(Heap* heap) {
    return register_array_natives(heap) && register_string_natives(heap) &&
           register_hash_natives(heap) && register_reference_natives(heap);
}
