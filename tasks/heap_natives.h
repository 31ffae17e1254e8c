// The heap natives: scripts create further Heaps, load scripts into them from source text,
// run their functions and move values in and out. Inner values appear in the calling Heap as
// pairs [value word, reference flag]; a heap handle owns its inner Heap, and async heap
// handles (which other tasks may hold) can only ask it to stop.
#pragma once

#include "tasks/task_library.h"

struct Heap;

// Registers the heap natives in their fixed order; heap_create_full#0 and heap_load_script#2
// use the callbacks of this Heap. False when memory runs out.
[[nodiscard]] bool register_heap_natives(Heap* heap, TaskLibraryCallbacks* callbacks);
