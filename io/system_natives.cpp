// Registration of the clock, environment, native-string, view, key and logging natives.

#include "io/system_natives.h"

bool register_system_natives(Heap* heap, ScriptLookup lookup) {
    return register_clock_natives(heap) && register_environment_natives(heap) &&
           register_native_string_natives(heap) && register_array_view_natives(heap) &&
           register_serialize_key_natives(heap) && register_log_natives(heap, lookup);
}
