// The `use` pipeline: the first `use` tokenises the rest of the text leniently into a token
// array that begins with the statement's ";", each processor's process_tokens#3 rewrites the
// arrays in place, and the compiler goes on reading a checked copy of them. A later `use`
// drops the tokens consumed so far from the front of the same array. When the section ends,
// postprocessors (most recent first) see the tokens not yet consumed.

#include "loader/token_pipeline.h"

#include <atomic>
#include <cstring>

#include "runtime/engine.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

// Zero until the first enter_load_context allocates it, so active_load_context can take zero to
// mean that no context was ever entered. The key is shared by the whole process and read through
// atomic_ref; the context stored under it belongs to one heap.
int context_key = 0;

// The suffix must agree with the three arguments run_use passes: file name, tokens, source.
constexpr char PROCESS_TOKENS[] = "process_tokens#3";

Value make_string(Heap* heap, const std::string& text) {
    return create_string(heap, text.data(), int32_t(text.size()));
}

// Appends one code point in one to four bytes. 0x20AC takes the three-byte branch and becomes E2
// 82 AC. The caller must keep cp at or below 0x10FFFF, because the last branch masks away higher
// bits instead of rejecting them.
void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | cp >> 6));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | cp >> 12));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (cp >> 18 & 0x07)));
        out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The outcome only borrows its text: message points into context->message, so it stays valid until
// the next failure overwrites that string or the context is destroyed.
UseOutcome failed_at(LoadContext* context, const std::string& message, int32_t line) {
    context->message = message;
    UseOutcome outcome;
    outcome.status = CompileStatus::FAILED;
    outcome.message = context->message.c_str();
    outcome.line = line;
    return outcome;
}

// Carries a script error value through unchanged, unlike failed_at, which reports a C string owned
// by the context.
UseOutcome passed_on(CompileStatus status, Value error, int32_t line) {
    UseOutcome outcome;
    outcome.status = status;
    outcome.error = error;
    outcome.line = line;
    return outcome;
}

// Records of the scanner's input consumed so far (a pushed-back token is not consumed).
int32_t consumed_records(const LoadContext& context, const Scanner& scanner) {
    // scanner.record points just past the last record read, into context.records. With four ints
    // per record, a pointer 12 ints in means 3 consumed, or 2 when the last token was pushed back.
    auto consumed = int32_t((scanner.record - context.records.data()) / TOK_SIZE);
    if (scanner.push_back == PushBack::PUSHED) --consumed;
    return consumed < 0 ? 0 : consumed;
}

// Holds a value through an external reference (the arrays outlive calls into script code).
bool hold(Heap* heap, Value* slot, Value v) {
    // On failure the slot keeps its old value. A value already in the slot is not released here,
    // so the slot should be empty beforehand.
    if (!v.value || ref_value(heap, v) != 0) return false;
    *slot = v;
    return true;
}

// Clearing the slot makes a second release of it harmless.
void release(Heap* heap, Value* slot) {
    if (slot->value) unref_value(heap, *slot);
    *slot = NONE_VALUE;
}

// Makes the script-visible arrays hold the tokens the scanner has not consumed yet. In
// text input the rest of the text is tokenised leniently; in token input the consumed
// records leave the front of the array.
bool prepare_arrays(LoadContext* context, const Scanner& scanner, int32_t line, UseOutcome* failure) {
    Heap* heap = context->heap;
    if (!context->token_input) {
        // Works on a copy, so that looking ahead to the end of the text leaves the compiler's
        // scanner where it was.
        Scanner rest = scanner;
        // A pushed-back token has been scanned but not used, so the copy goes back to its first
        // character and line and it becomes the first record again.
        if (rest.push_back == PushBack::PUSHED) {
            rest.pos = rest.text + rest.token.off;
            rest.line = rest.token.line;
        }
        std::vector<int32_t> records;
        // If the end itself was pushed back nothing is left to scan, and the token array is
        // created empty.
        if (rest.push_back != PushBack::END) {
            rest.push_back = PushBack::NONE;
            rest.lenient = true;
            while (next_token(&rest)) {
                records.insert(records.end(), {rest.token.type, rest.token.off, rest.token.len,
                                               rest.token.line});
            }
            if (rest.error) {
                *failure = failed_at(context, "syntax error", rest.error_line);
                return false;
            }
        }
        // The whole text is copied, not just the rest, because the records' offsets count from the
        // start of the text.
        Value source = create_byte_string(heap, reinterpret_cast<const uint8_t*>(context->text),
                                          context->text_length);
        if (!hold(heap, &context->source, source) ||
            !hold(heap, &context->tokens, create_int_array(heap, records.data(), records.size()))) {
            *failure = failed_at(context, "out of memory", line);
            return false;
        }
        return true;
    }
    // From here on the input is already tokens, either because the section was given as tokens or
    // because an earlier `use` switched the scanner over.
    size_t first = size_t(consumed_records(*context, scanner)) * TOK_SIZE;
    // No script-visible arrays exist yet, so they are built from the context's own records,
    // leaving out the consumed ones at once.
    if (!context->tokens.value) {
        Value source = create_byte_string(heap, context->bytes.data(), context->bytes.size());
        if (!hold(heap, &context->source, source) ||
            !hold(heap, &context->tokens, create_int_array(heap, context->records.data() + first,
                                                           context->records.size() - first))) {
            *failure = failed_at(context, "out of memory", line);
            return false;
        }
        return true;
    }
    // The array still holds what the scanner was given: drop the consumed records.
    int32_t length = 0;
    if (get_array_length(heap, context->tokens, &length) != 0) length = 0;
    if (first == 0 || int64_t(first) > length) return true;
    // Slides the remaining records to the front through a temporary buffer, then shortens the
    // array. With 20 ints and first = 8, elements 8 to 19 move to 0 to 11 and the length becomes
    // 12. The array keeps its identity, so references to it that scripts hold still see the
    // current tokens.
    std::vector<Value> rest(size_t(length) - first);
    bool ok = rest.empty() || get_array_range(heap, context->tokens, int32_t(first),
                                              int32_t(rest.size()), rest.data()) == 0;
    ok = ok && (rest.empty() || set_array_range(heap, context->tokens, 0, int32_t(rest.size()),
                                                rest.data()) == 0);
    ok = ok && set_array_length(heap, context->tokens, int32_t(rest.size())) == 0;
    if (!ok) *failure = failed_at(context, "out of memory", line);
    return ok;
}

// Checks the processed arrays and points the scanner at a copy of them.
UseOutcome switch_to_tokens(LoadContext* context, Scanner* scanner, int32_t line) {
    std::vector<int32_t> records;
    std::vector<uint8_t> bytes;
    if (const char* message =
            read_token_arrays(context->heap, context->tokens, context->source, &records, &bytes)) {
        return failed_at(context, message, line);
    }
    // The vectors are replaced only after the check has passed, so a rejected array leaves the
    // scanner's current input intact. Replacing them frees the storage a token scanner was
    // reading, which is why the scanner must be set up again right after.
    context->records = std::move(records);
    context->bytes = std::move(bytes);
    context->token_input = true;
    scanner_init_context_tokens(scanner, *context, 0);
    return UseOutcome{};
}

}  // namespace

// Postprocessors still listed here never ran, for instance because compilation failed first, so
// their data is still referenced. The heap must outlive the context.
LoadContext::~LoadContext() {
    for (Postprocessor& postprocessor : postprocessors) release(heap, &postprocessor.data);
    release(heap, &tokens);
    release(heap, &source);
}

LoadContext* active_load_context(Heap* heap) {
    int key = std::atomic_ref<int>(context_key).load(std::memory_order_relaxed);
    if (!key) return nullptr;
    return static_cast<LoadContext*>(get_heap_data(heap, key));
}

// Contexts nest like a stack: the previous one is kept in outer, and leave_load_context puts it
// back. Calls must therefore be paired, the innermost context leaving first.
void enter_load_context(Heap* heap, LoadContext* context) {
    alloc_heap_key(&context_key);
    context->outer = active_load_context(heap);
    (void)set_heap_data(heap, std::atomic_ref<int>(context_key).load(), context, nullptr);
}

void leave_load_context(Heap* heap, LoadContext* context) {
    (void)set_heap_data(heap, std::atomic_ref<int>(context_key).load(), context->outer, nullptr);
}

// Starts the scanner at record `first`, clamped to the end. The bytes are passed whole because
// token offsets are absolute. The scanner reads the context's vectors directly, so they must not
// change while it is in use.
void scanner_init_context_tokens(Scanner* scanner, const LoadContext& context, int32_t first) {
    int32_t count = int32_t(context.records.size() / TOK_SIZE);
    if (first > count) first = count;
    TokenArrayView view{context.records.data() + size_t(first) * TOK_SIZE, count - first,
                        context.bytes.data(), int32_t(context.bytes.size())};
    scanner_init_tokens(scanner, view);
}

Script* load_import(void* raw, const char* name, Value* error) {
    auto* context = static_cast<LoadContext*>(raw);
    Heap* heap = context->heap;
    // Only tests the nesting depth; nothing here raises it.
    if (heap->program.load_nesting >= MAX_LOAD_NESTING) {
        *error = make_string(heap, "maximum import recursion limit reached");
        return nullptr;
    }
    *error = NONE_VALUE;
    Script* script = context->callback(heap, name, error, context->callback_data);
    // A callback may fail without giving a reason, so a general message is filled in. Success is
    // told by the returned script, not by *error.
    if (!script && error->value == 0) *error = make_string(heap, "script load error");
    return script;
}

// The processor is imported before the arrays are touched, so a failed import leaves them as they
// were. Its edits come back through the same two arrays, which switch_to_tokens then checks and
// copies.
UseOutcome run_use(void* raw, const char* name, int32_t line, Scanner* scanner) {
    auto* context = static_cast<LoadContext*>(raw);
    Heap* heap = context->heap;
    Value error;
    Script* processor = load_import(context, name, &error);
    if (!processor) return passed_on(CompileStatus::IMPORT_FAILED, error, line);
    UseOutcome failure;
    if (!prepare_arrays(context, *scanner, line, &failure)) return failure;
    if (!processor->functions.count(PROCESS_TOKENS)) {
        return failed_at(context, std::string("function ") + PROCESS_TOKENS + " not found", line);
    }
    Value args[3] = {make_string(heap, context->file_name), context->tokens, context->source};
    if (!args[0].value) return failed_at(context, "out of memory", line);
    (void)run_function(heap, processor, PROCESS_TOKENS, &error, 3, args);
    if (error.value != 0) return passed_on(CompileStatus::PROCESSOR_FAILED, error, line);
    return switch_to_tokens(context, scanner, line);
}

UseOutcome run_end_use(void* raw, Scanner* scanner) {
    auto* context = static_cast<LoadContext*>(raw);
    Heap* heap = context->heap;
    context->use_done = true;
    // A pushed-back token is the next one to be read, so its line describes the position better
    // than the scanner's, which may have moved on.
    int32_t line = scanner->push_back == PushBack::PUSHED ? scanner->token.line : scanner->line;
    if (context->postprocessors.empty()) {
        // With no postprocessors the scanner keeps its input, and only the number of records
        // already consumed is noted; for text input that is 0.
        context->restart_record = context->token_input ? consumed_records(*context, *scanner) : 0;
        return UseOutcome{};
    }
    UseOutcome failure;
    if (!prepare_arrays(context, *scanner, line, &failure)) return failure;
    while (!context->postprocessors.empty()) {
        Postprocessor postprocessor = context->postprocessors.back();
        // Removing the entry before the call passes its data reference to the local copy. It is
        // released exactly once below, on failure paths too, and the context's destructor no
        // longer sees it.
        context->postprocessors.pop_back();
        Value args[4] = {postprocessor.data, make_string(heap, context->file_name),
                         context->tokens, context->source};
        Value error;
        if (args[1].value) (void)call_function(heap, postprocessor.function, 4, &error, args);
        release(heap, &postprocessor.data);
        if (!args[1].value) return failed_at(context, "out of memory", line);
        if (error.value != 0) return passed_on(CompileStatus::PROCESSOR_FAILED, error, line);
    }
    // prepare_arrays already dropped the consumed records, so the new input begins with the first
    // unconsumed token.
    context->restart_record = 0;
    return switch_to_tokens(context, scanner, line);
}

// ---- Helpers shared with the token natives ----

int read_text_bytes(Heap* heap, Value text, int32_t offset, int32_t length, std::string* out) {
    int32_t total = 0;
    int width = 0;
    if (!is_array(heap, text)) return INVALID_ARRAY_ACCESS;
    if (int code = get_array_length(heap, text, &total)) return code;
    if (int code = get_array_element_size(heap, text, &width)) return code;
    // A negative length means up to the end. An offset past the end then gives a negative length
    // again, such as 5 - 7 = -2, which the next check rejects.
    if (length < 0) length = total - offset;
    if (offset < 0 || length < 0 || int64_t(offset) + length > total) return OUT_OF_BOUNDS;
    out->clear();
    if (width == 1) {
        out->resize(size_t(length));
        if (length == 0) return OK;
        return get_array_bytes(heap, text, offset, length, reinterpret_cast<uint8_t*>(out->data()));
    }
    std::vector<Value> elements(static_cast<size_t>(length));
    if (length > 0) {
        if (int code = get_array_range(heap, text, offset, length, elements.data())) return code;
    }
    out->reserve(size_t(length));
    // Cells up to 0xFF are taken as raw bytes, so 0xE9 stays one byte, while larger ones are
    // encoded as UTF-8. A negative cell becomes a huge unsigned number and ends up as U+FFFD.
    for (Value element : elements) {
        uint32_t cp = uint32_t(element.value);
        if (cp <= 0xFF) {
            out->push_back(char(cp));
        } else {
            append_utf8(out, cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    return OK;
}

// Returns null on success, otherwise the message to report. Only *records may have been changed on
// failure; *bytes is assigned last.
const char* read_token_arrays(Heap* heap, Value tokens, Value source,
                              std::vector<int32_t>* records, std::vector<uint8_t>* bytes) {
    int32_t length = 0;
    if (!is_array(heap, tokens) || get_array_length(heap, tokens, &length) != 0 ||
        length % TOK_SIZE != 0) {
        return MSG_TOKEN_ARRAY_LENGTH;
    }
    std::string text;
    if (read_text_bytes(heap, source, 0, -1, &text) != 0) return MSG_NULL_TERMINATED;
    std::vector<Value> elements(static_cast<size_t>(length));
    if (length > 0 && get_array_range(heap, tokens, 0, length, elements.data()) != 0) {
        return MSG_TOKEN_ARRAY_LENGTH;
    }
    records->resize(size_t(length));
    for (size_t i = 0; i < elements.size(); ++i) (*records)[i] = elements[i].value;
    // The view borrows both buffers, so neither may be resized before check_token_array returns.
    TokenArrayView view{records->data(), length / TOK_SIZE,
                        reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())};
    if (const char* message = check_token_array(view)) return message;
    if (text.find('\0') != std::string::npos) return MSG_NULL_TERMINATED;
    bytes->assign(text.begin(), text.end());
    return nullptr;
}

// Appends to records without clearing them, and shifts offsets by base_offset for text cut from a
// larger source: a token at 3 with base 10 is stored at 13. False means an error or a stop before
// the end; tokens found until then stay in records.
bool tokenize_leniently(const uint8_t* text, size_t length, int32_t line, int32_t base_offset,
                        std::vector<int32_t>* records) {
    Scanner scanner;
    scanner_init_bytes(&scanner, reinterpret_cast<const char*>(text), length, line, true);
    while (next_token(&scanner)) {
        records->insert(records->end(), {scanner.token.type, base_offset + scanner.token.off,
                                         scanner.token.len, scanner.token.line});
    }
    return !scanner.error && size_t(scanner.pos - scanner.text) >= length;
}

// Builds a plain byte array and then flags its slot as a string. Returns NONE_VALUE if the length
// exceeds an int32 or allocation fails.
Value create_byte_string(Heap* heap, const uint8_t* bytes, size_t length) {
    if (length > size_t(INT32_MAX)) return NONE_VALUE;
    Value string = create_byte_array(heap, bytes, int32_t(length));
    if (string.value) heap->slots[string.value].flags |= SLOT_STRING;
    return string;
}

Value create_int_array(Heap* heap, const int32_t* values, size_t count) {
    if (count > size_t(INT32_MAX)) return NONE_VALUE;
    Value array = create_array(heap, int32_t(count));
    // An empty array is a valid result and has no cells to fill, so callers must tell failure by a
    // zero value, not by length.
    if (!array.value || count == 0) return array;
    std::vector<Value> elements(count);
    for (size_t i = 0; i < count; ++i) elements[i] = int_value(values[i]);
    if (set_array_range(heap, array, 0, int32_t(count), elements.data()) != 0) return NONE_VALUE;
    return array;
}
