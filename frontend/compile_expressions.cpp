// Expressions by precedence level, loosest first: assignment, conditional, && and ||,
// comparisons, shifts and bitwise operators, additive, multiplicative, prefix operators,
// postfix operations and primaries. Assignment works backwards: the left side compiles as
// a read, and the read it ended with is taken back and turned into the matching store.

#include <string>

#include "frontend/compiler_state.h"
#include "runtime/heap.h"

namespace {

// Parses tokens and emits stack code in a single pass, with no syntax tree: each level calls the
// next tighter one, which leaves its value on the stack, then handles its own operators.
// compile_expression is the entry and also the recursion point for brackets, indexes, arguments
// and right-hand sides. The Compiler object carries the shared state: c->depth follows the stack
// so that slots can be addressed by number, and c->last describes the latest read that an
// assignment or ++ may take back. Code that ends in a value nobody may assign to calls forget_last
// before returning.
constexpr char MSG_INVALID_DESTINATION[] = "invalid assignment destination";

int32_t sym(const char* text) { return symbol_code(text); }

struct BinaryOp {
    const char* symbol;
    uint8_t opcode;
};

// Compound assignments and the operation each applies.
const BinaryOp COMPOUND_OPS[] = {
    {"+=", OP_ADD}, {"-=", OP_SUB}, {"*=", OP_MUL}, {"/=", OP_DIV}, {"%=", OP_REM},
    {"&=", OP_AND}, {"|=", OP_OR},  {"^=", OP_XOR}, {"<<=", OP_SHL}, {">>=", OP_SHR},
    {">>>=", OP_USHR},
};

// All eight share one level and group from the left, unlike in C: a == b < c is (a == b) < c.
const BinaryOp COMPARISON_OPS[] = {
    {"<", OP_LT}, {"<=", OP_LE}, {">", OP_GT}, {">=", OP_GE},
    {"===", OP_EQ}, {"!==", OP_NE}, {"==", OP_EQ_VALUE}, {"!=", OP_NE_VALUE},
};
// These have equal precedence and bind tighter than comparisons. 1 | 2 & 4 compiles as (1 | 2) &
// 4, which is 0, where C gives 1; a & b == c is (a & b) == c.
const BinaryOp BITWISE_OPS[] = {
    {"<<", OP_SHL}, {">>", OP_SHR}, {">>>", OP_USHR}, {"&", OP_AND}, {"|", OP_OR}, {"^", OP_XOR},
};
const BinaryOp ADDITIVE_OPS[] = {{"+", OP_ADD}, {"-", OP_SUB}};
const BinaryOp MULTIPLICATIVE_OPS[] = {{"*", OP_MUL}, {"/", OP_DIV}, {"%", OP_REM}};

// Gives null for a token outside the table, which is how compile_binary_level learns that its
// level has ended. Taking the array by reference keeps its length N, so the tables need no end
// marker.
template <size_t N>
const BinaryOp* find_op(const BinaryOp (&ops)[N], int32_t kind) {
    for (const BinaryOp& op : ops) {
        if (sym(op.symbol) == kind) return &op;
    }
    return nullptr;
}

bool compile_unary(Compiler* c);
bool compile_primary(Compiler* c);
bool compile_postfix(Compiler* c);

// One left-associative level: operands from `next`, operators from `ops`.
template <size_t N>
bool compile_binary_level(Compiler* c, const BinaryOp (&ops)[N], bool (*next)(Compiler*)) {
    if (!next(c)) return false;
    for (;;) {
        const BinaryOp* op = find_op(ops, peek_kind(c));
        // No match means either a token of a looser level or a scanning error; failed tells the
        // two apart.
        if (!op) return !failed(c);
        if (!take(c, "") || !next(c)) return false;
        // The left operand lies below the right one. For 9 - 4 - 2 the first round leaves 5 and
        // the next subtracts 2 from it, giving 3.
        emit_plain_line(c, op->opcode);
        forget_last(c);
    }
}

bool compile_multiplicative(Compiler* c) {
    return compile_binary_level(c, MULTIPLICATIVE_OPS, compile_unary);
}
bool compile_additive(Compiler* c) {
    return compile_binary_level(c, ADDITIVE_OPS, compile_multiplicative);
}
bool compile_bitwise(Compiler* c) { return compile_binary_level(c, BITWISE_OPS, compile_additive); }
bool compile_comparison(Compiler* c) {
    return compile_binary_level(c, COMPARISON_OPS, compile_bitwise);
}

// && and ||: the left value decides; it stays as the result or gives way to the right one.
bool compile_logical(Compiler* c) {
    if (!compile_comparison(c)) return false;
    for (;;) {
        int32_t kind = peek_kind(c);
        // Both operators share this loop, so a || b && c is (a || b) && c. With a = 1 and c = 0
        // the first jump skips only b, then && tests the 1 and the result is 0.
        if (kind != sym("&&") && kind != sym("||")) return !failed(c);
        if (!take(c, "")) return false;
        emit_dup(c);
        // BRANCH jumps on zero, so && tests the copy as it is and || has to invert it. For 5 || x
        // the copy becomes 0, the jump is taken and 5 remains; for 0 || x it becomes 1 and
        // execution goes on to x.
        if (kind == sym("||")) emit_plain(c, OP_LOGNOT);
        uint32_t to_end = emit_forward(c, JumpKind::BRANCH);
        // Removing the left value before the right one is compiled leaves one value on either path
        // when they meet at to_end.
        emit_plain(c, OP_POP);
        if (!compile_comparison(c)) return false;
        patch_forward(c, to_end);
        // The jump lands just behind the right operand, so its read must not be taken back any
        // more: a && b = 1 is refused.
        forget_last(c);
    }
}

bool compile_conditional(Compiler* c) {
    if (!compile_logical(c)) return false;
    // Without a "?" the value passes through with c->last intact, so a plain variable can still
    // become an assignment target.
    if (!accept(c, sym("?"))) return !failed(c);
    uint32_t to_else = emit_forward(c, JumpKind::BRANCH);
    if (!compile_expression_value(c)) return false;
    if (!expect(c, sym(":"), "expected ':'")) return false;
    // Has to come before to_else is patched, so that the else arm starts behind this jump.
    uint32_t to_end = emit_forward(c, JumpKind::JUMP);
    patch_forward(c, to_else);
    adjust_depth(c, -1);  // the then-value is not on this path
    // The arm is a full expression: in a ? b : c = 1 the assignment belongs to the else arm, and
    // chained conditionals group from the right.
    if (!compile_expression_value(c)) return false;
    patch_forward(c, to_end);
    forget_last(c);
    return true;
}

// Reads the target a store replaces; fails unless the last instruction can be taken back.
bool take_assignment_target(Compiler* c, LastInstruction* target) {
    // Call results and two-result values have no place to store to. The end offset catches a stale
    // record: once more code follows the read, cutting at the end would remove the wrong
    // instructions.
    if (c->last.kind == LastKind::NONE || c->last.kind == LastKind::CALL ||
        c->last.kind == LastKind::TWO_RESULT || c->last.end != c->code.size) {
        return fail(c, MSG_INVALID_DESTINATION);
    }
    *target = c->last;
    // Afterwards a variable has left nothing on the stack, while an element has left its container
    // and key there, which is the layout the element store needs.
    take_back_last(c);
    return true;
}

void emit_load_script_var(Compiler* c, int32_t index) {
    // Start and line count are noted before the load is emitted and the end after it, so the
    // record spans exactly this instruction.
    c->last = {LastKind::SCRIPT_VAR, c->code.size, 0, c->code.line_count, index, 0};
    emit_op_i32(&c->code, OP_LOAD_LOCAL, index);
    adjust_depth(c, 1);
    c->last.end = c->code.size;
}

// The store pops its value, so a caller that still needs it must duplicate it first.
void emit_store_script_var(Compiler* c, int32_t index) {
    emit_op_i32(&c->code, OP_STORE_LOCAL, index);
    adjust_depth(c, -1);
}

void emit_element_read(Compiler* c, LastKind kind) {
    emit_plain_line(c, kind == LastKind::ARRAY_GET ? OP_ARRAY_GET : OP_HASH_GET);
}

// Stores into an element (array or hash and key below the value); in value context the
// stored value is read back from above the new top.
void emit_element_store(Compiler* c, LastKind kind, bool want_value) {
    emit_plain_line(c, kind == LastKind::ARRAY_GET ? OP_ARRAY_SET : OP_HASH_SET);
    if (want_value) {
        // The 1 lands in the slot the container had, two below the stored value, so that value is
        // still intact for OP_LOADN. Any further push between the store and this read would
        // endanger it.
        emit_int(c, 1);
        emit_plain(c, OP_LOADN);
    }
}

// The value to store: the right side alone, or the old value combined with it.
bool compile_stored_value(Compiler* c, const BinaryOp* compound,
                          void (*load_old)(Compiler*, const LastInstruction&),
                          const LastInstruction& target) {
    // The old value is read before the right side runs, so x += f() ignores a change that f makes
    // to x. It also becomes the left operand: with x = 10, x -= 3 computes 10 - 3.
    if (compound) load_old(c, target);
    if (!compile_expression_value(c)) return false;
    if (compound) emit_plain_line(c, compound->opcode);
    return true;
}

void load_old_value(Compiler* c, const LastInstruction& target) {
    switch (target.kind) {
        case LastKind::SLOT: emit_load_frame_slot(c, target.operand); break;
        case LastKind::SCRIPT_VAR: emit_load_script_var(c, target.operand); break;
        default:  // element: duplicate container and key, then read
            // With depth 10 the container is in slot 8 and the key in slot 9. The first load
            // raises depth to 11, so the same depth - 2 then names slot 9. The originals stay
            // below for the store.
            emit_load_frame_slot(c, c->depth - 2);
            emit_load_frame_slot(c, c->depth - 2);
            emit_element_read(c, target.kind);
            break;
    }
}

bool compile_assignment(Compiler* c, int32_t kind, bool want_value) {
    const BinaryOp* compound = kind == sym("=") ? nullptr : find_op(COMPOUND_OPS, kind);
    LastInstruction target;
    // Must happen before anything else is emitted, while the read is still the last instruction.
    if (!take_assignment_target(c, &target)) return false;
    if (target.kind == LastKind::APPEND) {
        if (compound) return fail(c, MSG_INVALID_DESTINATION);
        if (!compile_expression_value(c)) return false;
        if (want_value) {
            // array, value -> array, value, array, value; append; the value replaces the array.
            emit_load_frame_slot(c, c->depth - 2);
            emit_load_frame_slot(c, c->depth - 2);
            emit_plain_line(c, OP_ARRAY_APPEND);
            // With the array in slot 0 and the value in slot 1, the append has consumed both
            // copies; the value is then popped into slot 0, leaving a single result.
            emit_store_frame_slot(c, c->depth - 2);
        } else {
            emit_plain_line(c, OP_ARRAY_APPEND);
        }
        forget_last(c);
        return true;
    }
    if (!compile_stored_value(c, compound, load_old_value, target)) return false;
    switch (target.kind) {
        case LastKind::SLOT:
            // The copy serves the enclosing expression. In a = b = 3 the right side is itself an
            // assignment in value context, so storing b leaves a second 3 for a.
            if (want_value) emit_dup(c);
            emit_store_frame_slot(c, target.operand);
            break;
        case LastKind::SCRIPT_VAR:
            if (want_value) emit_dup(c);
            emit_store_script_var(c, target.operand);
            break;
        default: emit_element_store(c, target.kind, want_value); break;
    }
    // The result is a value and not a place, so (a = 1) = 2 is refused.
    forget_last(c);
    return true;
}

bool is_assignment_op(int32_t kind) {
    return kind == sym("=") || find_op(COMPOUND_OPS, kind) != nullptr;
}

// ++ and -- on the target just compiled. `postfix` yields the old value.
bool compile_increment(Compiler* c, bool increment, bool postfix) {
    LastInstruction target;
    if (!take_assignment_target(c, &target)) return false;
    // ++a[] = 1 gets this far, since compile_postfix accepts a[] when = follows, but there is no
    // old element to step.
    if (target.kind == LastKind::APPEND) return fail(c, MSG_INVALID_DESTINATION);
    uint8_t step = increment ? OP_ADD : OP_SUB;
    if (target.kind == LastKind::SLOT) {
        // Distance from the first free slot, negative for existing slots: slot 3 at depth 10 gives
        // -7.
        int32_t relative = target.operand - c->depth;
        int32_t next = peek_kind(c);
        bool statement = c->statement_depth == c->depth &&
                         (next == sym(",") || next == sym(";") || next == sym(")"));
        // inc and dec reach slots a signed byte below the top (one less after a load).
        bool nearby = postfix && !statement ? relative - 1 >= INC_DEC_SLOT_MIN
                                            : relative >= INC_DEC_SLOT_MIN;
        if (nearby) {
            uint8_t op = increment ? OP_INC : OP_DEC;
            if (statement) {
                emit_op_u8(&c->code, op, uint8_t(int8_t(relative)));
                emit_line(&c->code, current_line(c));
                // The slot was changed in place and no value was pushed; the flag keeps
                // compile_assignment_level from emitting a drop.
                c->value_suppressed = true;
            } else if (postfix) {
                emit_load_frame_slot(c, target.operand);
                // The load has raised depth, so the distance is worked out anew: -7 at depth 10
                // becomes -8 at depth 11. The copy on the stack keeps the old value while the slot
                // changes.
                emit_op_u8(&c->code, op, uint8_t(int8_t(target.operand - c->depth)));
                emit_line(&c->code, current_line(c));
            } else {
                emit_op_u8(&c->code, op, uint8_t(int8_t(relative)));
                emit_line(&c->code, current_line(c));
                emit_load_frame_slot(c, target.operand);
            }
        } else {
            // Out of reach for the byte operand, so the step is done on the stack. The place of
            // the copy decides the result: with 5 in the slot, i++ copies the 5 and stores 6,
            // while ++i copies the 6.
            emit_load_frame_slot(c, target.operand);
            if (postfix) emit_dup(c);
            emit_int(c, 1);
            emit_plain_line(c, step);
            if (!postfix) emit_dup(c);
            emit_store_frame_slot(c, target.operand);
        }
    } else if (target.kind == LastKind::SCRIPT_VAR) {
        emit_load_script_var(c, target.operand);
        if (postfix) emit_dup(c);
        emit_int(c, 1);
        emit_plain_line(c, step);
        if (!postfix) emit_dup(c);
        emit_store_script_var(c, target.operand);
    } else {
        // Container and key are copied, not compiled again, so a[f()]++ calls f once.
        load_old_value(c, target);
        emit_int(c, 1);
        emit_plain_line(c, step);
        // The value is requested even if the expression is a statement; compile_assignment_level
        // drops it in that case.
        emit_element_store(c, target.kind, true);
        if (postfix) {  // the new value minus the step is the old one
            emit_int(c, 1);
            emit_plain_line(c, increment ? OP_SUB : OP_ADD);
        }
    }
    forget_last(c);
    return true;
}

bool is_literal_kind(int32_t kind) {
    return kind == TOK_NUMBER || kind == TOK_HEX_NUMBER || kind == TOK_FLOAT_NUMBER ||
           kind == TOK_CHAR || kind == TOK_STRING;
}

// A "+" or "-" directly before a number literal belongs to the constant.
bool sign_before_literal(Compiler* c) {
    // Restoring this copy makes the check a pure look ahead, so compile_literal meets the sign
    // again. In a -1 the sign does not come here, because compile_additive has already taken it as
    // an operator.
    Scanner saved = *c->scanner;
    bool result = take(c, "") && is_literal_kind(peek_kind(c)) && peek_kind(c) != TOK_STRING;
    *c->scanner = saved;
    return result;
}

bool compile_literal(Compiler* c) {
    Value value;
    // ERROR already carries a message; NOT_CONSTANT has reported nothing, so the message is given
    // here.
    switch (parse_literal_constant(c, false, &value)) {
        case ConstParse::OK: emit_const_value(c, value); forget_last(c); return true;
        case ConstParse::ERROR: return false;
        case ConstParse::NOT_CONSTANT: return fail(c, "expected value");
    }
    return false;
}

// The operand after a prefix operator: operators stack up, so each takes a nesting level.
bool compile_prefix_operand(Compiler* c) {
    // Prefix operators recurse without passing through compile_expression, so a long row such as
    // !!!!x needs its own nesting count.
    NestingLevel level(c);
    return level.entered && compile_unary(c);
}

bool compile_unary(Compiler* c) {
    int32_t kind = peek_kind(c);
    if (kind == sym("!") || kind == sym("~")) {
        if (!take(c, "") || !compile_prefix_operand(c)) return false;
        emit_plain(c, kind == sym("!") ? OP_LOGNOT : OP_BITNOT);
        forget_last(c);
        return true;
    }
    if (kind == sym("+") || kind == sym("-")) {
        if (sign_before_literal(c)) return compile_literal(c) && compile_postfix(c);
        if (!take(c, "")) return false;
        if (kind == sym("+")) return compile_prefix_operand(c);
        // Pushed before the operand is compiled because it must lie below it: -x becomes 0 - x, so
        // 7 gives -7.
        emit_int(c, 0);
        if (!compile_prefix_operand(c)) return false;
        emit_plain_line(c, OP_SUB);
        forget_last(c);
        return true;
    }
    if (kind == sym("++") || kind == sym("--")) {
        if (!take(c, "") || !compile_prefix_operand(c)) return false;
        // The operand includes its postfix operations, so ++a[2] steps the element. ++a++ fails,
        // because the inner step has already forgotten the target.
        return compile_increment(c, kind == sym("++"), false);
    }
    return compile_primary_with_postfix(c);
}

// -> NAME: an integer constant used as an element index.
bool compile_named_index(Compiler* c) {
    if (!expect(c, TOK_IDENT, "expected named constant")) return false;
    const ConstantRecord* constant = nullptr;
    if (!read_named_constant(c, "expected named constant", &constant)) return false;
    if (constant->value.is_ref) return fail(c, "constant must be integer");
    emit_int(c, constant->value.value);
    return true;
}

// Element reads remember themselves as the last instruction, for assignments.
void emit_element_get(Compiler* c, LastKind kind) {
    LastInstruction last{kind, c->code.size, 0, c->code.line_count, 0, 0};
    emit_element_read(c, kind);
    last.end = c->code.size;
    c->last = last;
}

bool compile_postfix(Compiler* c) {
    // Each round works on the value the previous one left, so f(1)[2](3) is an index and a call
    // applied in turn.
    for (;;) {
        int32_t kind = peek_kind(c);
        // A negative kind is the end of the input or a scanning error, and just the latter is a
        // failure.
        if (kind < 0) return !failed(c);
        if (kind == sym("(")) {
            if (!take(c, "") || !compile_dynamic_call(c)) return false;
        } else if (kind == sym("[")) {
            if (!take(c, "")) return false;
            if (accept(c, sym("]"))) {
                // a[] names no existing element, so it is allowed just before a plain =; this also
                // rules out a[] += 1.
                if (peek_kind(c) != sym("=")) return fail(c, MSG_INVALID_DESTINATION);
                // Start equals end, so the record passes the end check in take_assignment_target,
                // and taking it back removes no code.
                c->last = {LastKind::APPEND, c->code.size, c->code.size, c->code.line_count, 0, 0};
                return true;
            }
            if (!compile_expression_value(c) || !expect(c, sym("]"), "expected ']'")) return false;
            emit_element_get(c, LastKind::ARRAY_GET);
        } else if (kind == sym("{")) {
            if (!take(c, "") || !compile_expression_value(c) ||
                !expect(c, sym("}"), "expected '}'")) {
                return false;
            }
            emit_element_get(c, LastKind::HASH_GET);
        } else if (kind == sym("->")) {
            // a->NAME ends in the same array read as a[NAME], so it can be assigned and stepped
            // too.
            if (!take(c, "") || !compile_named_index(c)) return false;
            emit_element_get(c, LastKind::ARRAY_GET);
        } else if (kind == sym("++") || kind == sym("--")) {
            if (!take(c, "") || !compile_increment(c, kind == sym("++"), true)) return false;
        } else {
            return true;
        }
    }
}

bool compile_variable(Compiler* c, const std::string& name, Script* alias) {
    NameLookup found;
    if (!lookup_name(c, name, alias, &found)) return false;
    switch (found.kind) {
        case NameKind::LOCAL: emit_load_frame_slot(c, found.index); return true;
        case NameKind::SCRIPT_VAR: emit_load_script_var(c, found.index); return true;
        case NameKind::CONSTANT:
            emit_const_value(c, found.constant->value);
            // Variable loads stay in c->last as possible targets. A constant is forgotten, so MAX
            // = 3 fails as an invalid destination.
            forget_last(c);
            return true;
        case NameKind::NONE: break;
    }
    // Tried after the lookup, so a declared name with the same spelling wins. All three are plain
    // integers: true is 1, the others 0.
    if (!alias && (name == "null" || name == "false" || name == "true")) {
        emit_int(c, name == "true" ? 1 : 0);
        forget_last(c);
        return true;
    }
    return fail(c, "undefined variable name");
}

// alias ":" NAME, NAME "(" ...")" or NAME#N, after the ":".
bool compile_qualified(Compiler* c, Script* alias) {
    if (!take(c, "expected identifier")) return false;
    int32_t kind = c->scanner->token.type;
    std::string name = token_string(c);
    if (kind == TOK_FUNC_REF) return compile_function_reference(c, name, alias);
    if (kind != TOK_IDENT) return fail(c, "expected identifier");
    // Intrinsics are not considered here, so alias:min(...) is compiled as a call to a function
    // named min.
    if (accept(c, sym("("))) return compile_named_call(c, name, alias);
    return compile_variable(c, name, alias);
}

bool compile_identifier(Compiler* c) {
    std::string name = token_string(c);
    if (Script* alias = find_alias(c, name)) {
        // An alias name without ":" behind it is treated like any other name.
        if (accept(c, sym(":"))) return compile_qualified(c, alias);
    }
    if (!accept(c, sym("("))) return compile_variable(c, name, nullptr);
    bool handled = false;
    // The "(" is already consumed. Either the whole call is compiled, or handled stays false with
    // the arguments unread for compile_named_call.
    if (!compile_intrinsic(c, name, &handled)) return false;
    return handled || compile_named_call(c, name, nullptr);
}

bool compile_primary(Compiler* c) {
    int32_t kind = peek_kind(c);
    // Keeps the scanner's own message if it has one.
    if (kind < 0) return c->scanner->error ? false : fail(c, "expected value");
    if (is_literal_kind(kind)) return compile_literal(c);
    if (!take(c, "expected value")) return false;
    if (kind == TOK_IDENT) return compile_identifier(c);
    if (kind == TOK_FUNC_REF) return compile_function_reference(c, token_string(c), nullptr);
    if (kind == sym("(")) {
        return compile_expression_value(c) && expect(c, sym(")"), "expected ')'");
    }
    if (kind == sym("@")) return compile_native_call(c);
    if (kind == sym("[")) return compile_array_literal(c);
    if (kind == sym("{")) return compile_brace_expression(c);
    return fail(c, "expected value");
}

bool compile_assignment_level(Compiler* c, bool want_value) {
    if (!compile_conditional(c)) return false;
    int32_t kind = peek_kind(c);
    if (is_assignment_op(kind)) return take(c, "") && compile_assignment(c, kind, want_value);
    if (failed(c)) return false;
    // Assignments have returned by now; they were given want_value and leave nothing to drop.
    if (!want_value && !c->value_suppressed) emit_drop_values(c, 1);
    return true;
}

}  // namespace

bool compile_primary_with_postfix(Compiler* c) { return compile_primary(c) && compile_postfix(c); }

// Accepts less than compile_unary: a primary with its postfix operations or a signed number. -5
// and x[1] pass, while -x and !x end in "expected value" unless bracketed.
bool compile_unary_postfix_operand(Compiler* c) {
    NestingLevel level(c);  // extended operators nest through their operands
    if (!level.entered) return false;
    int32_t kind = peek_kind(c);
    if ((kind == sym("+") || kind == sym("-")) && sign_before_literal(c)) {
        return compile_literal(c) && compile_postfix(c);
    }
    return compile_primary(c) && compile_postfix(c);
}

// Has to keep step with the tokens that compile_unary and compile_primary accept as a beginning.
bool can_start_expression(int32_t kind) {
    if (kind == TOK_IDENT || kind == TOK_FUNC_REF || is_literal_kind(kind)) return true;
    for (const char* s : {"(", "[", "{", "@", "!", "~", "+", "-", "++", "--"}) {
        if (kind == sym(s)) return true;
    }
    return false;
}

bool compile_expression(Compiler* c, bool want_value) {
    NestingLevel level(c);
    if (!level.entered) return false;
    // Both fields describe one expression, while indexes and arguments nest inside it, so they are
    // put back afterwards, on failure too.
    int32_t saved_statement = c->statement_depth;
    bool saved_suppressed = c->value_suppressed;
    // -1 equals no stack depth, which rules out the valueless form in compile_increment while a
    // value is wanted.
    c->statement_depth = want_value ? -1 : c->depth;
    c->value_suppressed = false;
    bool ok = compile_assignment_level(c, want_value);
    c->statement_depth = saved_statement;
    c->value_suppressed = saved_suppressed;
    return ok;
}

bool compile_expression_value(Compiler* c) { return compile_expression(c, true); }

// Starts behind "(" and consumes the ")". Arguments are pushed from left to right, one value each,
// so on success count is also the number of values. f() gives 0, and f(a,) fails because a comma
// demands another expression.
bool compile_call_arguments(Compiler* c, int32_t* count) {
    *count = 0;
    bool saved = c->two_result_mode;
    // An argument is a single value, so a nested add32(a, b) must take its one-result form even
    // within a two-result right side. The mode is restored on failure as well.
    c->two_result_mode = false;
    bool ok = true;
    if (!accept(c, sym(")"))) {
        do {
            ok = compile_expression_value(c);
            ++*count;
        } while (ok && accept(c, sym(",")));
        ok = ok && expect(c, sym(")"), "expected ')' or ','");
    }
    c->two_result_mode = saved;
    return ok && !failed(c);
}
