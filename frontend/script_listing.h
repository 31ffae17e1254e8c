// The code listing of a loaded script (or of one of its functions), from the Heap's program.
#pragma once

#include <string>

#include "runtime/program.h"

struct Heap;

// Renders the script's functions in code order, or only `function_key` when given; a null
// script renders the "invalid script reference" text. False when the text could not be built.
[[nodiscard]] bool list_script_code(Heap* heap, const Script* script, const char* function_key,
                                    std::string* out);
