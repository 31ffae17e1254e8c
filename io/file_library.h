// The files-and-paths and processes parts of the I/O library: registration, and the table
// form their natives are registered from.
#pragma once

#include <cstddef>

#include "runtime/oriel.h"

// Registers the file_ and path_ natives; false when memory runs out.
bool register_file_library(Heap* heap);

// Registers the process_ natives; false when memory runs out.
bool register_process_library(Heap* heap);

bool register_file_natives(Heap* heap);
bool register_path_natives(Heap* heap);
bool register_process_natives(Heap* heap);
