// Loading scripts into a Heap: compiling a source text under a file name with its imports,
// finding loaded scripts and their functions, turning a load error into one line of text,
// and the stock load callbacks.
#pragma once

#include <string>
#include <vector>

#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

// Supplies the Script of an imported name (without extension): returns it, or nullptr with
// an error value or plain string in *error when `error` is given. Normally ends in load_script.
using LoadScriptCallback = Script* (*)(Heap* heap, const char* name, Value* error, void* data);

// Imports nest at most this deep.
constexpr int32_t MAX_LOAD_NESTING = 100;

// Compiles `text` as the script `file_name` (e.g. "io/file.orl") and registers it. A script
// already registered under that name is returned at once and the text ignored. On failure
// nothing of the script stays and *error (when given) receives a string "file(line): message"
// or the error the load callback reported.
Script* load_script(Heap* heap, const char* text, const char* file_name, Value* error,
                    LoadScriptCallback callback, void* callback_data);

// Compiles the script from a token array (checked records and the bytes their offsets point
// into) instead of text; otherwise as load_script.
Script* load_script_tokens(Heap* heap, const std::vector<int32_t>& records,
                           const std::vector<uint8_t>& bytes, const char* file_name, Value* error,
                           LoadScriptCallback callback, void* callback_data);

// As load_script when no script of that name exists. Otherwise the text is compiled as a new
// version, registered as "oriel:reload/N", in which every variable of the old version keeps
// its index (and value); the old Script gains the new variables, and the function-table
// entry of every old function the new version also defines now leads to the new code, so
// existing references and compiled calls run it. Returns the old Script.
Script* reload_script(Heap* heap, const char* text, const char* file_name, Value* error,
                      LoadScriptCallback callback, void* callback_data);

Script* find_script(Heap* heap, const char* file_name);

// The reference (id + 0x7C0000) of the function `key` (name#arity) of the script, private
// functions included; the integer 0 when there is none.
Value get_function(Heap* heap, const Script* script, const char* key);

// One line describing a load error (control characters replaced by "?"). The text belongs to
// the heap and stays valid until the next call.
const char* load_error_text(Heap* heap, Value error);

// Stock callbacks. `load_from_directory` takes a directory path as data; `load_from_table`
// a ScriptTableEntry array ending with an entry whose name is nullptr; `refuse_loading`
// returns only scripts that are already loaded.
struct ScriptTableEntry {
    const char* name;  // with ".orl"
    const char* text;  // source text, or a compressed block (first byte 0xFF)
    uint32_t length;   // bytes of `text`
};
Script* load_from_directory(Heap* heap, const char* name, Value* error, void* data);

// The directory loader's name rule: '/'-separated non-empty components of letters, digits,
// "_", space, "-" and ".", "." neither first nor last in a component, and no device name of
// the Windows family (CON, PRN, AUX, NUL, COMn, LPTn): a name can never leave its folder.
bool is_valid_script_name(const std::string& name);
Script* load_from_table(Heap* heap, const char* name, Value* error, void* data);
Script* refuse_loading(Heap* heap, const char* name, Value* error, void* data);
