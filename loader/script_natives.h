// The script-processing natives: what token processors call while a script compiles
// (tokenising and decoding text, querying other scripts, mapping lines, registering
// postprocessors, compiling scripts of their own). Every Heap gets them right after the
// core natives, in one fixed order, so their indices and code positions never vary.
#pragma once

struct Heap;

// Registers the script-processing natives, always in the same order; false when memory runs
// out.
[[nodiscard]] bool register_script_natives(Heap* heap);

// A Heap with the core natives and then the script-processing natives: the base every
// program builds its heaps on (create_full_heap adds the other libraries after these).
Heap* create_script_heap();
