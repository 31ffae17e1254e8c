// Statements and blocks: local variables and their scopes, conditionals, loops with break
// and continue, switch with its table, returns, and the two-result declarations.

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/compiler_state.h"

namespace {

constexpr char MSG_EXPECTED_SEMICOLON[] = "expected ';'";
constexpr char MSG_EXPECTED_OPEN[] = "expected '('";
constexpr char MSG_EXPECTED_CLOSE[] = "expected ')'";
constexpr char MSG_EXPECTED_STATEMENT[] = "expected statement";
constexpr char MSG_EXPECTED_VARIABLE[] = "expected variable name";
constexpr char MSG_SWITCH_DECLARATION[] = "variable declaration in switch case needs its own block";

// Gives the token kind of a punctuation symbol, in the same integer space as the TOK_ and KW_
// kinds, so the result can be compared with peek_kind or passed to accept and expect.
int32_t sym(const char* text) { return symbol_code(text); }

// Leaves the condition's value on the stack, so the caller must follow with something that
// consumes it: a BRANCH jump in the conditionals and loops, the switch instruction in
// compile_switch.
bool compile_condition(Compiler* c) {
    return expect(c, sym("("), MSG_EXPECTED_OPEN) && compile_expression_value(c) &&
           expect(c, sym(")"), MSG_EXPECTED_CLOSE);
}

// The right side of a two-result form, leaving value and error in two slots.
bool compile_two_result_source(Compiler* c) {
    bool saved = c->two_result_mode;
    c->two_result_mode = true;
    // Clears the record of the last emission, so that a record found after the expression comes
    // from the expression itself and not from code before it.
    forget_last(c);
    bool ok = compile_expression_value(c);
    c->two_result_mode = saved;
    return ok && make_two_result_call(c);
}

bool read_two_names(Compiler* c, std::string* first, std::string* second) {
    if (!expect(c, TOK_IDENT, MSG_EXPECTED_VARIABLE)) return false;
    *first = token_string(c);
    if (!expect(c, sym(","), "expected ','")) return false;
    if (!expect(c, TOK_IDENT, MSG_EXPECTED_VARIABLE)) return false;
    *second = token_string(c);
    return expect(c, sym(")"), MSG_EXPECTED_CLOSE) && expect(c, sym("="), "expected '='");
}

// var (a, b) = call; after "var (".
bool compile_two_result_declaration(Compiler* c) {
    std::string first, second;
    if (!read_two_names(c, &first, &second)) return false;
    if (!check_new_local(c, first) || !check_new_local(c, second)) return false;
    // Neither name is bound yet, so (a, a) passes both checks above and has to be caught by
    // comparing the names.
    if (first == second) return fail(c, "duplicate variable name in current scope");
    if (!compile_two_result_source(c)) return false;
    // bind_local gives a name the slot at depth - 1, so the depth is lowered for a moment to reach
    // the first result. With depth 7 after the call, the results sit in slots 5 and 6: at depth 6
    // the first name gets slot 5, and back at 7 the second gets slot 6. No code is emitted for
    // this.
    adjust_depth(c, -1);
    bind_local(c, first);
    adjust_depth(c, 1);
    bind_local(c, second);
    return expect(c, sym(";"), MSG_EXPECTED_SEMICOLON);
}

// (a, b) = call; after "(".
bool compile_two_result_assignment(Compiler* c) {
    std::string first, second;
    if (!read_two_names(c, &first, &second)) return false;
    auto a = c->locals.find(first), b = c->locals.find(second);
    if (a == c->locals.end() || b == c->locals.end()) return fail(c, "undefined variable name");
    // The slot numbers are copied out before the source is compiled, so the stores below don't
    // depend on the map iterators staying valid.
    int32_t slot_a = a->second, slot_b = b->second;
    if (!compile_two_result_source(c)) return false;
    // The second result is on top of the stack, so it must be stored first. Each store pops one
    // value, which brings the other result to the top and returns the depth to where it was before
    // the call.
    emit_store_frame_slot(c, slot_b);
    emit_store_frame_slot(c, slot_a);
    return expect(c, sym(";"), MSG_EXPECTED_SEMICOLON);
}

// var a, b = expression, c; after "var". `terminator` ends the list (";" in blocks and
// for-loop initialisers alike).
bool compile_var_declarations(Compiler* c, const char* message) {
    // A variable needs no store: its initial value stays where it was pushed and that slot becomes
    // the variable. From depth 3, "a = 5, b" pushes 5 and binds a to slot 3, then pushes 0 and
    // binds b to slot 4.
    do {
        if (!expect(c, TOK_IDENT, MSG_EXPECTED_VARIABLE)) return false;
        std::string name = token_string(c);
        if (!check_new_local(c, name)) return false;
        if (accept(c, sym("="))) {
            if (!compile_expression_value(c)) return false;
        } else {
            emit_int(c, 0);
        }
        // Bound only after the initialiser is compiled. Binding earlier would take the slot below
        // the value and let the initialiser refer to the variable itself.
        bind_local(c, name);
    } while (accept(c, sym(",")));
    return expect(c, sym(";"), message);
}

bool compile_var_statement(Compiler* c) {
    if (accept(c, sym("("))) return compile_two_result_declaration(c);
    return compile_var_declarations(c, MSG_EXPECTED_SEMICOLON);
}

// An unbraced body is a block of its own: a variable it declares ends with it, so that every
// way past the body leaves the stack as it found it.
bool compile_body_statement(Compiler* c) {
    // scope_names works as a stack, so its size is enough to mark where the names of this body
    // begin.
    size_t scope = c->scope_names.size();
    if (!compile_statement(c, MSG_EXPECTED_STATEMENT)) return false;
    close_scope(c, scope);
    return true;
}

// The BRANCH is taken when the condition is false and pops the condition on both paths, so the two
// bodies start at the same depth.
bool compile_if(Compiler* c) {
    if (!compile_condition(c)) return false;
    uint32_t to_else = emit_forward(c, JumpKind::BRANCH);
    // An unbraced body ends the statement: no else is looked for after it, only after a braced
    // one.
    if (!accept(c, sym("{"))) {
        if (!compile_body_statement(c)) return false;
        patch_forward(c, to_else);
        return true;
    }
    if (!compile_block_body(c, "expected statement or '}'")) return false;
    if (!accept(c, KW_ELSE)) {
        patch_forward(c, to_else);
        return true;
    }
    // Emitted before to_else is patched, so that the false path lands behind this jump, at the
    // start of the else body, while the true path skips that body.
    uint32_t to_end = emit_forward(c, JumpKind::JUMP);
    patch_forward(c, to_else);
    // The else body may be any single statement, so "else if" is simply an if statement nested
    // here.
    if (!compile_body_statement(c)) return false;
    patch_forward(c, to_end);
    return true;
}

// Runs a loop body with its break/continue context.
bool compile_loop_body(Compiler* c, LoopContext* context, bool block_only) {
    // Contexts live in the callers' stack frames and are linked through outer. The link is undone
    // on failure too, so c->loop isn't left pointing at a context whose function has returned.
    context->outer = c->loop;
    c->loop = context;
    bool ok = block_only ? compile_block_body(c, "expected statement or '}'")
                         : compile_body_statement(c);
    c->loop = context->outer;
    return ok;
}

void patch_all(Compiler* c, const std::vector<uint32_t>& jumps) {
    for (uint32_t jump : jumps) patch_forward(c, jump);
}

bool compile_while(Compiler* c) {
    // The loop starts at the condition, which must be evaluated again on each turn.
    uint32_t start = c->code.size;
    if (!compile_condition(c)) return false;
    uint32_t to_end = emit_forward(c, JumpKind::BRANCH);
    LoopContext loop;
    loop.allows_continue = true;
    // Read after the BRANCH has popped the condition, so this is the depth at which the body
    // starts and at which both exits must arrive.
    loop.break_depth = loop.continue_depth = c->depth;
    // The condition is already emitted, so a continue can jump straight back to it and needs no
    // patching.
    loop.continue_target = start;
    if (!compile_loop_body(c, &loop, false)) return false;
    emit_backward_jump(c, start);
    patch_forward(c, to_end);
    patch_all(c, loop.breaks);
    return true;
}

bool compile_do(Compiler* c) {
    if (!expect(c, sym("{"), "expected '{'")) return false;
    uint32_t start = c->code.size;
    LoopContext loop;
    // No continue_target is set: the condition still lies ahead, so continues are collected as
    // forward jumps and patched once the body is done.
    loop.allows_continue = true;
    loop.break_depth = loop.continue_depth = c->depth;
    if (!compile_loop_body(c, &loop, true)) return false;
    // Must come before the condition is compiled, because a patched jump lands at the current end
    // of the code. The body's scope is closed by then, so the condition can't use variables
    // declared in the body.
    patch_all(c, loop.continues);
    if (!expect(c, KW_WHILE, "expected 'while'") || !compile_condition(c)) return false;
    // A false condition jumps over the backward jump and leaves the loop; a true one falls into it
    // and runs the body again.
    uint32_t to_end = emit_forward(c, JumpKind::BRANCH);
    emit_backward_jump(c, start);
    patch_forward(c, to_end);
    patch_all(c, loop.breaks);
    return expect(c, sym(";"), MSG_EXPECTED_SEMICOLON);
}

// Expressions separated by "," whose values are dropped, up to (not including) `end`.
bool compile_expression_list(Compiler* c, int32_t end, const char* message) {
    // The list may be empty, as in "for (;;)". The end token is only peeked at, so the caller
    // still has to consume it.
    if (peek_kind(c) == end) return true;
    do {
        if (!compile_expression(c, false)) return false;
    } while (accept(c, sym(",")));
    if (peek_kind(c) != end) return fail(c, message);
    return true;
}

// Skips the tokens of a for-loop update up to its closing ")" (consumed).
bool skip_update(Compiler* c) {
    // Counts the parentheses opened inside the update. For "f((b)))" it goes 1, 2, then back to 1
    // and 0, and the third ")" meets 0 and ends the skip.
    int32_t nesting = 0;
    for (;;) {
        if (!take(c, MSG_EXPECTED_CLOSE)) return false;
        int32_t kind = c->scanner->token.type;
        if (kind == sym("(")) ++nesting;
        if (kind == sym(")") && nesting-- == 0) return true;
    }
}

// The update stands before the body in the source but must run after it. Its tokens are skipped
// first and compiled once the body is done, giving the code order initialiser, condition, body,
// update, jump back to the condition.
bool compile_for(Compiler* c) {
    if (!expect(c, sym("("), MSG_EXPECTED_OPEN)) return false;
    // Marked before the initialiser, so the loop's variables live through all turns and are
    // dropped once, behind the loop.
    size_t scope = c->scope_names.size();
    if (accept(c, KW_VAR)) {
        if (!compile_var_declarations(c, "expected ';' or ','")) return false;
    } else {
        if (!compile_expression_list(c, sym(";"), "expected ';' or ','")) return false;
        if (!expect(c, sym(";"), "expected ';' or ','")) return false;
    }
    uint32_t start = c->code.size;
    // An empty condition emits no exit jump, so to_end then holds no jump and must not be patched.
    bool has_condition = !accept(c, sym(";"));
    uint32_t to_end = 0;
    if (has_condition) {
        if (!compile_expression_value(c) || !expect(c, sym(";"), MSG_EXPECTED_SEMICOLON)) {
            return false;
        }
        to_end = emit_forward(c, JumpKind::BRANCH);
    }
    // Copying the scanner is how a source position is kept: assigning the copy back resumes
    // reading there.
    Scanner update = *c->scanner;
    if (!skip_update(c)) return false;

    LoopContext loop;
    loop.allows_continue = true;
    // This depth includes the variables of the initialiser, so break and continue leave them on
    // the stack.
    loop.break_depth = loop.continue_depth = c->depth;
    if (!compile_loop_body(c, &loop, false)) return false;
    // Continues land at the update, so it still runs before the next turn.
    patch_all(c, loop.continues);

    // Remembers where the body ended. The scanner goes back to compile the update, then must
    // return here, or the body would be read a second time as the statements after the loop.
    Scanner after_body = *c->scanner;
    *c->scanner = update;
    if (!compile_expression_list(c, sym(")"), MSG_EXPECTED_CLOSE)) return false;
    if (!expect(c, sym(")"), MSG_EXPECTED_CLOSE)) return false;
    *c->scanner = after_body;

    emit_backward_jump(c, start);
    if (has_condition) patch_forward(c, to_end);
    patch_all(c, loop.breaks);
    // Must follow the patches: the false condition and the breaks arrive with the initialiser's
    // variables still on the stack and need these drops as well.
    close_scope(c, scope);
    return true;
}

// One case label: an integer constant or a range low..high.
bool read_case_value(Compiler* c, int32_t* value) {
    Value literal;
    // A literal is tried first; only when there is none is the label read as the name of a
    // constant.
    switch (parse_literal_constant(c, true, &literal)) {
        case ConstParse::OK: *value = literal.value; return true;
        case ConstParse::ERROR: return false;
        case ConstParse::NOT_CONSTANT: break;
    }
    if (!expect(c, TOK_IDENT, "expected integer constant")) return false;
    const ConstantRecord* constant = nullptr;
    if (!read_named_constant(c, "expected identifier", &constant)) return false;
    // Integers are the values without is_ref; emit_const_value makes the same split for strings
    // and floats.
    if (constant->value.is_ref) return fail(c, "expected integer constant");
    *value = constant->value.value;
    return true;
}

bool read_case_labels(Compiler* c, std::vector<SwitchCase>* cases) {
    do {
        SwitchCase label;
        if (!read_case_value(c, &label.low)) return false;
        // A single value is stored as a range whose ends are equal, with is_range left unset.
        label.high = label.low;
        if (accept(c, sym(".."))) {
            if (!read_case_value(c, &label.high)) return false;
            // The ends must differ and rise: 3..5 is accepted, while 5..5 and 5..3 are refused.
            if (label.low >= label.high) return fail(c, "invalid range");
            label.is_range = true;
        }
        // No code is emitted between the labels of one list, so "case 1, 3..5:" makes two entries
        // with the same target.
        label.target = c->code.position();
        cases->push_back(label);
    } while (accept(c, sym(",")));
    return expect(c, sym(":"), "expected ':'");
}

bool compile_switch(Compiler* c) {
    if (!compile_condition(c)) return false;
    // The table's place isn't known until the body is compiled, so the instruction's offset is
    // kept for write_switch_table to complete.
    uint32_t switch_offset = emit_switch(&c->code);
    adjust_depth(c, -1);
    if (!expect(c, sym("{"), "expected '{'")) return false;

    LoopContext context;
    // allows_continue isn't set, so a break stops at this switch while a continue passes through
    // it to the enclosing loop.
    context.break_depth = c->depth;
    context.outer = c->loop;
    c->loop = &context;
    size_t scope = c->scope_names.size();
    std::vector<SwitchCase> cases;
    int defaults = 0;
    uint32_t default_target = 0;
    int32_t declaration_line = 0;  // of the first variable declared directly in the body
    bool ok = true;
    while (ok && !accept(c, sym("}"))) {
        if (failed(c)) return false;
        int32_t kind = peek_kind(c);
        // Names declared inside a braced block are gone again when the block ends, so only
        // variables declared directly in the switch body trip this check.
        if ((kind == KW_CASE || kind == KW_DEFAULT) && c->scope_names.size() > scope) {
            // A jump to this label would arrive with fewer slots than the code after it
            // expects (the declaration ran only on the fall-through path).
            set_scanner_error(c->scanner, MSG_SWITCH_DECLARATION, declaration_line);
            c->status = CompileStatus::FAILED;
            return false;
        }
        if (accept(c, KW_CASE)) {
            ok = read_case_labels(c, &cases);
        } else if (accept(c, KW_DEFAULT)) {
            ok = expect(c, sym(":"), "expected ':'");
            // The first default keeps its target; a repeated one is only counted here and reported
            // after the body.
            if (defaults++ == 0) default_target = c->code.position();
        } else {
            if (kind == KW_VAR && c->scope_names.size() == scope) {
                declaration_line = current_line(c);
            }
            // No jump is emitted between cases, so control falls through from one to the next
            // unless a statement leaves.
            ok = compile_statement(c, "expected statement, 'case', 'default' or '}'");
        }
    }
    c->loop = context.outer;
    if (!ok) return false;
    if (cases.empty() && defaults == 0) return fail(c, "empty switch");
    if (defaults > 1) return fail(c, "duplicate default case");
    if (const char* message = sort_switch_cases(cases.data(), cases.size())) {
        return fail(c, message);
    }
    // Drops variables on the path that runs off the end of the body. Breaks have already unwound
    // to break_depth and land behind this code.
    close_scope(c, scope);

    // Keeps execution that reaches the end of the body from running into the table's bytes.
    uint32_t to_end = emit_forward(c, JumpKind::JUMP);
    // The table follows the jump, aligned to 4 bytes; the switch ends behind it.
    uint32_t table_start = (c->code.position() + 3) & ~3u;
    uint32_t pairs = 0;
    // A single value takes one pair and a range takes two, each pair being 8 bytes after the first
    // 8 of the table. For "case 1, 3..5:" that is three pairs or 32 bytes, so a table starting at
    // 44 ends at 76.
    for (const SwitchCase& label : cases) pairs += label.is_range ? 2 : 1;
    uint32_t end = table_start + 8 + 8 * pairs;
    // Without a default, unmatched values go to the end of the table, where the jumps patched
    // below also land.
    write_switch_table(&c->code, switch_offset, cases.data(), cases.size(),
                       defaults ? default_target : end);
    patch_forward(c, to_end);
    patch_all(c, context.breaks);
    return true;
}

LoopContext* innermost_loop(Compiler* c) {
    for (LoopContext* loop = c->loop; loop; loop = loop->outer) {
        if (loop->allows_continue) return loop;
    }
    return nullptr;
}

// Pops down to `depth` on a path that leaves the scope; the code after it continues at the
// current depth.
void emit_unwind(Compiler* c, int32_t depth) {
    int32_t current = c->depth;
    // With depth 6 and a target depth of 4, two values are dropped in the emitted code, but the
    // compiler's depth goes back to 6 because other paths reach the next statement with both still
    // present.
    emit_drop_values(c, current - depth);
    c->depth = current;
}

bool compile_break(Compiler* c) {
    if (!c->loop) return fail(c, "no loop or switch in current scope");
    if (!expect(c, sym(";"), MSG_EXPECTED_SEMICOLON)) return false;
    emit_unwind(c, c->loop->break_depth);
    c->loop->breaks.push_back(emit_forward(c, JumpKind::JUMP));
    return true;
}

bool compile_continue(Compiler* c) {
    LoopContext* loop = innermost_loop(c);
    if (!loop) return fail(c, "no loop in current scope");
    if (!expect(c, sym(";"), MSG_EXPECTED_SEMICOLON)) return false;
    // Unwinds to the depth of the loop, not of a switch in between, so variables of every scope
    // being left are dropped before the jump.
    emit_unwind(c, loop->continue_depth);
    if (loop->continue_target >= 0) {
        emit_backward_jump(c, uint32_t(loop->continue_target));
    } else {
        loop->continues.push_back(emit_forward(c, JumpKind::JUMP));
    }
    return true;
}

bool compile_return(Compiler* c) {
    // Taken before the result is pushed. At depth 3, "return x;" pushes x and then the constant 3.
    // The two-result form pushes no such count.
    int32_t depth = c->depth;
    if (accept(c, sym(";"))) {
        emit_int(c, 0);
    } else {
        if (!compile_expression_value(c)) return false;
        if (accept(c, sym(","))) {
            if (!compile_expression_value(c)) return false;
            emit_plain(c, OP_RETURN2);
            return expect(c, sym(";"), MSG_EXPECTED_SEMICOLON);
        }
        if (!expect(c, sym(";"), MSG_EXPECTED_SEMICOLON)) return false;
    }
    emit_int(c, depth);  // the frame's slots below the value
    emit_plain(c, OP_RETURN);
    return true;
}

// "(" a "," starts a two-result assignment; anything else is an expression.
bool starts_two_result_assignment(Compiler* c) {
    // The lookahead reads up to three tokens on the live scanner, then restores it whatever the
    // outcome, so the caller starts again at "(".
    Scanner saved = *c->scanner;
    bool result = accept(c, sym("(")) && accept(c, TOK_IDENT) && accept(c, sym(","));
    *c->scanner = saved;
    return result;
}

}  // namespace

bool check_new_local(Compiler* c, const std::string& name) {
    // locals holds the names of all open scopes of the function, so an inner block can't reuse an
    // outer name. close_scope depends on this: it erases by name and has no outer binding to
    // restore.
    if (c->locals.count(name)) return fail(c, "duplicate variable name in current scope");
    return true;
}

void bind_local(Compiler* c, const std::string& name) {
    // Names the value now on top of the stack, so it must be called right after that value is
    // pushed.
    c->locals[name] = c->depth - 1;
    c->scope_names.push_back(name);
}

void close_scope(Compiler* c, size_t scope) {
    // One name stands for one slot, so the number of names is also the number of values to drop.
    // They must be the topmost values when this is called.
    int32_t count = int32_t(c->scope_names.size() - scope);
    for (size_t i = scope; i < c->scope_names.size(); ++i) c->locals.erase(c->scope_names[i]);
    c->scope_names.resize(scope);
    emit_drop_values(c, count);
}

bool compile_block_body(Compiler* c, const char* message) {
    size_t scope = c->scope_names.size();
    while (!accept(c, sym("}"))) {
        // Some failures, such as a jump that is too far, are recorded in the status while the
        // statement still returns true; failed() stops the loop for those.
        if (failed(c) || !compile_statement(c, message)) return false;
    }
    if (failed(c)) return false;
    close_scope(c, scope);
    return true;
}

bool compile_statement_expression(Compiler* c) {
    size_t scope = c->scope_names.size();
    for (;;) {
        if (failed(c)) return false;
        // An "=" where a statement would start introduces the block's value.
        if (accept(c, sym("="))) break;
        if (accept(c, sym("}"))) return fail(c, "statement expression must provide output value");
        if (!compile_statement(c, "expected statement or '}'")) return false;
    }
    if (!compile_expression_value(c) || !expect(c, sym("}"), "expected '}'")) return false;
    int32_t count = int32_t(c->scope_names.size() - scope);
    if (count > 0) {
        // The value takes the place of the block's first variable; the rest are dropped.
        int32_t lowest = c->locals[c->scope_names[scope]];
        // Example: the block starts at depth 5 and declares two variables in slots 5 and 6, with
        // the value in slot 7. The store moves it to slot 5 and one drop removes slot 6, leaving
        // depth 6 as for any other expression.
        emit_store_frame_slot(c, lowest);
        for (size_t i = scope; i < c->scope_names.size(); ++i) c->locals.erase(c->scope_names[i]);
        c->scope_names.resize(scope);
        emit_drop_values(c, count - 1);
    }
    // The record may describe a load inside the value's expression; taking that back would also
    // cut off the store and drops emitted since.
    forget_last(c);
    return true;
}

bool compile_statement(Compiler* c, const char* message) {
    NestingLevel level(c);
    if (!level.entered) return false;
    int32_t kind = peek_kind(c);
    // A negative kind means that no token could be read. A scanner error is kept as it is;
    // otherwise the input has ended and the caller's message is reported.
    if (kind < 0) return c->scanner->error ? false : fail(c, message);
    switch (kind) {
        case KW_VAR: return take(c, message) && compile_var_statement(c);
        case KW_IF: return take(c, message) && compile_if(c);
        case KW_WHILE: return take(c, message) && compile_while(c);
        case KW_DO: return take(c, message) && compile_do(c);
        case KW_FOR: return take(c, message) && compile_for(c);
        case KW_SWITCH: return take(c, message) && compile_switch(c);
        case KW_BREAK: return take(c, message) && compile_break(c);
        case KW_CONTINUE: return take(c, message) && compile_continue(c);
        case KW_RETURN: return take(c, message) && compile_return(c);
        default: break;
    }
    if (kind == sym(";")) return take(c, message);
    if (kind == sym("{")) return take(c, message) && compile_block_body(c, "expected statement or '}'");
    // When the lookahead says no, control goes on to the expression case below with "(" still
    // unread.
    if (kind == sym("(") && starts_two_result_assignment(c)) {
        return take(c, message) && compile_two_result_assignment(c);
    }
    if (!can_start_expression(kind)) {
        if (!take(c, message)) return false;
        return fail(c, message);
    }
    return compile_expression(c, false) && expect(c, sym(";"), MSG_EXPECTED_SEMICOLON);
}
