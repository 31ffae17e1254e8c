// Error values and stack traces. An error is a two-element array: the message (normally a
// string) and the trace, an array of lines "function (script:line)" innermost first, made
// from the return markers the engine leaves on the Heap's stack.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/value.h"

struct Heap;

// Return markers on the stack: the code position after a call (or a native's own code
// position) with bit 31 set, flagged like a reference.
constexpr uint32_t RETURN_MARKER_BIT = 0x80000000u;
inline bool is_return_marker(int32_t data, uint8_t flag) {
    uint32_t position = uint32_t(data) & 0x7FFFFFFFu;
    return flag && (uint32_t(data) & RETURN_MARKER_BIT) && position >= 1 && position <= 0x7FFFFF;
}

// A new error value holding the message and a trace of the whole script stack. When
// memory runs out, the message itself (or the integer 1 for a message of 0).
Value create_error(Heap* heap, Value message);

// create_error of a new string; the integer 1 when text is nullptr.
Value create_error_string(Heap* heap, const char* text);

// For the codes -1 to -14 stores create_error_string of the code's message into *error,
// for any other code the integer 1. Returns the integer 0, so a native can end with it.
Value error_from_code(Heap* heap, Value* error, int code);

// An error value whose trace starts at the code position `position` (a failing instruction)
// and then walks the stack from `stack_top` down. `skip_top` leaves out the topmost marker
// (error#1 omits its own call).
Value make_error_value(Heap* heap, Value message, int64_t position, int32_t stack_top,
                       bool skip_top);

// The trace line of a code position: "name (script:line)", a native's key, or empty when no
// function contains the position.
std::string trace_line(Heap* heap, uint32_t position);
