// Literals built at run time: arrays, and the expressions in braces, whose kind is decided by
// scanning ahead to the first telling token: a hash, a string concatenation, an extended
// (float) operator or a statement expression.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "frontend/compiler_state.h"

namespace {

int32_t sym(const char* text) { return symbol_code(text); }

bool is_extended_operator(int32_t kind, bool first) {
    for (const char* s : {"*", "/", "<", "<=", ">", ">=", "==", "!="}) {
        if (kind == sym(s)) return true;
    }
    return !first && (kind == sym("+") || kind == sym("-"));
}

// The place of the token just scanned: its byte offset in source text, or its record in a
// token array (where token processors may point several tokens at the same text).
int64_t token_place(const Scanner& s) {
    return s.from_tokens ? -int64_t(s.records_end - s.record) - 1 : int64_t(s.token.off);
}

// What one token at nesting depth 0 of a brace tells about its kind.
enum class Clue { NONE, DECIDES, EXTENDED, EQUALS_NEXT };

// The rules for a token at depth 0 that is not a bracket: the first matching rule decides,
// except that "," also overrides an extended-operator guess. EQUALS_NEXT: a statement
// expression if the next token is "=".
Clue read_clue(int32_t kind, bool first, bool extended, BraceKind* decided) {
    if (first && kind == sym("=")) { *decided = BraceKind::STATEMENT; return Clue::DECIDES; }
    if (kind == sym(",")) { *decided = BraceKind::CONCAT; return Clue::DECIDES; }
    if (kind == sym(";")) return Clue::EQUALS_NEXT;
    if (extended) return Clue::NONE;
    if (kind == sym(":")) { *decided = BraceKind::HASH; return Clue::DECIDES; }
    if (kind == sym("?")) { *decided = BraceKind::CONCAT; return Clue::DECIDES; }
    return is_extended_operator(kind, first) ? Clue::EXTENDED : Clue::NONE;
}

// Reading ahead decides every brace met on the way, not only the one it starts from, so that
// nested braces are never read again: one pass per outermost brace keeps compile time linear.
//
// Each brace is read as if alone: a nesting count that every "(", "[", "{" raises and every
// ")", "]", "}" lowers, and rules for the tokens seen at count 0 (a "}" there ends it). All
// braces follow one shared level L instead; a brace opened at level b sees count L - b. The
// undecided braces wait by their level, in two groups that the rules treat alike from the
// second token on: without and with an extended-operator guess. A token touches only the
// groups at its own level, and a "}" ends them. An unbalanced ")" or "]" leaves braces
// waiting at a level above L, to take tokens again when L climbs back, exactly as their own
// counts would.
class BraceReader {
public:
    BraceReader(Compiler* c, int64_t outer_place) : c_(c) {
        places_.push_back(outer_place);
        next_.push_back(-1);
    }

    // Reads from after the outer "{" until its kind is known or the input ends (the
    // compiler reports any error itself); the default is a concatenation of one value.
    BraceKind read() {
        int32_t opened = 0;  // node whose first token comes next, or -1
        int32_t level = 0;
        bool equals_pending = false;  // "=" next decides the groups at `level`
        while (!outer_decided_ && next_token(c_->scanner)) {
            ++c_->tokens_read_ahead;
            int32_t kind = c_->scanner->token.type;
            bool check_equals = equals_pending;
            equals_pending = false;
            if (check_equals && kind == sym("=")) {
                decide_level(level, BraceKind::STATEMENT, BraceKind::STATEMENT);
                continue;
            }
            int32_t first = opened;
            opened = -1;
            if (kind == sym("(") || kind == sym("[") || kind == sym("{")) {
                if (first >= 0) join(level, first, false);
                ++level;
                if (kind == sym("{")) opened = add_node(token_place(*c_->scanner));
            } else if (kind == sym(")") || kind == sym("]")) {
                if (first >= 0) join(level, first, false);
                --level;
            } else if (kind == sym("}")) {
                if (first >= 0) decide_node(first, BraceKind::EMPTY_HASH);
                decide_level(level, BraceKind::CONCAT, BraceKind::EXTENDED);
                levels_.erase(level);
                equals_pending = true;  // a brace that just closed at the level below
                --level;
            } else {
                equals_pending = apply_clue(level, kind, first);
            }
        }
        return outer_kind_;
    }

private:
    struct Group {
        int32_t head = -1, tail = -1;
    };
    struct Level {
        Group plain, extended;
    };

    int32_t add_node(int64_t place) {
        places_.push_back(place);
        next_.push_back(-1);
        return int32_t(places_.size() - 1);
    }

    void append(Group* group, int32_t node) {
        if (group->tail >= 0) next_[size_t(group->tail)] = node; else group->head = node;
        group->tail = node;
    }

    void splice(Group* to, Group* from) {
        if (from->head < 0) return;
        if (to->tail >= 0) next_[size_t(to->tail)] = from->head; else to->head = from->head;
        to->tail = from->tail;
        *from = Group();
    }

    void join(int32_t level, int32_t node, bool extended) {
        Level& at = levels_[level];
        append(extended ? &at.extended : &at.plain, node);
    }

    void decide_node(int32_t node, BraceKind kind) {
        if (node == 0) {
            outer_kind_ = kind;
            outer_decided_ = true;
        } else {
            c_->brace_kinds[places_[size_t(node)]] = kind;
        }
    }

    void decide_group(Group* group, BraceKind kind) {
        for (int32_t node = group->head; node >= 0; node = next_[size_t(node)]) {
            decide_node(node, kind);
        }
        *group = Group();
    }

    void decide_level(int32_t level, BraceKind plain, BraceKind extended) {
        auto found = levels_.find(level);
        if (found == levels_.end()) return;
        decide_group(&found->second.plain, plain);
        decide_group(&found->second.extended, extended);
    }

    // A token at `level` that is not a bracket, for the waiting groups there and for the
    // brace it is the first token of; true when "=" next would decide the level.
    bool apply_clue(int32_t level, int32_t kind, int32_t first) {
        BraceKind decided = BraceKind::CONCAT;
        bool equals_next = false;
        auto found = levels_.find(level);
        if (found != levels_.end()) {
            Level& at = found->second;
            switch (read_clue(kind, false, false, &decided)) {
                case Clue::DECIDES: decide_group(&at.plain, decided); break;
                case Clue::EXTENDED: splice(&at.extended, &at.plain); break;
                case Clue::EQUALS_NEXT: equals_next = true; break;
                case Clue::NONE: break;
            }
            if (read_clue(kind, false, true, &decided) == Clue::DECIDES) {
                decide_group(&at.extended, decided);
            }
        }
        if (first >= 0) {
            switch (read_clue(kind, true, false, &decided)) {
                case Clue::DECIDES: decide_node(first, decided); break;
                case Clue::EXTENDED: join(level, first, true); break;
                case Clue::EQUALS_NEXT: equals_next = true; join(level, first, false); break;
                case Clue::NONE: join(level, first, false); break;
            }
        }
        return equals_next;
    }

    Compiler* c_;
    std::vector<int64_t> places_;  // node -> place of its "{"; node 0 is the outer brace
    std::vector<int32_t> next_;    // node -> next node of its group
    std::unordered_map<int32_t, Level> levels_;
    BraceKind outer_kind_ = BraceKind::CONCAT;
    bool outer_decided_ = false;
};


// The kind of the brace expression whose "{" was just taken: decided earlier while an
// enclosing brace was read ahead, or read ahead now (compiling nothing).
BraceKind classify(Compiler* c) {
    int64_t place = token_place(*c->scanner);
    auto known = c->brace_kinds.find(place);
    if (known != c->brace_kinds.end()) return known->second;
    Scanner saved = *c->scanner;
    BraceKind kind = BraceReader(c, place).read();
    *c->scanner = saved;
    return kind;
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
