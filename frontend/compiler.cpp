// The compiler's driver and its shared machinery: error recording, token helpers, and every
// emission wrapped with the stack-depth bookkeeping that sizes each function's frame.

#include "frontend/compiler.h"

#include <cstring>

#include "frontend/compiler_state.h"
#include "runtime/engine.h"
#include "runtime/globals.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// ---- Errors and tokens ----

bool fail(Compiler* c, const char* message) {
    // The first status stays: a later syntax error doesn't turn NEEDS_LONG_JUMPS into FAILED. The
    // false result lets callers write "return fail(...)".
    if (c->status == CompileStatus::OK) c->status = CompileStatus::FAILED;
    set_scanner_error(c->scanner, message);
    return false;
}

bool failed(const Compiler* c) {
    // Both are checked because an error raised by the scanner itself leaves the status at OK.
    return c->status != CompileStatus::OK || c->scanner->error != nullptr;
}

int32_t peek_kind(Compiler* c) {
    if (!next_token(c->scanner)) return -1;
    // The scanner's token field still describes the token after it is pushed back, so its type can
    // be read below.
    push_back_token(c->scanner);
    return c->scanner->token.type;
}

bool accept(Compiler* c, int32_t kind) {
    if (c->scanner->error) return false;
    return expect_token(c->scanner, kind);
}

bool expect(Compiler* c, int32_t kind, const char* message) {
    // An earlier scanner error is left alone here, so the more precise message isn't replaced by
    // this one.
    if (c->scanner->error) return false;
    if (expect_token(c->scanner, kind, message)) return true;
    if (c->status == CompileStatus::OK) c->status = CompileStatus::FAILED;
    return false;
}

bool take(Compiler* c, const char* message) {
    if (next_token(c->scanner)) return true;
    if (!c->scanner->error) set_scanner_error(c->scanner, message);
    if (c->status == CompileStatus::OK) c->status = CompileStatus::FAILED;
    return false;
}

std::string token_string(const Compiler* c) {
    // Copies the text of the current token, so it must be called before the next token is read or
    // peeked at.
    return std::string(reinterpret_cast<const char*>(token_text(*c->scanner)),
                       size_t(c->scanner->token.len));
}

int32_t current_line(const Compiler* c) { return c->scanner->token.line; }

NestingLevel::NestingLevel(Compiler* c) : c_(c) {
    // fail runs only when the limit is passed, and its false result becomes the value of entered,
    // which callers must test before going deeper.
    entered = ++c->nesting <= MAX_NESTING || fail(c, "maximum nesting limit reached");
}

// ---- Emission ----

void adjust_depth(Compiler* c, int32_t delta) {
    c->depth += delta;
    // max_depth only rises, so it keeps the peak even of a value that is pushed and popped at
    // once.
    if (c->depth > c->max_depth) c->max_depth = c->depth;
}

void forget_last(Compiler* c) { c->last.kind = LastKind::NONE; }

void emit_plain(Compiler* c, uint8_t opcode) {
    const OpInfo& info = opcode_info(opcode);
    emit_op(&c->code, opcode);
    // Pops are counted before pushes: an instruction taking two values and leaving one goes from
    // depth 5 to 3 to 4 and doesn't raise the peak.
    adjust_depth(c, -info.pops);
    adjust_depth(c, info.pushes);
}

void emit_plain_line(Compiler* c, uint8_t opcode) {
    emit_plain(c, opcode);
    if (opcode_info(opcode).flags & OPF_LINE_ENTRY) emit_line(&c->code, current_line(c));
}

void emit_ext(Compiler* c, uint8_t extended, int32_t pops, int32_t pushes) {
    emit_extended(&c->code, extended);
    adjust_depth(c, -pops);
    adjust_depth(c, pushes);
    if (extended_info(extended).flags & OPF_LINE_ENTRY) emit_line(&c->code, current_line(c));
}

void emit_int(Compiler* c, int32_t value) {
    emit_int_constant(&c->code, value);
    adjust_depth(c, 1);
}

void emit_const_value(Compiler* c, Value value) {
    if (!value.is_ref) {
        emit_int(c, value.value);
    } else if (in_ref_range(value.value)) {
        emit_int(c, value.value);  // the constant string's handle
        emit_plain(c, OP_CONST_STRING);
    } else {
        emit_f32(&c->code, uint32_t(value.value));
        adjust_depth(c, 1);
    }
}

void emit_drop_values(Compiler* c, int32_t count) {
    if (count <= 0) return;
    if (count > 2) adjust_depth(c, 1);  // the count constant is pushed first
    emit_drop(&c->code, count);
    // Dropping 5 values at depth 8 first rises to 9 for the count, then falls by 6 to 3. Dropping
    // 2 needs no count and falls by 2.
    adjust_depth(c, count > 2 ? -count - 1 : -count);
}

void emit_load_frame_slot(Compiler* c, int32_t frame_slot) {
    // Slots are addressed from the top of the stack: slot 2 at depth 5 becomes -3, and the topmost
    // value is -1.
    int32_t r = frame_slot - c->depth;
    // Filled in before the load is emitted, since take_back_last cuts the code and line entries
    // back to these sizes.
    c->last = {LastKind::SLOT, c->code.size, 0, c->code.line_count, frame_slot, 0};
    emit_load_slot(&c->code, r);  // the long form's offset constant peaks at the same depth
    adjust_depth(c, 1);
    c->last.end = c->code.size;
}

void emit_store_frame_slot(Compiler* c, int32_t frame_slot) {
    int32_t r = frame_slot - c->depth;  // counted with the value still on the stack
    emit_store_slot(&c->code, r);
    // A slot too far down for the short form has its offset pushed as a constant, so the peak is
    // one higher; both forms end one below the starting depth.
    if (r < SHORT_SLOT_MIN) {
        adjust_depth(c, 1);  // the offset constant above the value
        adjust_depth(c, -2);
    } else {
        adjust_depth(c, -1);
    }
}

void emit_dup(Compiler* c) {
    emit_load_slot(&c->code, -1);
    adjust_depth(c, 1);
}

void emit_time_check(Compiler* c) {
    if (c->options.time_checks) emit_ext(c, EXT_CHECK_TIME_LIMIT, 0, 0);
}

void emit_backward_jump(Compiler* c, uint32_t target) {
    // Placed before the jump so that, with time checks on, each turn that goes back through here
    // is checked.
    emit_time_check(c);
    emit_loop(&c->code, target);
}

uint32_t emit_forward(Compiler* c, JumpKind kind) {
    // A BRANCH consumes its condition whether or not it is taken; a JUMP leaves the depth alone.
    if (kind == JumpKind::BRANCH) adjust_depth(c, -1);
    return emit_forward_jump(&c->code, kind, c->options.long_jumps);
}

void patch_forward(Compiler* c, uint32_t offset) {
    // The jump's target is the current end of the code, so this must be called before emitting
    // what the jump should reach.
    switch (patch_forward_jump(&c->code, offset, c->code.size)) {
        case PatchResult::OK: return;
        case PatchResult::TOO_FAR:
            // No error message is set: this status tells the caller of compile_script that the
            // short form doesn't fit, which the long_jumps option controls.
            if (c->status == CompileStatus::OK) c->status = CompileStatus::NEEDS_LONG_JUMPS;
            return;
        case PatchResult::NEGATIVE: fail(c, MSG_NEGATIVE_JUMP); return;
    }
}

void take_back_last(Compiler* c) {
    switch (c->last.kind) {
        case LastKind::SLOT:
        // Reverses the depth change of the emission being removed: a load had pushed one value,
        // while an element read had replaced two values by one. max_depth keeps its peak. The
        // record must describe the newest code, because everything after its start is cut off.
        case LastKind::SCRIPT_VAR: adjust_depth(c, -1); break;
        case LastKind::ARRAY_GET:
        case LastKind::HASH_GET: adjust_depth(c, 1); break;
        default: break;
    }
    c->code.size = c->last.start;
    c->code.line_count = c->last.line_count;
    forget_last(c);
}

// ---- The driver ----

namespace {

void undo_attempt(Compiler* c) {
    Program& program = *c->program;
    // SIZE_MAX means that this attempt has added no function. The two vectors shrink together, and
    // each function is deleted only after its entry in functions is gone.
    while (c->first_function_id != SIZE_MAX && program.functions.size() > c->first_function_id) {
        program.functions.pop_back();
        delete program.owned_functions.back();
        program.owned_functions.pop_back();
    }
    for (uint32_t slot : c->literals_made_static) c->heap->slots[slot].flags &= ~SLOT_STATIC;
    if (c->first_global > 0) shrink_globals(c->heap, c->first_global);
    Script* script = c->script;
    script->constants.clear();
    script->constant_order.clear();
    script->variables.clear();
    script->functions.clear();
    script->function_order.clear();
    script->imports.clear();
    script->aliases.clear();
}

// Appends the finished code and line entries to the heap's program.
bool append_code(Compiler* c) {
    Program& program = *c->program;
    const CodeBuffer& code = c->code;
    // Tested before the program is touched, so a failure here leaves nothing to roll back.
    if (code.status == BufferStatus::OUT_OF_MEMORY) return false;
    uint32_t line_base = uint32_t(program.lines.size());
    program.code.insert(program.code.end(), code.data, code.data + code.size);
    for (uint32_t i = 0; i < code.line_count; ++i) {
        program.lines.push_back({code.lines[i].position, code.lines[i].line});
    }
    if (c->first_function_id == SIZE_MAX) return true;
    for (size_t id = c->first_function_id; id < program.functions.size(); ++id) {
        // Functions number their line entries from the start of this script. With 40 entries
        // already in the program, a range of 3 to 7 becomes 43 to 47.
        program.functions[id]->line_first += line_base;
        program.functions[id]->line_end += line_base;
    }
    return true;
}

// The private string constant `stack_trace_lines` as bytes (one per character), taken
// before a failed attempt discards the script's constants.
void capture_line_table(Compiler* c, CompileResult* result) {
    auto found = c->script->constants.find("stack_trace_lines");
    if (found == c->script->constants.end() || !found->second.is_private) return;
    Heap* heap = c->heap;
    Value table = found->second.value;
    int32_t length = 0;
    if (!is_string(heap, table) || get_array_length(heap, table, &length) != 0) return;
    std::vector<Value> chars(static_cast<size_t>(length));
    if (length > 0 && get_array_range(heap, table, 0, length, chars.data()) != 0) return;
    std::string bytes;
    for (Value ch : chars) {
        // One character outside 0 to 255 rejects the whole table; the result is filled in only
        // after the loop, so it holds no partial table.
        if (ch.is_ref || ch.value < 0 || ch.value > 255) return;
        bytes.push_back(char(ch.value));
    }
    result->has_line_table = true;
    result->line_table = std::move(bytes);
}

}  // namespace

CompileResult compile_script(Heap* heap, Script* script, Scanner* scanner,
                             const ImportLoader& imports, const CompileOptions& options) {
    Compiler c;
    c.heap = heap;
    c.program = &heap->program;
    c.script = script;
    c.scanner = scanner;
    c.imports = imports;
    c.options = options;
    // The buffer is told how much code the program already has, because this script's code will be
    // appended behind it.
    code_buffer_reset(&c.code, uint32_t(heap->program.code.size()));

    // Pending calls are completed only after all declarations have compiled without a failure in
    // the status.
    bool ok = compile_declarations(&c) && c.status == CompileStatus::OK &&
              complete_pending_calls(&c);
    CompileResult result;
    result.tokens_read_ahead = c.tokens_read_ahead;
    // The status is tested again because completing the calls may have changed it.
    if (ok && c.status == CompileStatus::OK && !scanner->error) {
        if (c.code.status == BufferStatus::LIMIT_REACHED ||
            heap->program.code.size() + c.code.size > CODE_STORE_LIMIT) {
            result.status = CompileStatus::CODE_LIMIT;
        } else {
            // The old sizes are what the two resizes below return to if translation fails after
            // the code was appended.
            size_t code_before = heap->program.code.size(), lines_before = heap->program.lines.size();
            if (!append_code(&c)) {
                result.status = CompileStatus::OUT_OF_MEMORY;
            } else if (const char* message = c.first_function_id == SIZE_MAX
                                                 ? nullptr
                                                 : translate_functions(heap, c.first_function_id,
                                                                       heap->program.functions.size())) {
                result.status = CompileStatus::TRANSLATION_FAILED;
                result.message = message;
            } else {
                // Success is the one way out that skips undo_attempt, so the functions, globals
                // and script tables stay.
                return result;
            }
            heap->program.code.resize(code_before);
            heap->program.lines.resize(lines_before);
        }
    } else if (c.status == CompileStatus::OK || c.status == CompileStatus::FAILED) {
        // Also reached with the status still OK, when the failure was recorded only in the
        // scanner.
        result.status = CompileStatus::FAILED;
        result.message = scanner->error ? scanner->error : "syntax error";
        result.line = scanner->error_line;
    } else {
        result.status = c.status;
        result.import_error = c.import_error;
        result.line = scanner->error_line;
    }
    if (result.status == CompileStatus::FAILED || result.status == CompileStatus::IMPORT_FAILED) {
        capture_line_table(&c, &result);
    }
    // Takes back what the attempt added to the heap and the script, whichever failure led here.
    undo_attempt(&c);
    return result;
}
