// The peephole pass. Its rewrites, each over straight-line code that no jump enters:
//
//   copy forwarding   move t <- x ... op(t)      =>  op(x)       when t is a pushed temporary
//                                                                that the op pops or overwrites
//   constant keys     const t <- k ... array_set a, t, c   =>  array_set_imm a, k, c
//                     const t <- s; const_string t ... hash_get/set with key t (or a copy)
//                                                =>  hash_get/set_const with key s
//   store forwarding  op -> t; move L <- t(pop)  =>  op -> L
//   test and branch   lt t <- c, b; branch t     =>  jf_lt c, b
//
// A pushed temporary lives from its load to the instruction that pops it, so once that
// instruction reads the source directly nothing else can see that the temporary was never
// written. The one exception is the read-back of an element store's value, checked below.

#include "runtime/translate_peephole.h"

#include "runtime/hash.h"

namespace {

bool reads(const Insn& insn, int32_t slot) {
    switch (instruction_shape(insn.op)) {
        case Shape::BINARY: case Shape::TEST: return insn.c == slot || insn.b == slot;
        case Shape::BINARY_IMM: case Shape::UNARY: case Shape::TEST_IMM: return insn.c == slot;
        case Shape::MOVE: return insn.b == slot;
        case Shape::IN_PLACE: case Shape::BRANCH: case Shape::POP_A: return insn.a == slot;
        case Shape::ELEMENT_SET: return insn.a == slot || insn.b == slot || insn.c == slot;
        case Shape::ELEMENT_SET_IMM: return insn.a == slot || insn.c == slot;
        case Shape::POP_A_B: return insn.a == slot || insn.b == slot;
        case Shape::CONST: case Shape::FLOW: case Shape::OTHER: return false;
    }
    return false;
}

// The frame slot an instruction writes, or -1.
int32_t written(const Insn& insn) {
    switch (instruction_shape(insn.op)) {
        case Shape::BINARY: case Shape::BINARY_IMM: case Shape::UNARY: case Shape::MOVE:
        case Shape::CONST: case Shape::IN_PLACE:
            return insn.a;
        default: return -1;
    }
}

// The fused test for a comparison, or I_COUNT for an operation without one. Only integer
// comparisons have one: their negations are exact (no floats, so no NaN).
uint16_t test_for(uint16_t op) {
    switch (op) {
        case I_LT: return I_JF_LT;         case I_LE: return I_JF_LE;
        case I_GT: return I_JF_GT;         case I_GE: return I_JF_GE;
        case I_EQ: return I_JF_EQ;         case I_NE: return I_JF_NE;
        case I_EQ_VALUE: return I_JF_EQ_VALUE; case I_NE_VALUE: return I_JF_NE_VALUE;
        case I_LT_IMM: return I_JF_LT_IMM; case I_LE_IMM: return I_JF_LE_IMM;
        case I_GT_IMM: return I_JF_GT_IMM; case I_GE_IMM: return I_JF_GE_IMM;
        case I_EQ_IMM: return I_JF_EQ_IMM; case I_NE_IMM: return I_JF_NE_IMM;
        default: return I_COUNT;
    }
}

// "Jump unless c < b" is "jump if c >= b": integer comparisons have exact negations.
uint16_t inverted_test(uint16_t op) {
    switch (op) {
        case I_JF_LT: return I_JF_GE;         case I_JF_GE: return I_JF_LT;
        case I_JF_LE: return I_JF_GT;         case I_JF_GT: return I_JF_LE;
        case I_JF_EQ: return I_JF_NE;         case I_JF_NE: return I_JF_EQ;
        case I_JF_LT_IMM: return I_JF_GE_IMM; case I_JF_GE_IMM: return I_JF_LT_IMM;
        case I_JF_LE_IMM: return I_JF_GT_IMM; case I_JF_GT_IMM: return I_JF_LE_IMM;
        case I_JF_EQ_IMM: return I_JF_NE_IMM; case I_JF_NE_IMM: return I_JF_EQ_IMM;
        case I_JF_EQ_VALUE: return I_JF_NE_VALUE; default: return I_JF_EQ_VALUE;
    }
}

struct Peephole {
    Heap* heap;
    std::vector<Insn>& code;
    const std::vector<uint8_t>& entered;
    std::vector<uint8_t> removed;
    // Branches that now test a variable instead of a popped temporary: the value may still
    // be read where they lead (`a && b` keeps its left value for the jump target).
    std::vector<uint8_t> tests_live_slot;

    size_t next_kept(size_t k) const {
        ++k;
        while (k < code.size() && removed[k]) ++k;
        return k;
    }

    // The kept instruction before k, if control can only reach k from it.
    bool previous_kept(size_t k, size_t* j) const {
        if (entered[k]) return false;
        while (k > 0) {
            --k;
            if (!removed[k]) {
                *j = k;
                return true;
            }
            if (entered[k]) return false;
        }
        return false;
    }

    // Makes `user`, the first reader of the pushed temporary t, read x instead, if the read
    // ends t's life. Returns false (changing nothing) otherwise.
    bool redirect(size_t user_index, int32_t t, int32_t x) {
        Insn& user = code[user_index];
        switch (instruction_shape(user.op)) {
            case Shape::BINARY: case Shape::BINARY_IMM: case Shape::UNARY:
                // b is popped; c is the left operand, dead when the result overwrites it.
                if (user.c == t && user.a != t) return false;
                if (user.c == t) user.c = x;
                if (instruction_shape(user.op) == Shape::BINARY && user.b == t) user.b = x;
                return true;
            case Shape::MOVE:
                if (!(user.flag & MOVE_POP)) return false;  // a copy of t keeps t alive
                user.b = x;
                user.flag = 0;  // the source is now a live slot
                return true;
            case Shape::BRANCH: case Shape::POP_A:
                user.a = x;
                tests_live_slot[user_index] = 1;
                return true;
            case Shape::TEST: case Shape::TEST_IMM:
                if (user.c == t) user.c = x;
                if (instruction_shape(user.op) == Shape::TEST && user.b == t) user.b = x;
                return true;
            case Shape::ELEMENT_SET: case Shape::ELEMENT_SET_IMM: {
                // `a[i] = v` used as a value reads the stored value back from its popped slot.
                size_t next = next_kept(user_index);
                if (user.c == t && next < code.size() && reads(code[next], t)) return false;
                if (user.a == t) user.a = x;
                if (instruction_shape(user.op) == Shape::ELEMENT_SET && user.b == t) user.b = x;
                if (user.c == t) user.c = x;
                return true;
            }
            case Shape::POP_A_B:
                if (user.a == t) user.a = x;
                if (user.b == t) user.b = x;
                return true;
            default: return false;
        }
    }

    // The first instruction after k that reads slot t, if control reaches it only from k and
    // nothing on the way writes t or `source` (-1: no source); code.size() otherwise.
    size_t first_reader(size_t k, int32_t t, int32_t source) const {
        for (size_t j = next_kept(k); j < code.size(); j = next_kept(j)) {
            if (entered[j]) break;
            const Insn& insn = code[j];
            Shape kind = instruction_shape(insn.op);
            if (kind == Shape::OTHER) break;
            if (reads(insn, t)) return j;
            if (kind == Shape::FLOW || kind == Shape::BRANCH || kind == Shape::TEST ||
                kind == Shape::TEST_IMM || written(insn) == t ||
                (source >= 0 && written(insn) == source)) {
                break;
            }
        }
        return code.size();
    }

    void forward_copies() {
        for (size_t k = 0; k < code.size(); ++k) {
            const Insn& move = code[k];
            if (move.op != I_MOVE || !(move.flag & MOVE_PUSH) || removed[k]) continue;
            int32_t t = move.a, x = move.b;
            if (t == x) continue;
            size_t j = first_reader(k, t, x);
            if (j < code.size() && redirect(j, t, x)) removed[k] = 1;
        }
    }

    // const t <- k ... array_set a, t, c  =>  array_set_imm a, k, c
    void fold_constant_indexes() {
        for (size_t k = 0; k < code.size(); ++k) {
            const Insn& constant = code[k];
            if (constant.op != I_CONST || constant.flag || removed[k]) continue;
            int32_t t = constant.a;
            size_t j = first_reader(k, t, -1);
            if (j == code.size()) continue;
            Insn& insn = code[j];
            if (insn.op == I_ARRAY_SET && insn.b == t && insn.a != t && insn.c != t) {
                insn.op = I_ARRAY_SET_IMM;
                insn.b = constant.b;
                removed[k] = 1;
            }
        }
    }

    // Hash reads and writes whose key is an integer constant or a constant string take the
    // key itself. Runs on the plain stack code, where a hash_get or hash_set pops its key
    // slot: the key is t itself, or a pushed copy of t (`h{"k"} += v` reads the old value
    // through copies of the hash and the key, then stores through the originals). The
    // constant goes once no reader of t is left.
    void fold_hash_keys() {
        for (size_t k = 0; k < code.size(); ++k) {
            const Insn& constant = code[k];
            if (constant.op != I_CONST || constant.flag || removed[k]) continue;
            int32_t t = constant.a;
            size_t start = k, string = code.size();
            Value key{constant.b, 0};
            size_t r = first_reader(k, t, -1);
            if (r < code.size() && code[r].op == I_CONST_STRING && code[r].a == t) {
                string = start = r;
                key.is_ref = 1;
            }
            uint32_t probe;
            if (!constant_key_probe(heap, key, &probe)) continue;
            bool unfolded_reader = false;
            for (r = first_reader(start, t, -1); r < code.size(); r = first_reader(r, t, -1)) {
                Insn& reader = code[r];
                if (reader.op == I_MOVE && (reader.flag & MOVE_PUSH) && reader.b == t &&
                    reader.a != t) {
                    size_t user = first_reader(r, reader.a, t);
                    if (user < code.size() && fold_hash_key(&code[user], reader.a, key, probe)) {
                        removed[r] = 1;
                    } else {
                        unfolded_reader = true;
                    }
                    continue;
                }
                if (fold_hash_key(&reader, t, key, probe) && !unfolded_reader) {
                    removed[k] = 1;
                    if (string < code.size()) removed[string] = 1;
                }
                break;  // t is popped, or read by something else
            }
        }
    }

    // hash_get a <- c, t  or  hash_set a, t, c  with the key `key` in the popped slot t.
    bool fold_hash_key(Insn* insn, int32_t t, Value key, uint32_t probe) {
        bool get = insn->op == I_HASH_GET && insn->b == t && insn->c != t;
        bool set = insn->op == I_HASH_SET && insn->b == t && insn->a != t && insn->c != t;
        if (!get && !set) return false;
        insn->op = get ? I_HASH_GET_CONST : I_HASH_SET_CONST;
        insn->b = key.value;
        insn->flag = uint8_t(key.is_ref);
        insn->key_probe = probe;
        return true;
    }

    void forward_stores() {
        for (size_t k = 0; k < code.size(); ++k) {
            Insn& store = code[k];
            size_t j;
            if (store.op != I_MOVE || !(store.flag & MOVE_POP) || removed[k] ||
                !previous_kept(k, &j)) {
                continue;
            }
            Insn& producer = code[j];
            Shape kind = instruction_shape(producer.op);
            if (kind != Shape::BINARY && kind != Shape::BINARY_IMM && kind != Shape::UNARY &&
                kind != Shape::MOVE && kind != Shape::CONST) {
                continue;
            }
            if (producer.a != store.b) continue;
            producer.a = store.a;
            if (kind == Shape::MOVE) producer.flag &= uint8_t(~MOVE_PUSH);
            removed[k] = 1;
        }
    }

    void fuse_tests() {
        for (size_t k = 0; k < code.size(); ++k) {
            Insn& branch = code[k];
            size_t j;
            if (branch.op != I_BRANCH || removed[k] || tests_live_slot[k] ||
                !previous_kept(k, &j)) {
                continue;
            }
            const Insn& compare = code[j];
            if (test_for(compare.op) == I_COUNT || compare.a != branch.a) continue;
            branch.op = test_for(compare.op);
            branch.c = compare.c;
            branch.b = compare.b;
            removed[j] = 1;
        }
    }
};

}  // namespace

std::vector<size_t> run_peephole(Heap* heap, std::vector<Insn>* code,
                                 const std::vector<uint8_t>& entered) {
    Peephole pass{heap, *code, entered, std::vector<uint8_t>(code->size(), 0),
                  std::vector<uint8_t>(code->size(), 0)};
    pass.fold_hash_keys();
    pass.forward_copies();
    pass.fold_constant_indexes();
    pass.forward_stores();
    pass.fuse_tests();

    std::vector<size_t> new_index(code->size() + 1);
    std::vector<Insn> kept;
    kept.reserve(code->size());
    for (size_t k = 0; k < code->size(); ++k) {
        new_index[k] = kept.size();
        if (!pass.removed[k]) kept.push_back((*code)[k]);
    }
    new_index[code->size()] = kept.size();
    *code = std::move(kept);
    return new_index;
}

void invert_loop_tests(std::vector<Insn>* code) {
    const void* const* handlers = interpreter_handlers();
    for (Insn& jump : *code) {
        if (jump.op != I_JUMP) continue;
        const Insn* test = static_cast<const Insn*>(jump.extra);
        Shape kind = instruction_shape(test->op);
        if ((kind != Shape::TEST && kind != Shape::TEST_IMM) || test->extra != &jump + 1) continue;
        Insn copy = *test;
        copy.op = inverted_test(test->op);
        copy.handler = handlers[copy.op];
        copy.extra = test + 1;
        copy.position = jump.position;
        jump = copy;
    }
}
