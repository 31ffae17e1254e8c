// The compiler: turns one script's tokens into bytecode, function records and declarations
// of a Heap. It is driven by the script loader, which supplies the scanner (over source text
// or a processed token array), loads imports through its callback and restarts a compilation
// in the forms the first attempt asked for.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "frontend/tokenizer.h"
#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

enum class CompileStatus : uint8_t {
    OK,
    FAILED,              // error message and line are set
    NEEDS_LONG_JUMPS,    // a short jump could not reach: compile again with long jumps
    NEEDS_PATCHABLE,     // an own function must take over a short call: compile again
    IMPORT_FAILED,       // the load callback failed; the error value is set
    PROCESSOR_FAILED,    // a token processor failed; its error value is passed on as is
    CODE_LIMIT,          // the code store would exceed its limit
    TRANSLATION_FAILED,  // the engine refused the code; the message is set
    OUT_OF_MEMORY,
};

// What a token-processing step of the loader reports back to the compiler.
struct UseOutcome {
    CompileStatus status = CompileStatus::OK;  // OK, FAILED, IMPORT_FAILED, PROCESSOR_FAILED
    const char* message = nullptr;  // FAILED: the message (owned by the loader)
    int32_t line = 0;               // FAILED, IMPORT_FAILED: the line it applies to
    Value error;                    // IMPORT_FAILED, PROCESSOR_FAILED: the error as reported
};

// How the loader takes part in a compilation: it supplies the Script of an `import`
// (nullptr with *error set: a plain string or an error value, as the load callback gave it)
// and runs the token pipeline of the `use` section.
struct ImportLoader {
    Script* (*load)(void* context, const char* name, Value* error) = nullptr;
    // `use NAME` at `line`, with "use" and the name consumed: runs the processor over the
    // rest of the script and switches the scanner to the processed token array.
    UseOutcome (*use)(void* context, const char* name, int32_t line, Scanner* scanner) = nullptr;
    // The first token after the `use` section was read (and pushed back), or the input
    // ended: runs the registered postprocessors, which may replace the scanner's input.
    UseOutcome (*end_use)(void* context, Scanner* scanner) = nullptr;
    void* context = nullptr;
};

struct CompileOptions {
    bool long_jumps = false;        // every forward jump in the long form
    bool patchable_calls = false;   // every resolved call through a patchable const_i32
    bool time_checks = false;       // check_time_limit before backward jumps and calls
    // A reload: the variables of the old version (name -> index, private ones negated);
    // a variable declared again keeps its index and so its value.
    const std::unordered_map<std::string, int32_t>* kept_variables = nullptr;
};


struct CompileResult {
    CompileStatus status = CompileStatus::OK;
    const char* message = nullptr;  // FAILED: the compiler's message
    int32_t line = 0;               // FAILED: the line it applies to
    Value import_error;             // IMPORT_FAILED, PROCESSOR_FAILED: the reported error
    // On failure, when the script had declared the private string constant
    // `stack_trace_lines`: its characters as bytes, so the loader can map the line back.
    bool has_line_table = false;
    std::string line_table;
    // Tokens scanned ahead to decide the kinds of brace expressions: at most the tokens
    // inside them, however deep they nest.
    uint64_t tokens_read_ahead = 0;
};

// Compiles the script's declarations and functions from the scanner into `script` and the
// Heap's program: on OK the code and line entries are appended to the code store, the
// functions are in the function table and every call is completed. On any other status
// nothing of the script remains in the program (its functions, code, constants and the
// static marks of its literals are undone), except the imports loaded on its behalf.
CompileResult compile_script(Heap* heap, Script* script, Scanner* scanner,
                             const ImportLoader& imports, const CompileOptions& options);
