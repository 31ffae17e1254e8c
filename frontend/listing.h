// The code listing: a readable rendering of compiled functions, one instruction per line
// with line-table marks and decoded switch tables. A debugging aid, and the way tests check
// the shape of generated code. It reads only plain data, so it works on any code bytes.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/bytecode.h"

// One function to render: its key (name#arity) and its code and line-table ranges.
struct ListingFunction {
    const char* key = "";
    uint32_t start = 0;       // code position of its check_stack
    uint32_t end = 0;         // code position after its last byte
    uint32_t first_line = 0;  // its first line-table entry
    uint32_t line_end = 0;    // index after its last entry
};

// The code store, the line table and one script's functions, in code order.
struct ListingSource {
    const uint8_t* code = nullptr;  // positions index this array
    uint32_t code_size = 0;
    const CodeLine* lines = nullptr;
    uint32_t line_count = 0;
    const char* script_name = nullptr;  // null: no script was given
    const ListingFunction* functions = nullptr;
    uint32_t function_count = 0;
};

inline constexpr char MSG_LISTING_NO_SCRIPT[] = "error: invalid script reference";
inline constexpr char MSG_LISTING_UNKNOWN_FUNCTION[] = "error: unknown function %s in %s";
inline constexpr char MSG_LISTING_FAILED[] = "internal error occurred";

// Renders every function of the source, or only the one keyed `function_key` when given.
// Unknown keys and a missing script give their error text as the listing. False only when
// the text could not be built (out of memory); the caller then shows MSG_LISTING_FAILED.
[[nodiscard]] bool render_listing(const ListingSource& source, const char* function_key,
                                  std::string* out);
