// Error values and their stack traces. The trace is read off the Heap's stack: every call
// leaves a return marker (the code position after the call, or a native's own position),
// so walking the stack from the top finds the active calls innermost first.

#include "runtime/errors.h"

#include <algorithm>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/line_map.h"
#include "runtime/oriel.h"

namespace {

// Builds error values by turning code positions into readable trace lines. make_error_value is the
// core: it allocates the pair of message and trace, then hands each position to trace_line, which
// looks up the surrounding function and applies names and line mappings that the script supplies
// as constants. The other creators end up there. When memory runs out, the result is a shorter
// trace or a plain nonzero value, not a failure.
Value new_string(Heap* heap, const std::string& text) {
    return create_string(heap, text.data(), int32_t(text.size()));
}

// The text of a string constant of the script, if it has one of that name.
bool string_constant(Heap* heap, const Script* script, const std::string& name, std::string* out) {
    auto found = script->constants.find(name);
    if (found == script->constants.end()) return false;
    Value value = found->second.value;
    if (!is_string(heap, value)) return false;
    char* text = nullptr;
    int32_t length = 0;
    // get_string hands over a malloc'ed copy that is freed below. On failure *out stays untouched,
    // which trace_line relies on to keep its default name.
    if (get_string(heap, value, 0, -1, &text, &length) != 0) return false;
    out->assign(text, size_t(length));
    std::free(text);
    return true;
}

int32_t line_at(const Program& program, const FunctionRecord& function, uint32_t position) {
    auto first = program.lines.begin() + function.line_first;
    auto last = program.lines.begin() + std::min<size_t>(function.line_end, program.lines.size());
    auto found = std::lower_bound(first, last, position,
                                  [](const LineEntry& e, uint32_t p) { return e.position < p; });
    return found != last && found->position == position ? found->line : 0;
}

}  // namespace

std::string trace_line(Heap* heap, uint32_t position) {
    const Program& program = heap->program;
    if (const NativeRecord* native = native_at(program, position)) {
        const std::string* key = native_key(program, native);
        return key ? *key : "(replaced native function)";
    }
    const FunctionRecord* function = function_at(program, position);
    if (!function || !function->script) return std::string();
    const Script* script = function->script;
    std::string name = function->key;
    // A script can rename a function in traces: for the key "f#1" the constant "function_f_1"
    // replaces the name. The key must contain a '#'.
    std::string renamed = "function_" + name;
    renamed[renamed.rfind('#')] = '_';
    string_constant(heap, script, renamed, &name);
    int32_t line = line_at(program, *function, position);
    std::string file = script->text_source ? script->text_source->file_name : script->file_name;
    // A script rewritten by token processors maps its lines back to the text before them.
    auto table = script->constants.find("stack_trace_lines");
    MappedLine mapped;
    if (table != script->constants.end() &&
        map_line_through_string(heap, table->second.value, line, &mapped)) {
        file = mapped.file;
        line = mapped.line;
        if (mapped.has_function) name = mapped.function;
    }
    // A script constant holding an empty string lands here too, which hides that function from
    // traces.
    if (name.empty()) return std::string();
    return name + " (" + file + ":" + std::to_string(line) + ")";
}

Value make_error_value(Heap* heap, Value message, int64_t position, int32_t stack_top,
                       bool skip_top) {
    ErrorReserve reserve(heap);
    Value error = create_array(heap, 2);
    Value trace = create_array(heap, 0);
    // The fallback is nonzero even for a message of 0, so the result still reads as an error.
    if (!error.value || !trace.value) return message.value ? message : int_value(1);
    if (set_array_elem(heap, error, 0, message) != 0 || set_array_elem(heap, error, 1, trace) != 0) {
        return message.value ? message : int_value(1);
    }
    // Returns false only when memory runs out, which ends the walk; a position without a line is
    // passed over and the walk goes on.
    auto append_line = [&](uint32_t at) {
        std::string line = trace_line(heap, at);
        if (line.empty()) return true;
        Value text = new_string(heap, line);
        return text.value && append_array_elem(heap, trace, text) == 0;
    };
    // A negative position means there is no failing instruction to list first.
    bool ok = position < 0 || append_line(uint32_t(position));
    bool skipped = !skip_top;
    for (int32_t i = std::min(stack_top, heap->stack_length) - 1; ok && i >= 0; --i) {
        if (!is_return_marker(heap->stack_data[i], heap->stack_flags[i])) continue;
        if (!skipped) {
            skipped = true;
            continue;
        }
        // Clears bit 31 to get the position back: 0x80000123 becomes 0x123.
        ok = append_line(uint32_t(heap->stack_data[i]) & 0x7FFFFFFFu);
    }
    // Reached with ok false as well: the lines gathered so far are kept.
    return error;
}

Value create_error(Heap* heap, Value message) {
    return make_error_value(heap, message, -1, heap->stack_length, false);
}

Value create_error_string(Heap* heap, const char* text) {
    if (!text) return int_value(1);
    ErrorReserve reserve(heap);
    Value message = create_string(heap, text, -1);
    if (!message.value) return int_value(1);
    return create_error(heap, message);
}

Value error_from_code(Heap* heap, Value* error, int code) {
    // Codes outside the table, such as 0 or -15, take the integer 1.
    const char* message = code <= -1 && code >= -14 ? get_error_message(code) : nullptr;
    *error = message ? create_error_string(heap, message) : int_value(1);
    return NONE_VALUE;
}
