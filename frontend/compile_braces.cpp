// Literals built at run time: arrays, and the expressions in braces, whose kind is decided by
// scanning ahead to the first telling token: a hash, a string concatenation, an extended
// (float) operator or a statement expression.

#include <algorithm>

#include "frontend/compiler_state.h"

namespace {

int32_t sym(const char* text) { return symbol_code(text); }

enum class BraceKind { EMPTY_HASH, HASH, CONCAT, EXTENDED, STATEMENT };

bool is_extended_operator(int32_t kind, bool first) {
    for (const char* s : {"*", "/", "<", "<=", ">", ">=", "==", "!="}) {
        if (kind == sym(s)) return true;
    }
    return !first && (kind == sym("+") || kind == sym("-"));
}

bool next_is(Compiler* c, int32_t kind) {
    Scanner saved = *c->scanner;
    bool result = next_token(c->scanner) && c->scanner->token.type == kind;
    *c->scanner = saved;
    return result;
}

// Scans ahead (compiling nothing) from just after "{" and decides the kind.
BraceKind classify(Compiler* c) {
    Scanner saved = *c->scanner;
    BraceKind result = BraceKind::CONCAT;
    bool extended = false;
    int32_t nesting = 0;
    for (bool first = true;; first = false) {
        if (!next_token(c->scanner)) break;  // the compiler reports the error itself
        int32_t kind = c->scanner->token.type;
        if (first && kind == sym("}")) { result = BraceKind::EMPTY_HASH; break; }
        if (first && kind == sym("=")) { result = BraceKind::STATEMENT; break; }
        if (kind == sym("(") || kind == sym("[") || kind == sym("{")) { ++nesting; continue; }
        if (kind == sym(")") || kind == sym("]")) { --nesting; continue; }
        if (kind == sym("}")) {
            if (nesting == 0) {
                result = extended ? BraceKind::EXTENDED : BraceKind::CONCAT;
                break;
            }
            if (--nesting == 0 && next_is(c, sym("="))) { result = BraceKind::STATEMENT; break; }
            continue;
        }
        if (nesting != 0) continue;
        if (kind == sym(",")) { result = BraceKind::CONCAT; break; }
        if (kind == sym(";") && next_is(c, sym("="))) { result = BraceKind::STATEMENT; break; }
        if (extended) continue;
        if (kind == sym(":")) { result = BraceKind::HASH; break; }
        if (kind == sym("?")) { result = BraceKind::CONCAT; break; }
        if (is_extended_operator(kind, first)) extended = true;
    }
    *c->scanner = saved;
    return result;
}

// Runs `body` with the literal chunk halved for literals nested inside it.
template <typename Body>
bool with_nested_chunk(Compiler* c, int32_t minimum, Body body) {
    int32_t chunk = std::max(c->literal_chunk, minimum);
    int32_t saved = c->literal_chunk;
    c->literal_chunk = std::max(1, chunk / 2);
    bool ok = body(chunk);
    c->literal_chunk = saved;
    forget_last(c);
    return ok;
}

bool compile_hash_literal(Compiler* c) {
    return with_nested_chunk(c, 1, [c](int32_t chunk) {
        int32_t pending = 0;  // pairs pushed but not yet in a hash
        bool created = false;
        do {
            if (created) emit_dup(c);
            if (!compile_expression_value(c) || !expect(c, sym(":"), "expected ':'") ||
                !compile_expression_value(c)) {
                return false;
            }
            if (created) {
                emit_plain_line(c, OP_HASH_SET);
            } else if (++pending == chunk) {
                emit_int(c, pending);
                emit_counted(c, OP_CREATE_HASH, 2 * pending);
                created = true;
            }
        } while (accept(c, sym(",")));
        if (!expect(c, sym("}"), "expected ','")) return false;
        if (!created) {
            emit_int(c, pending);
            emit_counted(c, OP_CREATE_HASH, 2 * pending);
        }
        return true;
    });
}

bool compile_concatenation(Compiler* c) {
    return with_nested_chunk(c, 2, [c](int32_t chunk) {
        int32_t pending = 0;  // values waiting to be joined
        bool joined = false;  // the one pending value is already joined text
        do {
            if (!compile_expression_value(c)) return false;
            joined = false;
            if (++pending == chunk) {
                emit_int(c, pending);
                emit_counted(c, OP_STRING_CONCAT, pending);
                pending = 1;  // the joined text starts the next chunk
                joined = true;
            }
        } while (accept(c, sym(",")));
        if (!expect(c, sym("}"), "expected ','")) return false;
        if (!joined) {
            emit_int(c, pending);
            emit_counted(c, OP_STRING_CONCAT, pending);
        }
        return true;
    });
}

// Float arithmetic in braces: one chain of + and -, one chain of * and /, or one comparison.
bool compile_extended(Compiler* c) {
    struct FloatOp {
        const char* symbol;
        uint8_t opcode;
    };
    static const FloatOp ADDITIVE[] = {{"+", OP_FLOAT_ADD}, {"-", OP_FLOAT_SUB}};
    static const FloatOp MULTIPLICATIVE[] = {{"*", OP_FLOAT_MUL}, {"/", OP_FLOAT_DIV}};
    static const FloatOp COMPARISON[] = {{"<", OP_FLOAT_LT}, {"<=", OP_FLOAT_LE},
                                         {">", OP_FLOAT_GT}, {">=", OP_FLOAT_GE},
                                         {"==", OP_FLOAT_EQ}, {"!=", OP_FLOAT_NE}};
    auto find = [](auto& ops, int32_t kind) -> const FloatOp* {
        for (const FloatOp& op : ops)
            if (sym(op.symbol) == kind) return &op;
        return nullptr;
    };
    if (!compile_unary_postfix_operand(c)) return false;
    enum { NONE, ADD, MUL } chain = NONE;
    for (;;) {
        if (!take(c, "expected '}'")) return false;
        int32_t kind = c->scanner->token.type;
        if (kind == sym("}") && chain != NONE) break;
        const FloatOp* additive = find(ADDITIVE, kind);
        const FloatOp* multiplicative = find(MULTIPLICATIVE, kind);
        const FloatOp* op = additive ? additive : multiplicative;
        if (chain == NONE && !op) {
            const FloatOp* comparison = find(COMPARISON, kind);
            if (!comparison) {
                return fail(c, "expected '+', '-', '*', '/', '<', '<=', '>', '>=', '==' or '!='");
            }
            if (!compile_unary_postfix_operand(c)) return false;
            emit_plain(c, comparison->opcode);
            return expect(c, sym("}"), "expected '}'");
        }
        if ((chain == ADD && multiplicative) || (chain == MUL && additive)) {
            return fail(c, "can't mix additive and multiplicative operations in a single "
                           "extended operator");
        }
        if (chain == ADD && !op) return fail(c, "expected '+' or '-'");
        if (chain == MUL && !op) return fail(c, "expected '*' or '/'");
        chain = additive ? ADD : MUL;
        if (!compile_unary_postfix_operand(c)) return false;
        emit_plain(c, op->opcode);
    }
    forget_last(c);
    return true;
}

}  // namespace

void emit_counted(Compiler* c, uint8_t opcode, int32_t values) {
    emit_op(&c->code, opcode);
    adjust_depth(c, -values);  // the values and the count go, the result comes
    emit_line(&c->code, current_line(c));
}

bool compile_brace_expression(Compiler* c) {
    switch (classify(c)) {
        case BraceKind::EMPTY_HASH:
            if (!take(c, "")) return false;
            emit_int(c, 0);
            emit_counted(c, OP_CREATE_HASH, 0);
            forget_last(c);
            return true;
        case BraceKind::HASH: return compile_hash_literal(c);
        case BraceKind::CONCAT: return compile_concatenation(c);
        case BraceKind::EXTENDED: return compile_extended(c);
        case BraceKind::STATEMENT: return compile_statement_expression(c);
    }
    return false;
}

bool compile_array_literal(Compiler* c) {
    return with_nested_chunk(c, 1, [c](int32_t chunk) {
        int32_t pending = 0;
        bool created = false;
        if (!accept(c, sym("]"))) {
            do {
                if (created) emit_dup(c);
                if (!compile_expression_value(c)) return false;
                if (created) {
                    emit_plain_line(c, OP_ARRAY_APPEND);
                } else if (++pending == chunk) {
                    emit_int(c, pending);
                    emit_counted(c, OP_CREATE_ARRAY, pending);
                    created = true;
                }
            } while (accept(c, sym(",")));
            if (!expect(c, sym("]"), "expected ','")) return false;
        }
        if (!created) {
            emit_int(c, pending);
            emit_counted(c, OP_CREATE_ARRAY, pending);
        }
        return true;
    });
}
