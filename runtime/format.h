// The text form of values: what to_string returns, what string concatenation inserts for
// non-strings, and what dumps and logs print. Two layouts: compact on one line, and
// multi-line with two spaces of indentation per level.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/value.h"

struct Heap;

// Nesting deeper than this prints "(recursion limit reached)".
constexpr int FORMAT_DEPTH_LIMIT = 50;

// A malloc'ed UTF-8 text of the value (NUL-terminated); 0 or an ErrorCode.
[[nodiscard]] int to_string(Heap* heap, Value value, bool newlines, char** text, int32_t* length);

// Appends the text form to `out`; 0 or an ErrorCode.
[[nodiscard]] int append_value_text(Heap* heap, Value value, bool newlines, std::string* out);

// Writes the text form to standard error, control characters other than tab and line feed
// shown as "?", then a line break.
void dump_value(Heap* heap, Value value, bool newlines);

// Replaces every byte below 32 other than tab and line feed with '?'.
void mask_control_characters(std::string* text);
