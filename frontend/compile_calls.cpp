// Calls and function references: direct calls to script functions, native calls, dynamic
// calls through references, the two-result forms, and the completion of calls whose target
// is declared later in the script.

#include <cstdio>
#include <cstring>
#include <string>

#include "frontend/compiler_state.h"
#include "runtime/heap.h"
#include "runtime/native.h"

namespace {

// Records where the call opcode sits and where the code ended right after it. make_two_result_call
// rewrites the opcode at that start offset, and uses the end offset to prove that nothing was
// emitted since.
void remember_call(Compiler* c, uint32_t call_offset, uint8_t opcode) {
    c->last = {LastKind::CALL, call_offset, c->code.size, c->code.line_count, 0, opcode};
}

// Emits the call opcode for `values` pushed slots (result slot or reference, arguments, and
// the id or count), leaving one result.
void emit_call_op(Compiler* c, uint8_t opcode, int32_t values) {
    // Taken before the opcode is emitted, so it points at the opcode itself. The call consumes its
    // slots and leaves one: with two arguments a named call passes 4 (result slot, two arguments,
    // id), and the depth changes by -3.
    uint32_t offset = c->code.size;
    emit_op(&c->code, opcode);
    emit_line(&c->code, current_line(c));
    adjust_depth(c, 1 - values);
    remember_call(c, offset, opcode);
}

// The id of a call or reference target: a short constant when nothing can change it, a
// patchable 4-byte payload otherwise (recorded for completion). An alias-qualified target
// is fixed: the script's own declarations never take it over.
void emit_call_target(Compiler* c, const std::string& key, CallTarget target, int32_t id,
                      bool qualified) {
    // A native target, or none yet, can still lose to a declaration further down the script, so
    // such calls are recorded; a function the script already declared can't.
    bool may_change = target != CallTarget::OWN && !qualified;
    if (!may_change) {
        emit_int(c, id);
        return;
    }
    PendingCall pending;
    pending.key = key;
    pending.line = current_line(c);
    pending.had_target = target != CallTarget::NONE;
    // A call without a target has to be patched later, so it gets the wide payload whatever the
    // options say. A native match gets it only on request; otherwise its short constant stands
    // unless complete_pending_calls finds the script declared the same key.
    pending.patchable = !pending.had_target || c->options.patchable_calls;
    if (pending.patchable) {
        pending.payload = emit_patchable_i32(&c->code, id);
    } else {
        pending.payload = c->code.size;
        emit_int_constant(&c->code, id);
    }
    adjust_depth(c, 1);
    // This is the offset of the call opcode, which isn't emitted yet. The caller must emit it
    // next, with nothing in between, or completion would overwrite some other byte.
    pending.call = c->code.size;
    c->pending.push_back(std::move(pending));
}

// Completion needs this because make_two_result_call may already have rewritten the opcode of a
// pending call, and the replacement has to keep the two-result form.
bool is_two_result_call(uint8_t opcode) {
    return opcode == OP_CALL2_DIRECT || opcode == OP_CALL2_DYNAMIC || opcode == OP_CALL2_NATIVE;
}

}  // namespace

bool compile_named_call(Compiler* c, const std::string& name, Script* alias) {
    int32_t line = current_line(c);
    emit_int(c, 0);  // the result slot
    int32_t count = 0;
    if (!compile_call_arguments(c, &count)) return false;
    std::string key = name + "#" + std::to_string(count);
    CallTarget target;
    int32_t id = 0;
    if (!lookup_function(c, key, alias, true, &target, &id)) return false;
    // An alias-qualified call can't wait for a later declaration, since completion searches only
    // the functions of the script being compiled.
    if (alias && target == CallTarget::NONE) return fail(c, "undefined function name");
    emit_time_check(c);
    int32_t saved_line = c->scanner->token.line;
    c->scanner->token.line = line;  // completion reports an undefined call at its name
    emit_call_target(c, key, target, id, alias != nullptr);
    c->scanner->token.line = saved_line;
    // An unresolved call is emitted as direct, because only a script function can complete it. The
    // 2 added to the count covers the result slot and the id.
    emit_call_op(c, target == CallTarget::NATIVE ? OP_CALL_NATIVE : OP_CALL_DIRECT, count + 2);
    return true;
}

bool compile_dynamic_call(Compiler* c) {
    int32_t count = 0;
    if (!compile_call_arguments(c, &count)) return false;
    // The count constant must directly precede the call: the translator reads it from there.
    emit_time_check(c);
    // No result slot is pushed here: the function reference already below the arguments takes that
    // place, so count + 2 stands for reference, arguments and count.
    emit_int(c, count);
    emit_call_op(c, OP_CALL_DYNAMIC, count + 2);
    return true;
}

bool compile_native_call(Compiler* c) {
    if (!expect(c, TOK_IDENT, "expected identifier")) return false;
    std::string name = token_string(c);
    int32_t line = current_line(c);
    if (!expect(c, symbol_code("("), "expected '('")) return false;
    // Read before the arguments are compiled, so that the choice belongs to this call and not to
    // whatever a nested expression leaves in the flag.
    bool two_results = c->two_result_mode;
    emit_int(c, 0);
    int32_t count = 0;
    if (!compile_call_arguments(c, &count)) return false;
    std::string key = name + "#" + std::to_string(count);
    if (const NativeRecord* native = find_native(c->heap, key)) {
        emit_time_check(c);
        emit_int(c, native->index);
        emit_call_op(c, OP_CALL_NATIVE, count + 2);
        return true;
    }
    // A missing native fails where it is called, not when the script loads.
    char message[512];
    Value text;
    if (two_results) {
        std::snprintf(message, sizeof message, "native function %s#%d is not present (%s:%d)",
                      name.c_str(), count, c->script->file_name.c_str(), line);
        // Drops the arguments and the result slot, then pushes 0 and the message, which are the
        // two results a failed call would have left. Marking them TWO_RESULT lets
        // make_two_result_call accept them although there is no call opcode to rewrite.
        emit_drop_values(c, count + 1);
        emit_int(c, 0);
        if (!intern_literal_string(c, reinterpret_cast<const uint8_t*>(message),
                                   int32_t(std::strlen(message)), &text)) {
            return false;
        }
        emit_const_value(c, text);
        c->last = {LastKind::TWO_RESULT, c->code.size, c->code.size, c->code.line_count, 0, 0};
        return true;
    }
    std::snprintf(message, sizeof message, "native function %s#%d is not present", name.c_str(),
                  count);
    // Only the arguments are dropped. The result slot stays as the expression's single value for
    // the code that follows, while 0 and the error go on top of it for the return.
    emit_drop_values(c, count);
    emit_int(c, 0);  // the value returned with the error
    if (!intern_literal_string(c, reinterpret_cast<const uint8_t*>(message),
                               int32_t(std::strlen(message)), &text)) {
        return false;
    }
    // When an error#1 native exists, the message passes through it and its result becomes the
    // error: result slot, text and index make the 3 values. Otherwise the plain text is returned
    // as the error.
    if (const NativeRecord* error = find_native(c->heap, "error#1")) {
        emit_int(c, 0);
        emit_const_value(c, text);
        emit_int(c, error->index);
        emit_call_op(c, OP_CALL_NATIVE, 3);
    } else {
        emit_const_value(c, text);
    }
    emit_plain(c, OP_RETURN2);
    forget_last(c);
    return true;
}

bool compile_function_reference(Compiler* c, const std::string& key, Script* alias) {
    CallTarget target;
    int32_t id = 0;
    if (!lookup_function(c, key, alias, false, &target, &id)) return false;
    if (alias && target == CallTarget::NONE) return fail(c, "undefined function name");
    // A target that can't change is written as a finished reference, the id offset by
    // FUNCTION_REF_BASE. Any other is queued, and completion patches the payload with the same
    // offset.
    if (target == CallTarget::OWN || alias) {
        emit_f32(&c->code, uint32_t(id + FUNCTION_REF_BASE));
    } else {
        PendingCall pending;
        pending.key = key;
        pending.line = current_line(c);
        pending.had_target = target != CallTarget::NONE;
        pending.patchable = true;
        pending.is_reference = true;
        pending.payload = emit_f32(&c->code, target == CallTarget::NONE
                                                 ? 0u
                                                 : uint32_t(id + FUNCTION_REF_BASE));
        c->pending.push_back(std::move(pending));
    }
    adjust_depth(c, 1);
    forget_last(c);
    return true;
}

bool make_two_result_call(Compiler* c) {
    if (c->last.kind == LastKind::TWO_RESULT && c->last.end == c->code.size) {
        forget_last(c);
        return true;
    }
    // The end offset must equal the current code size; code emitted after the call would mean that
    // the call is no longer the whole expression.
    if (c->last.kind != LastKind::CALL || c->last.end != c->code.size) {
        return fail(c, "last expression must be function call");
    }
    uint8_t& opcode = c->code.data[c->last.start];
    opcode = opcode == OP_CALL_DIRECT    ? OP_CALL2_DIRECT
             : opcode == OP_CALL_NATIVE  ? OP_CALL2_NATIVE
                                         : OP_CALL2_DYNAMIC;
    emit_plain(c, OP_CLEAN_CALL2);
    // Forgetting the call keeps it from being converted a second time.
    forget_last(c);
    return true;
}

bool complete_pending_calls(Compiler* c) {
    for (const PendingCall& pending : c->pending) {
        auto own = c->script->functions.find(pending.key);
        if (own == c->script->functions.end()) {
            // The script never declared this key. A native target found earlier stays as emitted,
            // while a call or reference that had none is an error, reported at its own line.
            if (pending.had_target) continue;
            set_scanner_error(c->scanner, "undefined function", pending.line);
            c->status = CompileStatus::FAILED;
            return false;
        }
        // The short constant has no room for an arbitrary id, so the whole compilation stops with
        // a status of its own. With options.patchable_calls set, every pending entry is patchable
        // and this can't occur.
        if (!pending.patchable) {
            c->status = CompileStatus::NEEDS_PATCHABLE;
            return false;
        }
        int32_t id = own->second;
        if (pending.is_reference) {
            patch_i32(&c->code, pending.payload, id + FUNCTION_REF_BASE);
            continue;
        }
        patch_i32(&c->code, pending.payload, id);
        // The id now names a script function, so the opcode must change with it. If f#1 first
        // matched a native and the script later declares f with one parameter, OP_CALL_NATIVE
        // becomes OP_CALL_DIRECT, and OP_CALL2_NATIVE becomes OP_CALL2_DIRECT.
        uint8_t& opcode = c->code.data[pending.call];
        opcode = is_two_result_call(opcode) ? OP_CALL2_DIRECT : OP_CALL_DIRECT;
    }
    return true;
}
