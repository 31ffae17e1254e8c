// Terminal output natives (print, log, progress, prompt, beep) and set_log_function#1,
// which swaps log#1 for a trampoline into a script function. The trampoline passes a log
// call made by the log function itself to the previous log#1, so logging never recurses.

#include "io/system_natives.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "io/terminal_output.h"
#include "runtime/oriel.h"

namespace {

// The text of a value: a string's characters, anything else in its compact text form.
int value_text(Heap* heap, Value v, std::string* text) {
    char* chars = nullptr;
    int32_t length = 0;
    int code = is_string(heap, v) ? get_string(heap, v, 0, -1, &chars, &length)
                                  : to_string(heap, v, false, &chars, &length);
    if (code) return code;
    text->assign(chars, size_t(length));
    std::free(chars);
    return OK;
}

// Control characters become '?': all below 32 but tab and (unless `keep_line_feed` is
// false) line feed.
void mask_controls(std::string* text, bool keep_line_feed) {
    for (char& c : *text) {
        if (static_cast<unsigned char>(c) < 32 && c != '\t' && (c != '\n' || !keep_line_feed)) {
            c = '?';
        }
    }
}

// 0, an ErrorCode, or CONSOLE_LOCK_FAILED.
constexpr int CONSOLE_LOCK_FAILED = 1;

int write_text(Heap* heap, Value v, FILE* stream, TerminalLine kind) {
    std::string text;
    int code = value_text(heap, v, &text);
    if (code) return code;
    mask_controls(&text, kind != TerminalLine::PROGRESS);
    return terminal_write(stream, text, kind) ? OK : CONSOLE_LOCK_FAILED;
}

Value fail_write(Heap* heap, Value* error, int status) {
    if (status == CONSOLE_LOCK_FAILED) return native_fail(heap, error, "can't lock console");
    return error_from_code(heap, error, status);
}

Value write_value(Heap* heap, Value* error, Value v, FILE* stream, TerminalLine kind) {
    int status = write_text(heap, v, stream, kind);
    return status ? fail_write(heap, error, status) : NONE_VALUE;
}

Value native_print(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return write_value(heap, error, params[0], stdout, TerminalLine::LINE);
}

Value native_log(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return write_value(heap, error, params[0], stderr, TerminalLine::LINE);
}

Value native_progress(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return write_value(heap, error, params[0], stdout, TerminalLine::PROGRESS);
}

// Reads one line from an interactive standard input, without its line ending.
std::string read_line() {
    std::string line;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, stdin)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// prompt#1; data: the ScriptLookup given at registration.
Value native_prompt(Heap* heap, Value* error, int32_t, Value* params, void* data) {
    auto lookup = reinterpret_cast<ScriptLookup>(data);
    Script* console = lookup ? lookup(heap, "io/console.orl") : nullptr;
    if (!console) return native_fail(heap, error, "script io/console must be imported");
    if (stdin_interactive() && stdout_interactive()) {
        Value args[2] = {params[0], int_value(0)};
        return run_function(heap, console, "prompt#2", error, 2, args);
    }
    int status = write_text(heap, params[0], stdout, TerminalLine::PARTIAL);
    if (status) return fail_write(heap, error, status);
    std::string line = stdin_interactive() ? read_line() : std::string();
    Value result = create_string(heap, line.data(), int32_t(line.size()));
    if (!result.value) return native_fail(heap, error, "out of memory");
    return result;
}

Value native_beep(Heap*, Value*, int32_t, Value*, void*) {
    if (stdout_interactive()) terminal_write(stdout, "\a", TerminalLine::PARTIAL);
    return NONE_VALUE;
}

// ---- Replaceable log function ----

// Per Heap, made by the first set_log_function#1 call: the log#1 it replaced and the
// script function that now receives log calls.
struct LogRedirect {
    NativeFunction previous = nullptr;
    void* previous_data = nullptr;
    Value function = NONE_VALUE;
    bool running = false;
};

int redirect_key = 0;

Value log_trampoline(Heap* heap, Value* error, int32_t count, Value* params, void* data) {
    auto* redirect = static_cast<LogRedirect*>(data);
    if (redirect->running) {
        if (!redirect->previous) return NONE_VALUE;
        return redirect->previous(heap, error, count, params, redirect->previous_data);
    }
    redirect->running = true;
    Value failure = NONE_VALUE;
    call_function(heap, redirect->function, 1, &failure, params);
    if (failure.value || failure.is_ref) dump_value(heap, failure, true);
    redirect->running = false;
    return NONE_VALUE;
}

void free_redirect(void* data) { delete static_cast<LogRedirect*>(data); }

Value native_set_log_function(Heap* heap, Value* error, int32_t, Value* params, void*) {
    alloc_heap_key(&redirect_key);
    auto* redirect = static_cast<LogRedirect*>(get_heap_data(heap, redirect_key));
    Value function = params[0];
    if (function.value == 0 && !function.is_ref) {
        if (redirect) register_native_function(heap, "log#1", redirect->previous, redirect->previous_data);
        return NONE_VALUE;
    }
    if (!is_function_ref(heap, function)) return native_fail(heap, error, "invalid function reference");
    if (!redirect) {
        redirect = new (std::nothrow) LogRedirect;
        if (!redirect) return native_fail(heap, error, "out of memory");
        redirect->previous = get_native_function(heap, "log#1", &redirect->previous_data);
        if (set_heap_data(heap, redirect_key, redirect, free_redirect) != OK) {
            return native_fail(heap, error, "out of memory");
        }
    }
    redirect->function = function;
    if (!register_native_function(heap, "log#1", log_trampoline, redirect)) {
        return native_fail(heap, error, "out of memory");
    }
    return NONE_VALUE;
}

}  // namespace

bool register_log_natives(Heap* heap, ScriptLookup lookup) {
    const NativeEntry entries[] = {
        {"print#1", native_print},
        {"log#1", native_log},
        {"prompt#1", native_prompt, reinterpret_cast<void*>(lookup)},
        {"progress#1", native_progress},
        {"beep#0", native_beep},
        {"set_log_function#1", native_set_log_function},
    };
    return register_natives(heap, entries);
}
