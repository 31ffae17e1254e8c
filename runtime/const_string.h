// The constant-string table: at most one interned string per content in each Heap.
#pragma once

#include "runtime/heap.h"

// Takes a constant string out of the table before its slot is released.
void forget_const_string(Heap* heap, uint32_t slot);
