// The compiler: turns one script's tokens into bytecode, function records and declarations
// of a Heap. It is driven by the script loader, which supplies the scanner (over source text
// or a processed token array), loads imports through its callback and restarts a compilation
// in the forms the first attempt asked for.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/tokenizer.h"
#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

// How the loader gets the Script of an `import`: returns it, or nullptr with *error set
// (a plain string or an error value, as the load callback gave it).
struct ImportLoader {
    Script* (*load)(void* context, const char* name, Value* error) = nullptr;
    void* context = nullptr;
};

struct CompileOptions {
    bool long_jumps = false;        // every forward jump in the long form
    bool patchable_calls = false;   // every resolved call through a patchable const_i32
    bool time_checks = false;       // check_time_limit before backward jumps and calls
};

enum class CompileStatus : uint8_t {
    OK,
    FAILED,              // error message and line are set
    NEEDS_LONG_JUMPS,    // a short jump could not reach: compile again with long jumps
    NEEDS_PATCHABLE,     // an own function must take over a short call: compile again
    IMPORT_FAILED,       // the load callback failed; the error value is set
    CODE_LIMIT,          // the code store would exceed its limit
    TRANSLATION_FAILED,  // the engine refused the code; the message is set
    OUT_OF_MEMORY,
};

struct CompileResult {
    CompileStatus status = CompileStatus::OK;
    const char* message = nullptr;  // FAILED: the compiler's message
    int32_t line = 0;               // FAILED: the line it applies to
    Value import_error;             // IMPORT_FAILED: what the callback reported
};

// Compiles the script's declarations and functions from the scanner into `script` and the
// Heap's program: on OK the code and line entries are appended to the code store, the
// functions are in the function table and every call is completed. On any other status
// nothing of the script remains in the program (its functions, code, constants and the
// static marks of its literals are undone), except the imports loaded on its behalf.
CompileResult compile_script(Heap* heap, Script* script, Scanner* scanner,
                             const ImportLoader& imports, const CompileOptions& options);
