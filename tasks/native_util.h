// Small helpers shared by the task library's natives: the copy of a value into another Heap
// with its failure turned into an error value.
#pragma once

#include <cstddef>

#include "runtime/oriel.h"

// Clones a value of `source` into `destination`, resolving function references with
// `loader`. On failure *error (a value of `destination`) gets the error value.
[[nodiscard]] int clone_in(Heap* destination, Heap* source, Value value, Value* out,
                           LoadScriptCallback loader, void* loader_data, Value* error);
