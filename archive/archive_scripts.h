// Scripts from the archive: the load-script callback every Heap of the program gets, and the
// natives through which scripts read the archive's resources.
#pragma once

#include "runtime/oriel.h"

struct Heap;

// The LoadScriptCallback of the program's heaps: the script `name` (without extension) as the
// archive holds it under "name.orl", compiled once per Heap and found by file name afterwards.
// Its imports load through this callback too; the data word is ignored. On failure *error
// (when given) receives a plain string: "script %s not found", "out of memory" or "script
// decompression error", or the compile error of load_script.
Script* load_archive_script(Heap* heap, const char* name, Value* error, void* data);

// Registers get_resource#1, get_resource_string#1 and get_resource_list#0. False when memory
// runs out on the way.
[[nodiscard]] bool register_resource_natives(Heap* heap);
