// The token-processing context of a load and the pipeline of the `use` section. Each
// load_script call installs its own LoadContext as the heap's active one (the outer one is
// restored when it ends), so token natives always act on the compilation that runs them.
//
// Once a `use` ran, the script-visible arrays (tokens, source) live in the heap, held by
// external references, and the scanner reads a copy of them: processor code can never move
// or free what the compiler is reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/compiler.h"
#include "loader/load_script.h"

struct Postprocessor {
    Value function;
    Value data;  // externally referenced until the postprocessor has run
};

struct LoadContext {
    Heap* heap = nullptr;
    LoadScriptCallback callback = nullptr;
    void* callback_data = nullptr;
    std::string file_name;  // what errors and processors call the script

    // Text input (nullptr when the script is compiled from a token array).
    const char* text = nullptr;
    size_t text_length = 0;

    // The script-visible arrays after the first `use` (NONE_VALUE before).
    Value tokens;
    Value source;
    // What the scanner reads in token-array input.
    bool token_input = false;
    std::vector<int32_t> records;
    std::vector<uint8_t> bytes;

    std::vector<Postprocessor> postprocessors;
    bool use_done = false;       // the `use` section and the postprocessors are behind
    int32_t restart_record = 0;  // a restarted attempt reads the records from here
    std::string message;         // the text of a formatted failure
    LoadContext* outer = nullptr;

    LoadContext() = default;
    LoadContext(const LoadContext&) = delete;
    LoadContext& operator=(const LoadContext&) = delete;
    ~LoadContext();  // releases the external references
};

// The context of the innermost compilation in progress, or nullptr.
LoadContext* active_load_context(Heap* heap);
// Makes `context` the active one until leave_load_context.
void enter_load_context(Heap* heap, LoadContext* context);
void leave_load_context(Heap* heap, LoadContext* context);

// The ImportLoader parts of a load: imports and processors through the callback with the
// nesting limit, `use` statements and the end of the `use` section.
Script* load_import(void* context, const char* name, Value* error);
UseOutcome run_use(void* context, const char* name, int32_t line, Scanner* scanner);
UseOutcome run_end_use(void* context, Scanner* scanner);

// A scanner over the context's token-array input from record `first` on.
void scanner_init_context_tokens(Scanner* scanner, const LoadContext& context, int32_t first);

// ---- Helpers shared with the token natives ----

inline constexpr char MSG_TOKEN_ARRAY_LENGTH[] =
    "invalid token array length (must be divisible by token size)";
inline constexpr char MSG_NULL_TERMINATED[] = "invalid null-terminated string";

// The bytes of a range of an array (length -1: to the end): an element up to 255 is one
// byte, a larger one its UTF-8 encoding. Returns 0 or the ErrorCode of the access.
[[nodiscard]] int read_text_bytes(Heap* heap, Value text, int32_t offset, int32_t length,
                                  std::string* out);

// Reads and checks a token array and its source as the compiler will read them. Returns
// nullptr or the message of the first check that fails.
const char* read_token_arrays(Heap* heap, Value tokens, Value source,
                              std::vector<int32_t>* records, std::vector<uint8_t>* bytes);

// Tokenises bytes leniently from `line` on, appending records whose offsets are counted
// from `base_offset`. False when some text cannot be tokenised.
bool tokenize_leniently(const uint8_t* text, size_t length, int32_t line, int32_t base_offset,
                        std::vector<int32_t>* records);

// A string of 1-byte characters holding raw bytes (the form of a script's source).
Value create_byte_string(Heap* heap, const uint8_t* bytes, size_t length);
// An array of integers.
Value create_int_array(Heap* heap, const int32_t* values, size_t count);
