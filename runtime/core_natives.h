// The core library: the natives every Heap gets at creation (arrays, strings and numbers,
// hashes, references, copying, serialisation and heap controls).
#pragma once

struct Heap;

// Registers every core native in one fixed order, so that native indices and code positions
// are the same in every Heap. False when memory runs out.
[[nodiscard]] bool register_core_natives(Heap* heap);
