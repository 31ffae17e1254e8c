// Line tables that token processors leave in the scripts they rewrite: a string constant
// `stack_trace_lines` holding the serialisation of an integer array in groups of five
// (first line, last line, file name, target first line, function name or null). A line L
// with first <= L <= last maps to the group's file at target + (L - first), so load errors
// and stack traces point into the text as it was before processing.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/value.h"

struct Heap;

// Tables longer than this many elements are ignored.
constexpr int32_t MAX_LINE_TABLE_LENGTH = 100000;

struct MappedLine {
    std::string file;
    int32_t line = 0;
    bool has_function = false;  // the group names the function for trace lines
    std::string function;
};

// Maps `line` through a table given as its serialised bytes. False when the table is
// malformed or no group covers the line (then *out is unchanged).
bool map_line_through_table(Heap* heap, const std::string& table, int32_t line, MappedLine* out);

// The same for a table held in a string value (each character one byte).
bool map_line_through_string(Heap* heap, Value table, int32_t line, MappedLine* out);
