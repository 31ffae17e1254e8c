// The heap-wide table of script variables. Every `var` of every loaded script owns one
// index; index 0 is never used. Values start as the integer 0.
#pragma once

#include <cstdint>

struct Heap;

// Takes the next index; -1 when the table cannot grow.
[[nodiscard]] int32_t alloc_global(Heap* heap);

// Gives back every index from `length` on (a failed compilation returns its variables).
void shrink_globals(Heap* heap, int32_t length);
