// Token natives. They act on the innermost compilation in progress (its callback, tokens,
// file name and postprocessors) and refuse to run when no script is compiling. Texts they
// take are byte strings: an element up to 255 is one byte of UTF-8.

#include "loader/script_natives.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/token_pipeline.h"
#include "runtime/errors.h"
#include "runtime/heap.h"
#include "runtime/line_map.h"
#include "runtime/native.h"
#include "runtime/oriel.h"

namespace {

// Natives through which a running token processor works on the script being compiled: it adds
// tokens to its arrays, converts string literals, inspects or compiles other scripts, names source
// lines and registers later steps. Natives that differ only in arity or input form mostly funnel
// into one shared helper. Loading goes back through the callback of the active LoadContext, and
// program.load_nesting is checked first, so natives cannot nest imports without bound. Failures
// are written to *error while the native returns NONE_VALUE, and the helpers pass that convention
// upwards. The table at the end binds names to functions, and register_script_natives installs it
// in a heap.
constexpr char MSG_OUTSIDE[] = "cannot be called outside token processing";
constexpr char MSG_TOKENS_ARRAY[] = "tokens must be an array";
constexpr char MSG_SYNTAX[] = "syntax error";
constexpr char MSG_NESTING[] = "maximum import recursion limit reached";
constexpr char MSG_LINE_INTEGER[] = "line must be an integer";
constexpr char MSG_NAME_STRING[] = "script name must be a string";

// A zero .value in the result means the string could not be created, and callers test for that
// before storing it. The size is narrowed to 32 bits, so the text must fit that range.
Value make_string(Heap* heap, const std::string& text) {
    return create_string(heap, text.data(), int32_t(text.size()));
}

// Copies the whole string (offset 0, length -1) into *out and frees the buffer get_string handed
// over. On failure *out keeps its old content. Any array is tried, so a caller that insists on a
// string value must test is_string itself.
bool string_text(Heap* heap, Value v, std::string* out) {
    char* text = nullptr;
    int32_t length = 0;
    if (!is_array(heap, v) || get_string(heap, v, 0, -1, &text, &length) != 0) return false;
    out->assign(text, size_t(length));
    std::free(text);
    return true;
}

// Whether a value is an error value: [message, trace array].
bool is_error_value(Heap* heap, Value v) {
    // Strings are arrays too, so they are ruled out explicitly before the length and the second
    // element are looked at.
    int32_t length = 0;
    Value trace;
    return is_array(heap, v) && !is_string(heap, v) && get_array_length(heap, v, &length) == 0 &&
           length == 2 && get_array_elem(heap, v, 1, &trace) == 0 && is_array(heap, trace);
}

// A string of the characters of decoded literal text (0xFF standing for the character 0).
Value string_from_decoded(Heap* heap, const uint8_t* bytes, int32_t length) {
    // Each character becomes one element, so the array is sized by characters and not by bytes;
    // `length` is only an upper bound for the reservation.
    std::vector<Value> chars;
    chars.reserve(size_t(length));
    for (int32_t i = 0; i < length;) {
        uint8_t b = bytes[i];
        // The lead byte gives the number of continuation bytes. 0xFF must be tested first, or it
        // would pass as a four-byte lead; it never occurs in UTF-8, so it can stand for character
        // 0 without ambiguity. Example: C3 A9 has extra = 1, the mask 0x3F >> 1 leaves 3, and 3 <<
        // 6 | 0x29 gives 0xE9.
        int extra = b == 0xFF ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        int32_t cp = b == 0xFF ? 0 : extra == 0 ? b : b & (0x3F >> extra);
        // The second condition keeps a sequence cut short at the end of the buffer from reading
        // past it.
        for (int k = 1; k <= extra && i + k < length; ++k) cp = cp << 6 | (bytes[i + k] & 0x3F);
        chars.push_back(int_value(cp));
        i += 1 + extra;
    }
    Value text = create_array(heap, int32_t(chars.size()));
    if (!text.value) return NONE_VALUE;
    if (!chars.empty() && set_array_range(heap, text, 0, int32_t(chars.size()), chars.data()) != 0) {
        return NONE_VALUE;
    }
    // The elements are stored as a plain array first and only then marked as a string. The flag is
    // also set when there are no characters, so an empty literal still yields a string and not an
    // empty array.
    heap->slots[text.value].flags |= SLOT_STRING;
    return text;
}

// Decodes a literal token's text to its characters; false when it is not well formed.
bool decode_to_chars(const uint8_t* literal, int32_t length, std::vector<int32_t>* chars) {
    // Two passes: measure_literal validates the literal and gives the decoded size, then
    // decode_literal fills a buffer with one byte to spare. Characters are appended to *chars,
    // which is not cleared here.
    LiteralStats stats;
    if (!measure_literal(literal, length, &stats)) return false;
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[size_t(stats.utf8_length) + 1]);
    int32_t n = 0;
    if (!decode_literal(literal, length, decoded.get(), stats.utf8_length + 1, &n)) return false;
    for (int32_t i = 0; i < n;) {
        uint8_t b = decoded[size_t(i)];
        // The same decoding as in string_from_decoded, including 0xFF for character 0; a change to
        // one belongs in the other.
        int extra = b == 0xFF ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        int32_t cp = b == 0xFF ? 0 : extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < n; ++k) cp = cp << 6 | (decoded[size_t(i + k)] & 0x3F);
        chars->push_back(cp);
        i += 1 + extra;
    }
    return true;
}

// The line table a token stream declares: const @stack_trace_lines = "...";
bool find_line_table(const std::vector<int32_t>& records, const std::vector<uint8_t>& bytes,
                     std::string* table) {
    static const char NAME[] = "stack_trace_lines";
    size_t count = records.size() / TOK_SIZE;
    auto at = [&](size_t token, int field) { return records[token * TOK_SIZE + size_t(field)]; };
    // Looks for five consecutive tokens. Writing the bound as i + 4 < count avoids subtracting
    // from an unsigned count, which would wrap for streams of fewer than four tokens.
    for (size_t i = 0; i + 4 < count; ++i) {
        if (at(i, TOK_type) != KW_CONST || at(i + 1, TOK_type) != symbol_code("@") ||
            at(i + 2, TOK_type) != TOK_IDENT || at(i + 3, TOK_type) != symbol_code("=") ||
            at(i + 4, TOK_type) != TOK_STRING) {
            continue;
        }
        int32_t off = at(i + 2, TOK_off), len = at(i + 2, TOK_len);
        // The length is compared first, so memcmp only runs on an identifier of exactly the right
        // size and a longer name with the same beginning does not match.
        if (len != int32_t(sizeof NAME - 1) || std::memcmp(bytes.data() + off, NAME, sizeof NAME - 1)) {
            continue;
        }
        std::vector<int32_t> chars;
        // The first declaration found decides: if its literal does not decode, or holds a
        // character that is no byte, the search ends with false and later declarations are not
        // tried.
        if (!decode_to_chars(bytes.data() + at(i + 4, TOK_off), at(i + 4, TOK_len), &chars)) {
            return false;
        }
        table->clear();
        for (int32_t ch : chars) {
            // The table is binary data with one byte per character, so a character above 255
            // cannot belong to it. *table may be partly filled at this point, and callers use it
            // only after a true result.
            if (ch > 255) return false;
            table->push_back(char(ch));
        }
        return true;
    }
    return false;
}

// "file(line)", mapped through the stream's table when one covers the line.
Value script_line_text(Heap* heap, const std::string& file_name, const std::vector<int32_t>& records,
                       const std::vector<uint8_t>& bytes, int32_t line) {
    std::string table;
    MappedLine mapped;
    std::string file = file_name;
    // File and line are replaced together, and only when a table exists and covers the line.
    // Otherwise the arguments are used as given: "a.orl" and 7 become "a.orl(7)".
    if (find_line_table(records, bytes, &table) &&
        map_line_through_table(heap, table, line, &mapped)) {
        file = mapped.file;
        line = mapped.line;
    }
    return make_string(heap, file + "(" + std::to_string(line) + ")");
}

// Reads an optional range (offset, length) of a text argument as bytes without 0.
Value read_text_argument(Heap* heap, Value* error, Value text, const Value* range,
                         std::string* bytes) {
    // Without a range the whole text is read. With one, `range` points at two neighbouring
    // parameters, offset then length. Success is the integer 1 and failure a zero value with
    // *error already set, so callers test .value and return NONE_VALUE without reporting again.
    int32_t offset = 0, length = -1;
    if (range) {
        if (range[0].is_ref || range[1].is_ref) {
            return native_fail(heap, error, "offset and length must be integers");
        }
        offset = range[0].value;
        length = range[1].value;
    }
    if (int code = read_text_bytes(heap, text, offset, length, bytes)) {
        return error_from_code(heap, error, code);
    }
    // Script text is later handed to load_script as a C string, which would silently end at an
    // embedded zero byte, so such text is refused here.
    if (bytes->find('\0') != std::string::npos) return native_fail(heap, error, MSG_NULL_TERMINATED);
    return int_value(1);
}

// ---- Natives ----

Value tokens_parse(Heap* heap, Value* error, Value* params, const Value* range, Value line) {
    // Works in two stages: everything is checked and tokenized into local vectors first, and only
    // then are the two script arrays extended. A bad argument or a syntax error therefore leaves
    // both arrays as they were.
    if (!active_load_context(heap)) return native_fail(heap, error, MSG_OUTSIDE);
    Value tokens = params[0], source = params[1];
    if (!is_array(heap, tokens) || is_string(heap, tokens)) return native_fail(heap, error, MSG_TOKENS_ARRAY);
    std::string bytes;
    if (!read_text_argument(heap, error, params[2], range, &bytes).value) return NONE_VALUE;
    if (line.is_ref) return native_fail(heap, error, MSG_LINE_INTEGER);
    int32_t source_length = 0, token_length = 0;
    if (!is_array(heap, source) || get_array_length(heap, source, &source_length) != 0 ||
        get_array_length(heap, tokens, &token_length) != 0) {
        return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    }
    std::vector<int32_t> records;
    // The old source length is passed as the base of the token offsets, because the new bytes are
    // appended to `source` from that position. With 10 bytes already there, a token at the start
    // of the text gets offset 10.
    if (!tokenize_leniently(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                            line.value, source_length, &records)) {
        return native_fail(heap, error, MSG_SYNTAX);
    }
    // Array lengths are 32-bit, so both sums are formed in 64 bits before the narrowing casts
    // below rely on them.
    if (int64_t(source_length) + int64_t(bytes.size()) > INT32_MAX ||
        int64_t(token_length) + int64_t(records.size()) > INT32_MAX) {
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    int32_t grown = source_length + int32_t(bytes.size());
    // The source grows before the tokens do, so the bytes are in place before any record refers to
    // them. Each later failure cuts back what has been extended so far, keeping the two arrays
    // consistent with each other.
    if (int code = set_array_length(heap, source, grown)) return error_from_code(heap, error, code);
    if (int code = set_array_bytes(heap, source, source_length, int32_t(bytes.size()),
                                   reinterpret_cast<const uint8_t*>(bytes.data()))) {
        (void)set_array_length(heap, source, source_length);
        return error_from_code(heap, error, code);
    }
    std::vector<Value> elements(records.size());
    for (size_t i = 0; i < records.size(); ++i) elements[i] = int_value(records[i]);
    int code = set_array_length(heap, tokens, token_length + int32_t(elements.size()));
    // Text without tokens, such as an empty one, gives no records; the range write is then
    // skipped.
    if (!code && !elements.empty()) {
        code = set_array_range(heap, tokens, token_length, int32_t(elements.size()), elements.data());
    }
    if (code) {
        (void)set_array_length(heap, tokens, token_length);
        (void)set_array_length(heap, source, source_length);
        return error_from_code(heap, error, code);
    }
    // The result is the caller's own token array, extended in place, not a copy.
    return tokens;
}

// Parameters are tokens, source, text, line.
Value native_tokens_parse_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return tokens_parse(heap, error, params, nullptr, params[3]);
}

// Parameters are tokens, source, text, offset, length, line; the range is passed as a pointer to
// the fourth.
Value native_tokens_parse_6(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return tokens_parse(heap, error, params, params + 3, params[5]);
}

Value token_parse_string(Heap* heap, Value* error, Value text, const Value* range) {
    if (!active_load_context(heap)) return native_fail(heap, error, MSG_OUTSIDE);
    std::string bytes;
    if (!read_text_argument(heap, error, text, range, &bytes).value) return NONE_VALUE;
    Scanner scanner;
    scanner_init_bytes(&scanner, bytes.data(), bytes.size(), 1, true);
    // The text must be exactly one string or character literal. Comparing offset and length with
    // the whole text rejects surrounding characters: a three-byte literal followed by a space is
    // four bytes long, so it is a syntax error.
    if (!next_token(&scanner) ||
        (scanner.token.type != TOK_STRING && scanner.token.type != TOK_CHAR) ||
        scanner.token.off != 0 || size_t(scanner.token.len) != bytes.size()) {
        return native_fail(heap, error, MSG_SYNTAX);
    }
    const auto* literal = reinterpret_cast<const uint8_t*>(bytes.data());
    LiteralStats stats;
    // Scanning alone does not prove that the escapes inside the literal are well formed; measuring
    // and decoding can each still fail, and both are reported as syntax errors.
    if (!measure_literal(literal, scanner.token.len, &stats)) return native_fail(heap, error, MSG_SYNTAX);
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[size_t(stats.utf8_length) + 1]);
    int32_t n = 0;
    if (!decode_literal(literal, scanner.token.len, decoded.get(), stats.utf8_length + 1, &n)) {
        return native_fail(heap, error, MSG_SYNTAX);
    }
    Value result = string_from_decoded(heap, decoded.get(), n);
    if (!result.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return result;
}

Value native_token_parse_string_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return token_parse_string(heap, error, params[0], nullptr);
}

Value native_token_parse_string_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return token_parse_string(heap, error, params[0], params + 1);
}

Value native_token_escape_string(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!active_load_context(heap)) return native_fail(heap, error, MSG_OUTSIDE);
    char* text = nullptr;
    int32_t length = 0;
    if (!is_array(heap, params[0])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    if (int code = get_string(heap, params[0], 0, -1, &text, &length)) {
        return error_from_code(heap, error, code);
    }
    // Builds the literal byte by byte. Bytes from 32 up that need no escape are copied, so
    // multi-byte UTF-8 sequences pass through unchanged, while other control bytes become a
    // backslash and two hexadecimal digits: byte 1 turns into \01.
    std::string literal = "\"";
    for (int32_t i = 0; i < length; ++i) {
        auto b = uint8_t(text[i]);
        switch (b) {
            case '\t': literal += "\\t"; break;
            case '\n': literal += "\\n"; break;
            case '\r': literal += "\\r"; break;
            case '"': literal += "\\\""; break;
            case '\'': literal += "\\'"; break;
            case '\\': literal += "\\\\"; break;
            default:
                if (b < 32) {
                    // Exactly large enough for the backslash, two digits and the terminating zero.
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "\\%02X", b);
                    literal += hex;
                } else {
                    literal.push_back(char(b));
                }
        }
    }
    std::free(text);
    literal.push_back('"');
    // The result is a byte string, one element per byte, which is the form in which the other
    // natives accept text; token_parse_string can read it back.
    Value result = create_byte_string(heap, reinterpret_cast<const uint8_t*>(literal.data()),
                                      literal.size());
    if (!result.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return result;
}

// Loads a script for a native through the active callback; on failure *error holds an
// error value.
Script* load_for_native(Heap* heap, Value* error, LoadContext* context, const std::string& name) {
    // Checked before the callback runs, since the callback normally ends in load_script and would
    // nest one level deeper.
    if (heap->program.load_nesting >= MAX_LOAD_NESTING) {
        native_fail(heap, error, MSG_NESTING);
        return nullptr;
    }
    if (!context->callback) {
        native_fail(heap, error, "can't import scripts with no load script callback defined");
        return nullptr;
    }
    Value failure;
    Script* script = context->callback(heap, name.c_str(), &failure, context->callback_data);
    if (script) return script;
    // A callback may report a complete error value, a plain value such as a string, or nothing.
    // The first is passed on so that its trace survives, the last gets a general message, and
    // anything else is wrapped into an error value.
    if (is_error_value(heap, failure)) {
        *error = failure;
    } else if (failure.value == 0) {
        native_fail(heap, error, "script load error");
    } else {
        *error = create_error(heap, failure);
    }
    return nullptr;
}

// Fills the constants output of script_query.
int query_constants(Heap* heap, const Script* script, Value out) {
    // Walks the constants in declaration order. Each name must lead to a record that carries the
    // same index; a mismatch returns -1, which the caller keeps apart from the runtime's error
    // codes and reports as an internal error.
    for (size_t i = 0; i < script->constant_order.size(); ++i) {
        const std::string& name = script->constant_order[i];
        auto found = script->constants.find(name);
        if (found == script->constants.end() || found->second.declaration_index != int32_t(i)) {
            return -1;
        }
        const ConstantRecord& constant = found->second;
        // Private constants are marked in the key: a private `size` is stored as "@size".
        Value key = make_string(heap, (constant.is_private ? "@" : "") + name);
        Value value = constant.value;
        // A constant with a source script is described by three elements: its value, the file that
        // it comes from and its name there. Other constants are stored as the bare value.
        if (constant.source_script) {
            value = create_array(heap, 3);
            Value file = make_string(heap, constant.source_script->file_name);
            Value source_name = make_string(heap, constant.source_name);
            if (!value.value || !file.value || !source_name.value) return OUT_OF_MEMORY;
            Value parts[3] = {constant.value, file, source_name};
            if (int code = set_array_range(heap, value, 0, 3, parts)) return code;
        }
        if (!key.value) return OUT_OF_MEMORY;
        if (int code = set_hash_elem(heap, out, key, value)) return code;
    }
    return OK;
}

// Stops at the first failure; names appended before it stay in the array.
int append_names(Heap* heap, Value out, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        Value text = make_string(heap, name);
        if (!text.value) return OUT_OF_MEMORY;
        if (int code = append_array_elem(heap, out, text)) return code;
    }
    return OK;
}

Value native_script_query(Heap* heap, Value* error, int32_t, Value* params, void*) {
    LoadContext* context = active_load_context(heap);
    if (!context) return native_fail(heap, error, MSG_OUTSIDE);
    std::string name;
    if (!is_string(heap, params[0]) || !string_text(heap, params[0], &name)) {
        return native_fail(heap, error, MSG_NAME_STRING);
    }
    // This can compile the script and its imports on the spot. A script that is already registered
    // may come back at once, depending on the callback.
    Script* script = load_for_native(heap, error, context, name);
    if (!script) return NONE_VALUE;
    const Program& program = heap->program;
    // Each of the four outputs is optional: a parameter whose value is zero is skipped. Results
    // are delivered only through these containers, which are filled one after another, so an error
    // in a later one leaves the earlier ones filled.
    if (params[1].value) {
        if (int code = append_names(heap, params[1], {script->file_name})) {
            return error_from_code(heap, error, code);
        }
    }
    if (params[2].value) {
        int code = query_constants(heap, script, params[2]);
        if (code == -1) return native_fail(heap, error, "internal error: invalid constant index");
        if (code) return error_from_code(heap, error, code);
    }
    if (params[3].value) {
        // The map is not ordered by index, so the pairs put the index first and sorting them
        // restores index order before the names are taken out.
        std::vector<std::pair<int32_t, std::string>> variables;
        for (const auto& [variable, index] : script->variables) {
            if (index > 0) variables.emplace_back(index, variable);
        }
        std::sort(variables.begin(), variables.end());
        std::vector<std::string> names;
        for (auto& entry : variables) names.push_back(entry.second);
        if (int code = append_names(heap, params[3], names)) return error_from_code(heap, error, code);
    }
    if (params[4].value) {
        std::vector<std::string> keys;
        for (int32_t id : script->function_order) {
            // The record pointer can be null, so it is tested before use; private functions are
            // left out.
            const FunctionRecord* function = program.functions[size_t(id)];
            if (function && !function->is_private) keys.push_back(function->key);
        }
        if (int code = append_names(heap, params[4], keys)) return error_from_code(heap, error, code);
    }
    return NONE_VALUE;
}

Value native_script_line_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    LoadContext* context = active_load_context(heap);
    if (!context) return native_fail(heap, error, MSG_OUTSIDE);
    if (params[0].is_ref) return native_fail(heap, error, MSG_LINE_INTEGER);
    std::vector<int32_t> records;
    std::vector<uint8_t> bytes;
    // The table is searched in the most current form of the script: the token arrays if the
    // context has them, else the token input, else the source text, tokenized here just for this
    // purpose.
    if (context->tokens.value) {
        // read_token_arrays returns a message on failure and nullptr on success. Unreadable arrays
        // are no error here: without records no table is found, and the line is reported unmapped.
        if (read_token_arrays(heap, context->tokens, context->source, &records, &bytes)) {
            records.clear();
        }
    } else if (context->token_input) {
        records = context->records;
        bytes = context->bytes;
    } else {
        const auto* text = reinterpret_cast<const uint8_t*>(context->text);
        bytes.assign(text, text + context->text_length);
        (void)tokenize_leniently(text, context->text_length, 1, 0, &records);
    }
    Value result = script_line_text(heap, context->file_name, records, bytes, params[0].value);
    if (!result.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return result;
}

Value native_script_line_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!active_load_context(heap)) return native_fail(heap, error, MSG_OUTSIDE);
    std::string file_name;
    if (!string_text(heap, params[0], &file_name)) return native_fail(heap, error, MSG_NAME_STRING);
    if (!is_array(heap, params[1]) || is_string(heap, params[1])) {
        return native_fail(heap, error, MSG_TOKENS_ARRAY);
    }
    if (params[3].is_ref) return native_fail(heap, error, MSG_LINE_INTEGER);
    std::vector<int32_t> records;
    std::vector<uint8_t> bytes;
    // Here the caller supplied the arrays, so invalid ones are reported instead of falling back to
    // the unmapped line as script_line#1 does.
    if (const char* message = read_token_arrays(heap, params[1], params[2], &records, &bytes)) {
        return native_fail(heap, error, message);
    }
    Value result = script_line_text(heap, file_name, records, bytes, params[3].value);
    if (!result.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return result;
}

Value native_script_postprocess(Heap* heap, Value* error, int32_t, Value* params, void*) {
    LoadContext* context = active_load_context(heap);
    if (!context) return native_fail(heap, error, MSG_OUTSIDE);
    Value function = params[0];
    const Program& program = heap->program;
    // The id is the distance from FUNCREF_BASE, so base + 5 is function 5. The subtraction may
    // wrap for small values, but the test against the base rejects those before the id is used as
    // an index. Id 0 is refused as well, and so is a value below heap->size, which denotes a heap
    // slot.
    size_t id = size_t(function.value - FUNCREF_BASE);
    if (!function.is_ref || function.value <= FUNCREF_BASE || uint32_t(function.value) < heap->size ||
        id >= program.functions.size() || !program.functions[id]) {
        return native_fail(heap, error, "invalid function reference");
    }
    // Checked at registration, so a wrong arity is reported to the script that registers the
    // function and not when postprocessing starts.
    if (program.functions[id]->param_count != 4) {
        return native_fail(heap, error, "invalid number of parameters in provided callback");
    }
    // The data is referenced before it is stored, because the context keeps it beyond this call.
    // Registrations are appended, so their order is preserved.
    if (int code = ref_value(heap, params[1])) return error_from_code(heap, error, code);
    context->postprocessors.push_back({function, params[1]});
    return NONE_VALUE;
}

// The public functions of a compiled script as a hash of key -> reference.
Value function_hash(Heap* heap, Value* error, const Script* script) {
    // Keys are in the name#arity form, so overloads of one name get separate entries.
    Value hash = create_hash(heap);
    if (!hash.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    for (int32_t id : script->function_order) {
        const FunctionRecord* function = heap->program.functions[size_t(id)];
        if (!function || function->is_private) continue;
        Value key = make_string(heap, function->key);
        if (!key.value) return error_from_code(heap, error, OUT_OF_MEMORY);
        // The reference is built directly from the id, with the second field marking it as a
        // reference and not an integer.
        if (int code = set_hash_elem(heap, hash, key, Value{FUNCREF_BASE + id, 1})) {
            return error_from_code(heap, error, code);
        }
    }
    return hash;
}

// A failed script_compile: a message that starts with the generated name loses it.
Value compile_failure(Heap* heap, Value* error, Value failure, const std::string& name) {
    std::string message;
    if (is_string(heap, failure) && string_text(heap, failure, &message)) {
        // The generated name means nothing to the calling script: "oriel:compile/3.orl(2): text"
        // becomes "(2): text". The name ends in ".orl", so number 1 cannot match a message about
        // number 12, and a message about an imported file keeps its file name.
        if (message.compare(0, name.size(), name) == 0) message.erase(0, name.size());
        Value text = make_string(heap, message);
        *error = text.value ? create_error(heap, text) : int_value(1);
    } else {
        *error = failure.value ? failure : create_error_string(heap, "script load error");
    }
    return NONE_VALUE;
}

// Compiles text (or a token array when `records` is given) as "oriel:compile/N.orl".
Value script_compile(Heap* heap, Value* error, LoadContext* context, const std::string* text,
                     const std::vector<int32_t>* records, const std::vector<uint8_t>* bytes) {
    Program& program = heap->program;
    if (program.load_nesting >= MAX_LOAD_NESTING) return native_fail(heap, error, MSG_NESTING);
    // The counter advances on every attempt, even one that fails later. A fresh name is essential,
    // because load_script returns an already registered script of the same name and ignores the
    // new text.
    std::string name = "oriel:compile/" + std::to_string(++program.compile_counter) + ".orl";
    Value failure;
    // Exactly one input form is used: with `records`, `bytes` must be given too, otherwise `text`.
    // The callback of the surrounding compilation is passed on, so imports resolve as they do
    // there.
    Script* script = records ? load_script_tokens(heap, *records, *bytes, name.c_str(), &failure,
                                                  context->callback, context->callback_data)
                             : load_script(heap, text->c_str(), name.c_str(), &failure,
                                           context->callback, context->callback_data);
    if (!script) return compile_failure(heap, error, failure, name);
    return function_hash(heap, error, script);
}

Value native_script_compile_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    LoadContext* context = active_load_context(heap);
    if (!context) return native_fail(heap, error, MSG_OUTSIDE);
    std::string text;
    if (!read_text_argument(heap, error, params[0], nullptr, &text).value) return NONE_VALUE;
    return script_compile(heap, error, context, &text, nullptr, nullptr);
}

Value native_script_compile_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    LoadContext* context = active_load_context(heap);
    if (!context) return native_fail(heap, error, MSG_OUTSIDE);
    if (!is_array(heap, params[0]) || is_string(heap, params[0])) {
        return native_fail(heap, error, MSG_TOKENS_ARRAY);
    }
    std::vector<int32_t> records;
    std::vector<uint8_t> bytes;
    // Copies the script's arrays into checked records and bytes, the form load_script_tokens
    // requires.
    if (const char* message = read_token_arrays(heap, params[0], params[1], &records, &bytes)) {
        return native_fail(heap, error, message);
    }
    return script_compile(heap, error, context, nullptr, &records, &bytes);
}

// The registration order is part of every Heap's layout: append, never reorder.
const NativeEntry SCRIPT_NATIVES[] = {
    {"tokens_parse#4", native_tokens_parse_4},
    {"tokens_parse#6", native_tokens_parse_6},
    {"token_parse_string#1", native_token_parse_string_1},
    {"token_parse_string#3", native_token_parse_string_3},
    {"token_escape_string#1", native_token_escape_string},
    {"script_query#5", native_script_query},
    {"script_line#1", native_script_line_1},
    {"script_line#4", native_script_line_4},
    {"script_postprocess#2", native_script_postprocess},
    {"script_compile#1", native_script_compile_1},
    {"script_compile#2", native_script_compile_2},
};

}  // namespace

// Must run once on a heap before scripts that call these natives are loaded into it.
bool register_script_natives(Heap* heap) { return register_natives(heap, SCRIPT_NATIVES); }

// Returns either a heap with all the natives registered or nullptr: if registration fails, the
// half-prepared heap is destroyed here. The caller owns the result and releases it with
// destroy_heap.
Heap* create_script_heap() {
    Heap* heap = create_heap();
    if (heap && !register_script_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}
