// The script loader: drives the compiler over a source text, loads imports through the
// callback with the nesting limit, retries in the forms a first attempt asked for, and
// reports failures as one value.

#include "loader/load_script.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "frontend/compiler.h"
#include "loader/lz4.h"
#include "loader/script_file.h"
#include "loader/token_pipeline.h"
#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/line_map.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

// Turns source text or a token array into a Script recorded in the heap's program, and turns
// failures into an error value that load_error_text later makes printable. The public loaders
// first return a script already loaded under the name, then compile a new one inside a LoadContext
// and register it only on success. Imports come back in through the callback, which usually ends
// in load_script again, so loads nest. The stock callbacks at the end differ in where they find
// the text: a directory, a table in memory, or nowhere.
Value make_string(Heap* heap, const std::string& text) {
    return create_string(heap, text.data(), int32_t(text.size()));
}

// Whether a message already names its place: ".orl(" digits "): ".
bool has_location(const std::string& text) {
    // In "lib/a.orl(12): bad" the match is at 5, the digits start at 10 and end at 12, where "): "
    // follows, so the place counts. The search goes on after a match without digits, since a later
    // one may still fit.
    for (size_t at = text.find(".orl("); at != std::string::npos; at = text.find(".orl(", at + 1)) {
        size_t i = at + 5, digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i > digits && text.compare(i, 3, "): ") == 0) return true;
    }
    return false;
}

// "file(line)" of a place in the script, mapped through its line table when it has one.
std::string location(Heap* heap, const std::string& file_name, const CompileResult& result) {
    MappedLine mapped;
    if (result.has_line_table &&
        map_line_through_table(heap, result.line_table, result.line, &mapped)) {
        return mapped.file + "(" + std::to_string(mapped.line) + ")";
    }
    return file_name + "(" + std::to_string(result.line) + ")";
}

// A callback's plain-string error gets the importing script's location in front.
Value locate_import_error(Heap* heap, const std::string& file_name, const CompileResult& result) {
    // Errors that are not plain strings, such as a [message, trace] pair, pass through unchanged.
    Value error = result.import_error;
    if (!is_string(heap, error)) return error;
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(heap, error, 0, -1, &text, &length) != 0) return error;
    std::string message(text, size_t(length));
    std::free(text);
    // With nested imports only the innermost importing place is added: once a message has become
    // "b.orl(3): script c not found", each outer script finds a location in it and leaves it
    // alone.
    if (has_location(message)) return error;
    return make_string(heap, location(heap, file_name, result) + ": " + message);
}

Value compile_error_value(Heap* heap, const std::string& file_name, const CompileResult& result) {
    switch (result.status) {
        case CompileStatus::IMPORT_FAILED: return locate_import_error(heap, file_name, result);
        // A token processor's error keeps its own value, trace included, so that load_error_text
        // can name the processor from it.
        case CompileStatus::PROCESSOR_FAILED: return result.import_error;
        case CompileStatus::CODE_LIMIT:
            return make_string(heap, file_name + ": maximum bytecode limit reached");
        case CompileStatus::OUT_OF_MEMORY: return make_string(heap, file_name + ": out of memory");
        case CompileStatus::TRANSLATION_FAILED:
            return make_string(heap, file_name + ": " + result.message);
        default:
            return make_string(heap, location(heap, file_name, result) + ": " +
                                         (result.message ? result.message : "syntax error"));
    }
}

// Compiles until an attempt succeeds or fails for good: a short jump that could not reach
// asks for long jumps, an own function taking over a short call for patchable calls. A
// restart does not run the `use` section again: it reads the tokens the first attempt
// was left with after it.
CompileResult compile_with_retries(Heap* heap, Script* script, LoadContext* context,
                                   const Script* reloaded) {
    ImportLoader imports;
    // Without a callback imports.load keeps its default, while the two hooks for the `use` section
    // are set in either case.
    if (context->callback) imports.load = load_import;
    imports.use = run_use;
    imports.end_use = run_end_use;
    imports.context = context;
    CompileOptions options;
    options.time_checks = heap_has_time_limit(heap);
    // A reload hands the compiler the old script's variables by pointer, so the old script must
    // outlive the compilation.
    if (reloaded) options.kept_variables = &reloaded->variables;
    for (;;) {
        Scanner scanner;
        // Tested anew in each round, because the context outlives an attempt: what one attempt
        // left in it decides whether the next reads tokens from restart_record or the text from
        // its beginning.
        if (context->token_input) {
            scanner_init_context_tokens(&scanner, *context, context->restart_record);
        } else {
            scanner_init_bytes(&scanner, context->text, context->text_length);
        }
        CompileResult result = compile_script(heap, script, &scanner, imports, options);
        // Each option is switched on at most once and stays on for later rounds, which bounds the
        // loop to three attempts. A request for an option that is already on is returned as a
        // failure instead of looping forever.
        if (result.status == CompileStatus::NEEDS_LONG_JUMPS && !options.long_jumps) {
            options.long_jumps = true;
        } else if (result.status == CompileStatus::NEEDS_PATCHABLE && !options.patchable_calls) {
            options.patchable_calls = true;
        } else {
            return result;
        }
    }
}

// Where a script's source comes from: text, or a checked token array.
struct SourceInput {
    const char* text = nullptr;
    size_t text_length = 0;
    // Non-null records select token input, and bytes must then be set too, as both are
    // dereferenced; text is ignored in that case. The arrays and the text are borrowed from the
    // caller.
    const std::vector<int32_t>* records = nullptr;
    const std::vector<uint8_t>* bytes = nullptr;
};

// Compiles a new Script (not registered) under the context of its own load; on failure
// *error receives the load error.
Script* compile_new_script(Heap* heap, const SourceInput& input, const std::string& file_name,
                           Value* error, LoadScriptCallback callback, void* callback_data,
                           const Script* reloaded) {
    Program& program = heap->program;
    auto* script = new Script;
    script->file_name = file_name;
    // The program takes ownership before compiling, so a script that fails to compile is still
    // held here, though no name leads to it.
    program.owned_scripts.push_back(script);

    LoadContext context;
    context.heap = heap;
    context.callback = callback;
    context.callback_data = callback_data;
    context.file_name = file_name;
    if (input.records) {
        context.token_input = true;
        // Copies, so that changes to the context's tokens during the load do not reach the
        // caller's arrays.
        context.records = *input.records;
        context.bytes = *input.bytes;
    } else {
        context.text = input.text;
        context.text_length = input.text_length;
    }
    // The nesting count and the current context must be undone in reverse order on every path,
    // which is why the result is examined only after both are restored. An import loaded during
    // compilation passes through here again, one level deeper.
    ++program.load_nesting;
    enter_load_context(heap, &context);
    CompileResult result = compile_with_retries(heap, script, &context, reloaded);
    leave_load_context(heap, &context);
    --program.load_nesting;
    if (result.status != CompileStatus::OK) {
        if (error) *error = compile_error_value(heap, file_name, result);
        return nullptr;
    }
    return script;
}

}  // namespace

Script* load_script(Heap* heap, const char* text, const char* file_name, Value* error,
                    LoadScriptCallback callback, void* callback_data) {
    // A loaded script wins over the text passed in; replacing its code takes reload_script.
    if (Script* existing = find_script(heap, file_name)) return existing;
    SourceInput input;
    input.text = text;
    input.text_length = std::strlen(text);
    Script* script = compile_new_script(heap, input, file_name, error, callback, callback_data,
                                        nullptr);
    // Registering only after success leaves the name free when a load fails, so a later call
    // compiles again.
    if (script) heap->program.scripts.emplace(file_name, script);
    return script;
}

Script* load_script_tokens(Heap* heap, const std::vector<int32_t>& records,
                           const std::vector<uint8_t>& bytes, const char* file_name, Value* error,
                           LoadScriptCallback callback, void* callback_data) {
    // As in load_script, a name already loaded is returned without looking at the tokens.
    if (Script* existing = find_script(heap, file_name)) return existing;
    SourceInput input;
    input.records = &records;
    input.bytes = &bytes;
    Script* script = compile_new_script(heap, input, file_name, error, callback, callback_data,
                                        nullptr);
    if (script) heap->program.scripts.emplace(file_name, script);
    return script;
}

Script* reload_script(Heap* heap, const char* text, const char* file_name, Value* error,
                      LoadScriptCallback callback, void* callback_data) {
    Script* old = find_script(heap, file_name);
    // With nothing to replace, this is an ordinary first load.
    if (!old) return load_script(heap, text, file_name, error, callback, callback_data);
    SourceInput input;
    input.text = text;
    input.text_length = std::strlen(text);
    Script* fresh = compile_new_script(heap, input, file_name, error, callback, callback_data, old);
    // Nothing in the old script has been changed up to this point, so after a failed reload it
    // goes on working with its old code.
    if (!fresh) return nullptr;
    Program& program = heap->program;
    // The new code gets a name of its own because the old record keeps the real one. Lacking the
    // .orl ending, this name cannot match one that the stock callbacks look up.
    fresh->file_name = "oriel:reload/" + std::to_string(++program.reload_counter);
    fresh->text_source = old;
    program.scripts.emplace(fresh->file_name, fresh);
    // emplace adds only names the old script lacks; a variable it already has keeps its index.
    for (const auto& [name, index] : fresh->variables) old->variables.emplace(name, index);
    // Existing references and compiled calls go through the old ids: point them at the new
    // records.
    for (const auto& [key, id] : fresh->functions) {
        // Keys carry the parameter count, so main#1 never replaces main#2. If main#1 had id 7 and
        // its new version has id 42, id 7 is redirected to 42 and references made earlier stay
        // usable.
        auto found = old->functions.find(key);
        if (found != old->functions.end()) {
            redirect_function(heap, size_t(found->second), size_t(id));
        }
    }
    // The caller gets the old record, so Script pointers held from before the reload remain the
    // right ones.
    return old;
}

Script* find_script(Heap* heap, const char* file_name) {
    // The name must match exactly, with its .orl ending where it was loaded with one.
    auto found = heap->program.scripts.find(file_name);
    return found == heap->program.scripts.end() ? nullptr : found->second;
}

Value get_function(Heap*, const Script* script, const char* key) {
    // Accepting null lets a caller pass on the result of find_script unchecked; a missing script
    // and a missing function both give none.
    if (!script) return NONE_VALUE;
    auto found = script->functions.find(key);
    if (found == script->functions.end()) return NONE_VALUE;
    return Value{FUNCREF_BASE + found->second, 1};
}

namespace {

// The innermost message of an error value: nested error values in the message position are
// unwrapped.
Value innermost_message(Heap* heap, Value error) {
    // An error value is a pair of message and trace, so [["bad", t1], t2] leads to "bad". The
    // bound ends the walk for an array that contains itself.
    for (int guard = 0; guard < 1000; ++guard) {
        if (!is_array(heap, error) || is_string(heap, error)) return error;
        int32_t length = 0;
        Value message;
        if (get_array_length(heap, error, &length) != 0 || length != 2 ||
            get_array_elem(heap, error, 0, &message) != 0) {
            return error;
        }
        error = message;
    }
    return error;
}

std::string string_text(Heap* heap, Value v) {
    char* text = nullptr;
    int32_t length = 0;
    // The buffer from get_string belongs to the caller and is freed after copying; a failed read
    // gives an empty string.
    if (get_string(heap, v, 0, -1, &text, &length) != 0) return std::string();
    std::string result(text, size_t(length));
    std::free(text);
    return result;
}

// The token processor named by a stack trace of an error raised while it ran, if any.
std::string processor_in_trace(Heap* heap, Value error) {
    Value trace;
    int32_t length = 0;
    if (get_array_elem(heap, error, 1, &trace) != 0 || get_array_length(heap, trace, &length) != 0) {
        return std::string();
    }
    for (int32_t i = 0; i < length; ++i) {
        Value entry;
        if (get_array_elem(heap, trace, i, &entry) != 0 || !is_string(heap, entry)) continue;
        std::string line = string_text(heap, entry);
        // Entries are searched from the start of the trace, and meeting this one before any
        // processor means that none is named.
        if (line.rfind("script_query#5", 0) == 0) return std::string();
        // An entry such as "run(tools/gen.orl:14)" gives the file tools/gen.orl, and the result is
        // tools/gen. The last parenthesis and colon are used, and entries without that shape are
        // skipped.
        size_t open = line.rfind('('), colon = line.rfind(':');
        if (open == std::string::npos || colon == std::string::npos || colon < open) continue;
        std::string file = line.substr(open + 1, colon - open - 1);
        Script* script = find_script(heap, file.c_str());
        // Only a script loaded in this heap that defines process_tokens#3 counts as a processor.
        if (script && script->functions.count("process_tokens#3")) {
            return file.size() > 4 && file.compare(file.size() - 4, 4, ".orl") == 0
                       ? file.substr(0, file.size() - 4)
                       : file;
        }
    }
    return std::string();
}

}  // namespace

const char* load_error_text(Heap* heap, Value error) {
    std::string text;
    if (is_string(heap, error)) {
        text = string_text(heap, error);
    } else if (is_array(heap, error) && is_string(heap, innermost_message(heap, error))) {
        Value message = innermost_message(heap, error);
        text = string_text(heap, message);
        if (has_location(text)) {
            // The error value whose message this is carries the trace to search.
            Value holder = error;
            // This follows the same first elements as innermost_message, so it stops at the pair
            // directly around the message. For [["bad", t1], t2] that is the inner pair, and t1 is
            // searched.
            for (Value m; get_array_elem(heap, holder, 0, &m) == 0 && !(m == message);) holder = m;
            std::string processor = processor_in_trace(heap, holder);
            if (!processor.empty()) text += " [" + processor + "]";
        }
    } else if (append_value_text(heap, error, true, &text) != 0) {
        text = "out of memory";
    }
    mask_control_characters(&text);
    // The text is kept in the program, so the returned pointer holds only until the next call for
    // this heap.
    heap->program.load_error_text = std::move(text);
    return heap->program.load_error_text.c_str();
}

// ---- Stock callbacks ----

namespace {

bool is_reserved_device_name(std::string component) {
    // Only the part before the first dot counts: "con.txt" is reserved like "CON", and "com1.x"
    // like "COM1", while "COM10" is five characters long and passes.
    component = component.substr(0, component.find('.'));
    for (char& ch : component) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (component == "CON" || component == "PRN" || component == "AUX" || component == "NUL") {
        return true;
    }
    return component.size() == 4 && (component.compare(0, 3, "COM") == 0 ||
                                      component.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(component[3]));
}


Script* fail_with(Heap* heap, Value* error, const std::string& message) {
    if (error) *error = make_string(heap, message);
    return nullptr;
}

}  // namespace

// Script names are '/'-separated components of letters, digits, "_", space, "-" and ".",
// where "." neither starts nor ends a component: nothing can climb out of the directory.
bool is_valid_script_name(const std::string& name) {
    if (name.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string component = name.substr(start, end == std::string::npos ? end : end - start);
        // The empty check rejects a leading, trailing or doubled slash, and the dot checks reject
        // "." and "..".
        if (component.empty() || component.front() == '.' || component.back() == '.') return false;
        for (char ch : component) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != ' ' &&
                ch != '-' && ch != '.') {
                return false;
            }
        }
        if (is_reserved_device_name(component)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

Script* load_from_directory(Heap* heap, const char* name, Value* error, void* data) {
    std::string file_name = std::string(name) + ".orl";
    // Looking for a loaded script comes before the name check, so one registered under a name this
    // check would refuse can still be imported.
    if (Script* existing = find_script(heap, file_name.c_str())) return existing;
    if (!is_valid_script_name(name)) {
        return fail_with(heap, error, std::string("invalid script file name ") + name + " given");
    }
    // The data word is the directory's path as a C string. It is handed on with this callback, so
    // imports are looked up from the same directory, not from the importing script's folder.
    std::string path = std::string(static_cast<const char*>(data)) + "/" + file_name;
    std::string text;
    switch (read_script_file(path.c_str(), &text)) {
        case ScriptFileStatus::OK: break;
        case ScriptFileStatus::NOT_FOUND:
            return fail_with(heap, error, std::string("script ") + name + " not found");
        case ScriptFileStatus::NOT_A_FILE:
        case ScriptFileStatus::READ_FAILED:
            return fail_with(heap, error, std::string("reading of script ") + name + " failed");
        case ScriptFileStatus::OUT_OF_MEMORY: return fail_with(heap, error, "out of memory");
    }
    return load_script(heap, text.c_str(), file_name.c_str(), error, load_from_directory, data);
}

Script* load_from_table(Heap* heap, const char* name, Value* error, void* data) {
    std::string file_name = std::string(name) + ".orl";
    if (Script* existing = find_script(heap, file_name.c_str())) return existing;
    // The table ends at an entry with a null name, and its names include the .orl ending.
    for (auto* entry = static_cast<const ScriptTableEntry*>(data); entry->name; ++entry) {
        if (file_name != entry->name) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(entry->text);
        // A first byte of 0xFF marks a compressed entry. The length is tested first, so an empty
        // entry's bytes are not read.
        if (entry->length == 0 || bytes[0] != 0xFF) {
            // The copy supplies the terminating zero that load_script's strlen needs, as the entry
            // itself carries only a length.
            std::string text(entry->text, entry->length);
            return load_script(heap, text.c_str(), file_name.c_str(), error, load_from_table, data);
        }
        uint32_t length = 0;
        uint8_t* text = decompress_stored_entry(bytes, entry->length, &length);
        if (!text) {
            return fail_with(heap, error, std::string("script ") + name + " cannot be uncompressed");
        }
        Script* script = load_script(heap, reinterpret_cast<char*>(text), file_name.c_str(), error,
                                     load_from_table, data);
        // The decompressed text has to last through load_script, and is freed whether or not that
        // succeeded.
        std::free(text);
        return script;
    }
    return fail_with(heap, error, std::string("script ") + name + " not found");
}

Script* refuse_loading(Heap* heap, const char* name, Value* error, void*) {
    std::string file_name = std::string(name) + ".orl";
    // Scripts already loaded still resolve here; only a name that would need loading fails.
    if (Script* existing = find_script(heap, file_name.c_str())) return existing;
    return fail_with(heap, error, "tried to load script " + file_name +
                                      " during resolving of function references with loading "
                                      "disabled");
}
