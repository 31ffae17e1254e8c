// The loaded code of a Heap: the shared code store, the line table, the function table, the
// native functions and the registered scripts. The compiler fills these; the execution
// engine, stack traces and the loader read them.
//
// Code positions are byte offsets into the one code store. Position 0 is a placeholder and
// every native function owns one byte of its own, so a code position names either a native
// or a place inside exactly one script function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/value.h"

struct Heap;
struct Script;

// A host function callable from scripts: returns the result; a second result or an error
// goes into *error (left 0 when there is none).
using NativeFunction = Value (*)(Heap* heap, Value* error, int32_t count, Value* params,
                                 void* data);

// The code store may not grow beyond this many bytes.
constexpr uint32_t MAX_CODE_STORE = 0x800000;

// One (code position, source line) pair, recorded right after an instruction that can fail
// or call out, with the position of the byte that follows it.
struct LineEntry {
    uint32_t position;
    int32_t line;
};

struct FunctionRecord {
    int32_t id = 0;
    uint32_t code_start = 0;  // position of the function's check_stack
    uint32_t code_end = 0;    // position after its last instruction
    int32_t param_count = 0;
    bool is_private = false;
    Script* script = nullptr;
    uint32_t line_first = 0;  // line-table entries [line_first, line_end)
    uint32_t line_end = 0;
    uint32_t max_stack = 0;   // slots used above the parameters
    std::string key;          // name#arity
    void* translated = nullptr;  // the execution engine's form of the code, when made
};

struct ConstantRecord {
    Value value;
    bool is_private = false;
    int32_t declaration_index = 0;
    // Set when the constant copies another constant: that constant's script and name.
    Script* source_script = nullptr;
    std::string source_name;
};

struct Script {
    std::string file_name;  // the name it is registered under, e.g. "io/file.orl"
    std::vector<Script*> imports;
    std::unordered_map<std::string, Script*> aliases;
    std::unordered_map<std::string, ConstantRecord> constants;
    std::vector<std::string> constant_order;       // declaration order
    std::unordered_map<std::string, int32_t> variables;  // private ones negated
    std::unordered_map<std::string, int32_t> functions;  // key -> function id
    std::vector<int32_t> function_order;           // ids in declaration order
    Script* text_source = nullptr;  // the script whose text this one was made from, if any
};

struct NativeRecord {
    NativeFunction function = nullptr;
    void* data = nullptr;
    int32_t index = 0;
    int32_t param_count = 0;
    uint32_t code_position = 0;
};

struct Program {
    std::vector<uint8_t> code{0};  // the code store; byte 0 is a placeholder
    std::vector<LineEntry> lines;
    // By id; id 0 is never used. A reload points an old id at the new version's record, so
    // the records are owned separately.
    std::vector<FunctionRecord*> functions{nullptr};
    std::vector<FunctionRecord*> owned_functions;
    std::vector<NativeRecord*> natives;               // by index
    std::unordered_map<std::string, NativeRecord*> native_names;
    std::unordered_map<std::string, Script*> scripts;  // by file name
    std::vector<Script*> owned_scripts;  // every Script made, registered or replaced

    // Script loading.
    int32_t load_nesting = 0;      // load_script calls in progress
    int32_t compile_counter = 0;   // names of scripts made by script_compile
    int32_t reload_counter = 0;    // names of reloaded versions
    std::string load_error_text;   // the text load_error_text returned last

    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();
};

// The function whose code contains `position` (greatest start not above it), or nullptr.
const FunctionRecord* function_at(const Program& program, uint32_t position);

// The native whose placeholder byte is at `position`, or nullptr.
const NativeRecord* native_at(const Program& program, uint32_t position);

// The key a function is known by in its script, or a native by its registration.
const std::string* native_key(const Program& program, const NativeRecord* native);
