// The native interface: native memory and pointers, shared libraries, calls and callbacks,
// and the description of this system.
#pragma once

#include "runtime/oriel.h"

// Registers every native of the interface; false when memory runs out.
[[nodiscard]] bool register_native_interface(Heap* heap);

// The families, in registration order; each false when memory runs out.
[[nodiscard]] bool register_system_description_natives(Heap* heap);
[[nodiscard]] bool register_memory_natives(Heap* heap);
[[nodiscard]] bool register_call_natives(Heap* heap);
[[nodiscard]] bool register_callback_natives(Heap* heap);
[[nodiscard]] bool register_destructor_natives(Heap* heap);

// The entry point of a callback handle's record, which pointer arguments accept.
void* callback_entry_point(void* record);
