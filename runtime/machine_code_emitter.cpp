// A function's machine code: its layout (instructions, slow paths, the step routine and the
// way back into other code), what is known about flags between instructions, and the
// instructions of arithmetic, comparison, jumps, conversions and globals. Whatever has no
// inline form here runs as a step: one instruction with the interpreter's own code.

#include "runtime/machine_code_emitter.h"

#include <algorithm>
#include <cstddef>

#include "runtime/bytecode.h"
#include "runtime/debug.h"
#include "runtime/interpreter.h"
#include "runtime/math_ops.h"

namespace machine_code {

void FunctionEmitter::emit(const TranslatedFunction& function, std::vector<size_t>& offsets) {
    fn_ = &function;
    const std::vector<Insn>& code = function.code;
    labels.assign(code.size() + 1, Assembler::Label{});
    slows.clear();
    slows.reserve(code.size());  // at most one per instruction: references stay valid
    step_routine = Assembler::Label{};
    find_joins();
    known.clear();
    flags_known.assign(size_t(function.frame_slots) + 8, UNKNOWN);
    find_known_objects();
    for (size_t i = 0; i < code.size(); ++i) {
        as.bind(labels[i]);
        offsets.push_back(as.here());
        if (joins[i]) forget_all();
        objects_known = &objects_at[i * object_width];
        if (i > 0 && returns_here(code[i - 1])) {
            // A return to this function leaves the stack at the length of its frame.
            as.lea(RAX, {BASE, function.frame_slots});
            as.mov_store({HEAP, o.stack_length}, RAX);
        }
        emit_instruction(code[i], i);
    }
    as.bind(labels[code.size()]);
    as.ud2();  // no function runs past its last instruction
    for (Slow& slow : slows) {
        as.bind(slow.entry);
        emit_step_call(*slow.insn);
        as.jmp(labels[slow.next]);
    }
    // The step routine, called with the Insn in rsi: runs the step and returns to go on
    // with the next instruction, or drops its return address and resumes elsewhere.
    Assembler::Label elsewhere;
    as.bind(step_routine);
    as.sub_rsp(8);  // the call into here unaligned the machine stack
    as.mov_reg64(RDI, HEAP);
    as.mov_imm64(RAX, reinterpret_cast<uint64_t>(&interpret_step));
    as.call_reg(RAX);
    as.add_rsp(8);
    as.test_reg64(RAX, RAX);
    as.jcc(NOT_EQUAL, elsewhere);
    emit_reload(as, o);
    as.ret();
    as.bind(elsewhere);
    as.add_rsp(8);
    as.alu_imm64(CMP, RAX, 2);
    Assembler::Label to_host;
    as.jcc(BELOW_EQUAL, to_host);
    as.movsxd_load(BASE, {HEAP, o.resume_base});
    emit_reload(as, o);
    as.jmp_mem({RAX, int32_t(offsetof(Insn, code))});
    as.bind(to_host);
    as.mov_imm64(RCX, reinterpret_cast<uint64_t>(shared.exit));
    as.jmp_reg(RCX);
}

// Whether a return in machine code continues after this instruction: a plain script call
// (frames of two-result calls and of the host return through the step).
bool FunctionEmitter::returns_here(const Insn& in) {
    return (in.op == I_CALL_DIRECT || in.op == I_CALL_DYNAMIC) && !in.flag;
}

// Calls visit(target) for every instruction that `in` may jump to (not the one after it).
template <typename Visit>
static void for_each_jump_target(const Insn& in, Visit&& visit) {
    Shape shape = instruction_shape(in.op);
    if (in.op == I_SWITCH) {
        const auto* table = static_cast<const SwitchData*>(in.extra);
        for (const SwitchRange& range : table->ranges) visit(range.target);
        visit(table->fallback);
    } else if (in.op == I_BRANCH || in.op == I_JUMP || shape == Shape::TEST ||
               shape == Shape::TEST_IMM) {
        visit(static_cast<const Insn*>(in.extra));
    }
}

void FunctionEmitter::find_joins() {
    const std::vector<Insn>& code = fn_->code;
    joins.assign(code.size() + 1, false);
    joins[0] = true;
    auto mark = [&](const Insn* target) { joins[size_t(target - code.data())] = true; };
    for (size_t i = 0; i < code.size(); ++i) {
        const Insn& in = code[i];
        for_each_jump_target(in, mark);
        if (in.op == I_CALL_DIRECT || in.op == I_CALL_DYNAMIC || in.op == I_CALL_NATIVE) {
            joins[i + 1] = true;
        }
    }
}

void FunctionEmitter::forget_all() {
    for (int32_t slot : known) flags_known[size_t(slot)] = UNKNOWN;
    known.clear();
}

// Whether an instruction runs as a step rather than in machine code of its own
// (emit_instruction): whatever it does is then unknown here.
bool FunctionEmitter::runs_as_step(const Insn& in) {
    switch (in.op) {
        case I_CALL_DIRECT:
        case I_CALL_DYNAMIC: return in.flag != 0;
        case I_SWITCH: return static_cast<const SwitchData*>(in.extra)->ranges.size() > 16;
        case I_IS: return in.c != 0 && in.c != 1;
        case I_RETURN: case I_ARRAY_APPEND: case I_F_UNARY: case I_F_BINARY: case I_D_UNARY:
        case I_D_BINARY: case I_LENGTH: case I_HASH_GET: case I_FCLAMP: case I_INT:
        case I_FLOAT: case I_CLAMP: case I_ADD64: case I_SUB64: case I_MUL64_LONG:
        case I_HASH_GET_CONST: case I_HASH_SET_CONST: case I_CHECK_STACK: case I_MOVE:
        case I_CONST: case I_CONST_STRING: case I_ADD: case I_SUB: case I_MUL: case I_ADD_IMM:
        case I_SUB_IMM: case I_MUL_IMM: case I_ADD_MOD: case I_SUB_MOD: case I_MUL_MOD:
        case I_DIV: case I_REM: case I_DIV_IMM: case I_REM_IMM: case I_SHL: case I_SHR:
        case I_USHR: case I_SHL_IMM: case I_SHR_IMM: case I_USHR_IMM: case I_AND: case I_OR:
        case I_XOR: case I_AND_IMM: case I_OR_IMM: case I_XOR_IMM: case I_LT: case I_LE:
        case I_GT: case I_GE: case I_LT_IMM: case I_LE_IMM: case I_GT_IMM: case I_GE_IMM:
        case I_EQ: case I_NE: case I_EQ_IMM: case I_NE_IMM: case I_EQ_VALUE: case I_NE_VALUE:
        case I_BITNOT: case I_LOGNOT: case I_INC: case I_DEC: case I_FLOAT_ADD:
        case I_FLOAT_SUB: case I_FLOAT_MUL: case I_FLOAT_DIV: case I_FLOAT_LT: case I_FLOAT_LE:
        case I_FLOAT_GT: case I_FLOAT_GE: case I_FLOAT_EQ: case I_FLOAT_NE: case I_JF_LT:
        case I_JF_LE: case I_JF_GT: case I_JF_GE: case I_JF_LT_IMM: case I_JF_LE_IMM:
        case I_JF_GT_IMM: case I_JF_GE_IMM: case I_JF_EQ: case I_JF_NE: case I_JF_EQ_IMM:
        case I_JF_NE_IMM: case I_JF_EQ_VALUE: case I_JF_NE_VALUE: case I_BRANCH: case I_JUMP:
        case I_LOAD_LOCAL: case I_STORE_LOCAL: case I_CHECK_TIME: case I_MIN: case I_MAX:
        case I_ARRAY_GET: case I_ARRAY_GET_IMM: case I_ARRAY_SET: case I_ARRAY_SET_IMM:
            return false;
        default: return true;
    }
}

// What an instruction in machine code of its own leaves known after it (also when its
// uncommon case ran as a step and went on): the slots it wrote no longer hold a known
// object, and the object an element access went through is known.
void FunctionEmitter::track_objects(const Insn& in, uint8_t* row) const {
    uint8_t untracked = 0;  // writes to slots without a column go here
    auto known = [&](int32_t slot) -> uint8_t& {
        int32_t column = object_column[size_t(slot)];
        return column < 0 ? untracked : row[column];
    };
    switch (in.op) {
        case I_ARRAY_GET:
        case I_ARRAY_GET_IMM:
            known(in.a) = 0;
            if (in.a != in.c) known(in.c) = KNOWN_ARRAY;
            return;
        case I_ARRAY_SET:
        case I_ARRAY_SET_IMM:
        case I_ARRAY_APPEND: known(in.a) = KNOWN_ARRAY; return;
        case I_HASH_GET:
        case I_HASH_GET_CONST:
            known(in.a) = 0;
            if (in.a != in.c) known(in.c) = KNOWN_HASH;
            return;
        case I_HASH_SET_CONST: known(in.a) = KNOWN_HASH; return;
        case I_STORE_LOCAL:
        case I_BRANCH:
        case I_JUMP:
        case I_SWITCH:
        case I_CHECK_TIME:
        case I_RETURN: return;  // no slot written
        case I_ADD64:
        case I_SUB64:
        case I_MUL64_LONG:
        case I_D_UNARY:
        case I_D_BINARY:
            known(in.a) = 0;
            known(in.a + 1) = 0;
            return;
        default: {
            Shape shape = instruction_shape(in.op);
            if (shape == Shape::TEST || shape == Shape::TEST_IMM) return;
            known(in.a) = 0;  // every other instruction writes slot a alone
            return;
        }
    }
}

// The objects known at each instruction: what every way into it leaves known (a forward
// pass repeated until nothing changes, loops converging from their entry). Nothing is known
// at the function's start, after a step of another instruction and where a call continues
// (as a callee returns, or at a landing); a call and a function's start also change slots
// of the frame. A function without element accesses, or too large for the table, keeps
// nothing known.
void FunctionEmitter::find_known_objects() {
    const std::vector<Insn>& code = fn_->code;
    size_t count = code.size();
    object_column.assign(size_t(fn_->frame_slots) + 8, -1);
    object_width = 0;
    for (const Insn& in : code) {
        int32_t slot;
        switch (in.op) {
            case I_ARRAY_GET: case I_ARRAY_GET_IMM: case I_HASH_GET: case I_HASH_GET_CONST:
                slot = in.c;
                break;
            case I_ARRAY_SET: case I_ARRAY_SET_IMM: case I_ARRAY_APPEND: case I_HASH_SET_CONST:
                slot = in.a;
                break;
            default: continue;
        }
        if (object_column[size_t(slot)] < 0) object_column[size_t(slot)] = int32_t(object_width++);
    }
    constexpr size_t MOST_BYTES = size_t(1) << 23;
    if (object_width == 0 || count * object_width > MOST_BYTES) {
        object_column.assign(object_column.size(), -1);  // nothing known anywhere
        object_width = 0;
        objects_at.assign(1, 0);
        return;
    }
    objects_at.assign(count * object_width, 0);
    std::vector<uint8_t> reached(count, 0);
    std::vector<uint8_t> out(object_width);
    for (size_t i = 0; i < count; ++i) {
        const Insn& in = code[i];
        if (in.op == I_CALL_DIRECT || in.op == I_CALL_DYNAMIC || in.op == I_CALL_NATIVE) {
            if (i + 1 < count) reached[i + 1] = 2;  // stays empty
        }
    }
    reached[0] = 2;
    bool changed = true;
    auto merge = [&](const Insn* target_insn) {
        size_t s = size_t(target_insn - code.data());
        if (s >= count || reached[s] == 2) return;
        uint8_t* row = &objects_at[s * object_width];
        if (!reached[s]) {
            reached[s] = 1;
            std::copy(out.begin(), out.end(), row);
            changed = true;
            return;
        }
        for (size_t k = 0; k < object_width; ++k) {
            if (row[k] && row[k] != out[k]) {
                row[k] = 0;
                changed = true;
            }
        }
    };
    while (changed) {
        changed = false;
        for (size_t i = 0; i < count; ++i) {
            if (!reached[i]) continue;
            const Insn& in = code[i];
            const uint8_t* row = &objects_at[i * object_width];
            if (runs_as_step(in) || in.op == I_CHECK_STACK) {
                std::fill(out.begin(), out.end(), 0);
            } else {
                std::copy(row, row + object_width, out.begin());
                track_objects(in, out.data());
            }
            for_each_jump_target(in, merge);
            if (in.op != I_JUMP && in.op != I_SWITCH && in.op != I_RETURN &&
                in.op != I_RETURN2) {
                merge(&in + 1);
            }
        }
    }
}

void FunctionEmitter::know_flag(int32_t slot, uint8_t flag) {
    if (flags_known[size_t(slot)] == UNKNOWN) known.push_back(slot);
    flags_known[size_t(slot)] = flag;
}

// Stores the flag of a slot whose word was just written, unless it holds that already.
void FunctionEmitter::set_flag(int32_t slot, uint8_t flag) {
    if (!flag_is(slot, flag)) as.store_byte_imm(f(slot), flag);
    know_flag(slot, flag);
}

Assembler::Label& FunctionEmitter::label_of(const Insn* insn) {
    return labels[size_t(insn - fn_->code.data())];
}

// The label of a jump's target.
Assembler::Label& FunctionEmitter::target(const Insn& insn) {
    return label_of(static_cast<const Insn*>(insn.extra));
}

// The out-of-line step for this instruction's uncommon case.
Assembler::Label& FunctionEmitter::slow(const Insn& insn, size_t index) {
    slows.push_back({{}, &insn, index + 1});
    return slows.back().entry;
}

// Runs the instruction with the interpreter's code, then goes on where it says.
// (Through the function's step routine, which keeps each step to 15 bytes.)
void FunctionEmitter::emit_step_call(const Insn& insn) {
    as.mov_imm64(RSI, reinterpret_cast<uint64_t>(&insn));
    as.call(step_routine);
}

void FunctionEmitter::set_int(int32_t slot, Reg r) {
    as.mov_store(d(slot), r);
    set_flag(slot, 0);
}

// eax = (condition) as 0 or 1, after a comparison.
void FunctionEmitter::condition_to_eax(Cond c) {
    as.setcc(c, RAX);
    as.movzx_reg_byte(RAX, RAX);
}

// Stores the float in eax, its exponent-free values reduced to their sign.
void FunctionEmitter::set_float_from_eax(int32_t slot) {
    Assembler::Label normal;
    as.test_imm(RAX, 0x7F800000);
    as.jcc(NOT_EQUAL, normal);
    as.alu_imm(AND, RAX, int32_t(0x80000000u));
    as.bind(normal);
    as.mov_store(d(slot), RAX);
    set_flag(slot, 1);
}

// eax = 1 when both the words and the flags of the two slots are equal, else 0.
void FunctionEmitter::words_and_flags_equal(int32_t x, int32_t y) {
    as.mov_load(RAX, d(x));
    as.alu_load(CMP, RAX, d(y));
    condition_to_eax(EQUAL);
    as.mov_reg(RDX, RAX);
    as.movzx_byte(RCX, f(x));
    as.cmp_byte_reg(f(y), RCX);
    condition_to_eax(EQUAL);
    as.alu_reg(AND, RAX, RDX);
}

// Jumps to `slow` unless both flags are 0 (two integers compare by their words).
void FunctionEmitter::require_integers(int32_t x, int32_t y, Assembler::Label& slow_path) {
    if (flag_is(x, 0) && flag_is(y, 0)) return;
    as.movzx_byte(RDX, f(x));
    as.movzx_byte(R8, f(y));
    as.alu_reg(OR, RDX, R8);
    as.jcc(NOT_EQUAL, slow_path);
}

void FunctionEmitter::emit_binary_checked(const Insn& in, size_t i, Alu op) {
    as.mov_load(RAX, d(in.c));
    as.alu_load(op, RAX, d(in.b));
    as.jcc(OVERFLOW, slow(in, i));
    set_int(in.a);
}

void FunctionEmitter::emit_binary_imm_checked(const Insn& in, size_t i, Alu op) {
    as.mov_load(RAX, d(in.c));
    as.alu_imm(op, RAX, in.b);
    as.jcc(OVERFLOW, slow(in, i));
    set_int(in.a);
}

void FunctionEmitter::emit_binary(const Insn& in, Alu op) {
    as.mov_load(RAX, d(in.c));
    as.alu_load(op, RAX, d(in.b));
    set_int(in.a);
}

void FunctionEmitter::emit_binary_imm(const Insn& in, Alu op) {
    as.mov_load(RAX, d(in.c));
    as.alu_imm(op, RAX, in.b);
    set_int(in.a);
}

void FunctionEmitter::emit_multiply(const Insn& in, size_t i, bool checked) {
    as.mov_load(RAX, d(in.c));
    as.imul_load(RAX, d(in.b));
    if (checked) as.jcc(OVERFLOW, slow(in, i));
    set_int(in.a);
}

void FunctionEmitter::emit_compare(const Insn& in, Cond c) {
    as.mov_load(RAX, d(in.c));
    as.alu_load(CMP, RAX, d(in.b));
    condition_to_eax(c);
    set_int(in.a);
}

void FunctionEmitter::emit_compare_imm(const Insn& in, Cond c) {
    as.mov_load(RAX, d(in.c));
    as.alu_imm(CMP, RAX, in.b);
    condition_to_eax(c);
    set_int(in.a);
}

// Division by a slot (divisor_imm false) or a constant: the quotient (eax) or remainder.
void FunctionEmitter::emit_division(const Insn& in, size_t i, bool divisor_imm, bool remainder) {
    if (divisor_imm && (in.b >= 2 || in.b <= -2)) {
        emit_division_by_constant(in, remainder);
        return;
    }
    Assembler::Label& fail = slow(in, i);
    as.mov_load(RAX, d(in.c));
    if (divisor_imm) {
        if (in.b == 0) {
            as.jmp(fail);
            return;
        }
        if (in.b == -1) {
            as.alu_imm(CMP, RAX, INT32_MIN);
            as.jcc(EQUAL, fail);
        }
        as.mov_imm(RCX, in.b);
    } else {
        as.mov_load(RCX, d(in.b));
        as.test_reg(RCX, RCX);
        as.jcc(EQUAL, fail);
        Assembler::Label fine;
        as.alu_imm(CMP, RCX, -1);
        as.jcc(NOT_EQUAL, fine);
        as.alu_imm(CMP, RAX, INT32_MIN);
        as.jcc(EQUAL, fail);
        as.bind(fine);
    }
    as.cdq();
    as.idiv_reg(RCX);
    set_int(in.a, remainder ? RDX : RAX);
}

// Truncating division by a constant d, |d| >= 2, without a divide. The remainder is
// x - q * d in both forms (the same for d and -d).
//
// |d| = 2^p: negative dividends are first raised by 2^p - 1, so that the arithmetic shift,
// which rounds down, rounds toward zero instead.
//
// Any other |d|: with l = ceil(log2 |d|), k = 31 + l and M = ceil(2^k / |d|) (below 2^32, as
// 2^l < 2 |d|), x * M fits 64 signed bits and x * M / 2^k = x / |d| + x * e / (|d| * 2^k)
// with 0 < e = M * |d| - 2^k < |d|, an excess below 2^31 / 2^k = 2^-l <= 1 / |d| in size. For
// x >= 0 the excess never reaches the next integer, so the shift (rounding down) gives
// x / |d| rounded down. For x < 0 the excess is below zero and the quotient is never a whole
// number, so rounding down lands one below x / |d| rounded toward zero: adding 1 (the sign
// word, -1, subtracted) corrects it. Then q takes the sign of d.
void FunctionEmitter::emit_division_by_constant(const Insn& in, bool remainder) {
    uint64_t divisor = in.b < 0 ? 0u - uint64_t(int64_t(in.b)) : uint64_t(in.b);
    if ((divisor & (divisor - 1)) == 0) {
        auto p = uint8_t(__builtin_ctzll(divisor));
        as.mov_load(RAX, d(in.c));
        as.mov_reg(RCX, RAX);
        as.shift_imm(7, RCX, 31);
        as.shift_imm(5, RCX, uint8_t(32 - p));
        as.alu_reg(ADD, RCX, RAX);  // x, negatives raised by 2^p - 1
        if (remainder) {
            as.alu_imm(AND, RCX, int32_t(0u - (uint32_t(1) << p)));
            as.alu_reg(SUB, RAX, RCX);
        } else {
            as.shift_imm(7, RCX, p);
            if (in.b < 0) as.neg_reg(RCX);
            as.mov_reg(RAX, RCX);
        }
        set_int(in.a);
        return;
    }
    int l = 64 - __builtin_clzll(divisor - 1);
    int k = 31 + l;
    unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << k) + divisor - 1;
    auto magic = uint32_t(uint64_t(numerator / divisor));
    as.movsxd_load(RAX, d(in.c));
    if (remainder) as.mov_reg(R8, RAX);  // x
    as.mov_reg(RCX, RAX);
    as.shift_imm(7, RCX, 31);  // 0, or -1 for a negative x
    as.mov_imm(RDX, int32_t(magic));  // zero-extended
    as.imul_reg64(RAX, RDX);
    as.shift_imm64(7, RAX, uint8_t(k));
    as.alu_reg(SUB, RAX, RCX);
    if (in.b < 0) as.neg_reg(RAX);
    if (remainder) {
        as.imul_imm(RAX, RAX, in.b);
        as.alu_reg(SUB, R8, RAX);
        as.mov_reg(RAX, R8);
    }
    set_int(in.a);
}

void FunctionEmitter::emit_shift(const Insn& in, uint8_t digit, bool imm) {
    if (imm) {
        as.mov_load(RAX, d(in.c));
        as.shift_imm(digit, RAX, uint8_t(in.b & 31));
    } else {
        as.mov_load(RAX, d(in.c));
        as.mov_load(RCX, d(in.b));
        as.shift_cl(digit, RAX);
    }
    set_int(in.a);
}

void FunctionEmitter::emit_float_arith(const Insn& in, Sse op) {
    as.movss_load(0, d(in.c));
    as.sse_load(op, 0, d(in.b));
    as.movd_to_reg(RAX, 0);
    set_float_from_eax(in.a);
}

// Float comparisons through ucomiss: an unordered result sets ZF, PF and CF, so
// "above" and "above or equal" are false for NaN, as the comparisons must be.
void FunctionEmitter::emit_float_compare(const Insn& in) {
    switch (in.op) {
        case I_FLOAT_LT:
        case I_FLOAT_LE:
        case I_FLOAT_GT:
        case I_FLOAT_GE: {
            bool less = in.op == I_FLOAT_LT || in.op == I_FLOAT_LE;  // c < b is b > c
            as.movss_load(0, d(less ? in.b : in.c));
            as.ucomiss_load(0, d(less ? in.c : in.b));
            bool strict = in.op == I_FLOAT_LT || in.op == I_FLOAT_GT;
            condition_to_eax(strict ? ABOVE : ABOVE_EQUAL);
            break;
        }
        default: {  // equal: ZF and no parity; not equal: the opposite
            bool equal = in.op == I_FLOAT_EQ;
            as.movss_load(0, d(in.c));
            as.ucomiss_load(0, d(in.b));
            as.setcc(equal ? EQUAL : NOT_EQUAL, RAX);
            as.setcc(equal ? NO_PARITY : PARITY, RCX);
            as.movzx_reg_byte(RAX, RAX);
            as.movzx_reg_byte(RCX, RCX);
            as.alu_reg(equal ? AND : OR, RAX, RCX);
            break;
        }
    }
    set_int(in.a);
}

// Compare-and-branch on words: jumps to the target when `jump_if` holds.
void FunctionEmitter::emit_test(const Insn& in, bool imm, Cond jump_if) {
    if (imm) {
        as.alu_mem_imm(CMP, d(in.c), in.b);
    } else {
        as.mov_load(RAX, d(in.c));
        as.alu_load(CMP, RAX, d(in.b));
    }
    as.jcc(jump_if, target(in));
}

// Jumps to the target unless words and flags are equal (or, `when_equal`, if they are).
void FunctionEmitter::emit_test_identity(const Insn& in, bool imm, bool when_equal) {
    Assembler::Label differ;
    Assembler::Label& unequal = when_equal ? differ : target(in);
    if (imm) {
        as.alu_mem_imm(CMP, d(in.c), in.b);
        as.jcc(NOT_EQUAL, unequal);
        as.cmp_byte_imm(f(in.c), 0);
    } else {
        as.mov_load(RAX, d(in.c));
        as.alu_load(CMP, RAX, d(in.b));
        as.jcc(NOT_EQUAL, unequal);
        as.movzx_byte(RCX, f(in.c));
        as.cmp_byte_reg(f(in.b), RCX);
    }
    as.jcc(when_equal ? EQUAL : NOT_EQUAL, target(in));
    as.bind(differ);
}

// Clears `count` flags from `from` on; may use rax, rcx and rdi.
void FunctionEmitter::zero_flags(int32_t from, int32_t count) {
    if (count <= 0) return;
    if (count > 64) {
        as.lea(RDI, f(from));
        as.mov_imm(RCX, count);
        as.alu_reg(XOR, RAX, RAX);
        as.rep_stosb();
        return;
    }
    int32_t at = from;
    for (; count >= 8; count -= 8, at += 8) as.store64_imm(f(at), 0);
    for (; count >= 4; count -= 4, at += 4) as.store_imm(f(at), 0);
    for (; count > 0; --count, ++at) as.store_byte_imm(f(at), 0);
}

// A maths function of floats (in xmm0, xmm1) or doubles, called directly.
Sse FunctionEmitter::inline_maths(const Insn& in) {
    if (in.op == I_F_UNARY && in.extra == float_unary_function(EXT_SQRT)) return SQRTSS;
    if (in.op == I_D_UNARY && in.extra == double_unary_function(EXT_DBL_SQRT)) return SQRTSS;
    if (in.op != I_D_BINARY) return NO_SSE;
    if (in.extra == double_binary_function(EXT_DBL_ADD)) return ADDSS;
    if (in.extra == double_binary_function(EXT_DBL_SUB)) return SUBSS;
    if (in.extra == double_binary_function(EXT_DBL_MUL)) return MULSS;
    if (in.extra == double_binary_function(EXT_DBL_DIV)) return DIVSS;
    return NO_SSE;
}

void FunctionEmitter::emit_maths(const Insn& in) {
    bool is_double = in.op == I_D_UNARY || in.op == I_D_BINARY;
    bool binary = in.op == I_F_BINARY || in.op == I_D_BINARY;
    if (is_double) {
        as.movsd_load(0, d(in.a));
        if (binary) as.movsd_load(1, d(in.a + 2));
    } else {
        as.movss_load(0, d(in.a));
        if (binary) as.movss_load(1, d(in.a + 1));
    }
    // The correctly rounded operations are single instructions; the rest are calls.
    Sse inline_op = inline_maths(in);
    if (inline_op != NO_SSE) {
        if (is_double) as.sse_double(inline_op, 0, binary ? 1 : 0);
        else as.sse_single(inline_op, 0, 0);
    } else {
        as.mov_imm64(RAX, reinterpret_cast<uint64_t>(in.extra));
        as.call_reg(RAX);
    }
    if (is_double) {
        as.movsd_store(d(in.a), 0);
        set_flag(in.a, 0);
        set_flag(in.a + 1, 0);
    } else {
        as.movd_to_reg(RAX, 0);
        set_float_from_eax(in.a);
    }
}

// A switch of a few entries as a chain of range tests; (uint32)(v - low) <= high - low
// holds exactly for low <= v <= high.
void FunctionEmitter::emit_switch(const Insn& in) {
    const auto* table = static_cast<const SwitchData*>(in.extra);
    as.mov_load(RAX, d(in.a));
    for (const SwitchRange& range : table->ranges) {
        Assembler::Label& to = label_of(range.target);
        if (range.low == range.high) {
            as.alu_imm(CMP, RAX, range.low);
            as.jcc(EQUAL, to);
        } else {
            as.mov_reg(RCX, RAX);
            as.alu_imm(SUB, RCX, range.low);
            as.alu_imm(CMP, RCX, int32_t(uint32_t(range.high) - uint32_t(range.low)));
            as.jcc(BELOW_EQUAL, to);
        }
    }
    as.jmp(label_of(table->fallback));
}

void FunctionEmitter::emit_instruction(const Insn& in, size_t i) {
    switch (in.op) {
        case I_CALL_DIRECT:
            if (in.flag) break;
            emit_call_direct(in, i);
            return;
        case I_CALL_DYNAMIC:
            if (in.flag) break;
            emit_call_dynamic(in, i);
            return;
        case I_RETURN: emit_return(in, i); return;
        case I_ARRAY_APPEND: emit_array_append(in, i); return;
        case I_F_UNARY:
        case I_F_BINARY:
        case I_D_UNARY:
        case I_D_BINARY: emit_maths(in); return;
        case I_LENGTH: emit_length(in, i); return;
        case I_HASH_GET:
            emit_hash_get(in, i);
            forget_flag(in.a);
            return;
        case I_FCLAMP: {  // v < lo ? lo : v > hi ? hi : v; a NaN compares false
            Assembler::Label below_high, above_low;
            as.mov_load(RAX, d(in.a));
            as.movss_load(0, d(in.a));
            as.ucomiss_load(0, d(in.a + 2));
            as.jcc(BELOW_EQUAL, below_high);
            as.mov_load(RAX, d(in.a + 2));
            as.bind(below_high);
            as.movss_load(1, d(in.a + 1));
            as.ucomiss_load(1, d(in.a));
            as.jcc(BELOW_EQUAL, above_low);
            as.mov_load(RAX, d(in.a + 1));
            as.bind(above_low);
            set_float_from_eax(in.a);
            return;
        }
        case I_SWITCH:
            if (static_cast<const SwitchData*>(in.extra)->ranges.size() > 16) break;
            emit_switch(in);
            return;
        case I_INT:  // truncation gives 0x80000000 out of range and for NaN, as it must
            as.cvttss2si_load(RAX, d(in.a));
            set_int(in.a);
            return;
        case I_FLOAT:
            as.cvtsi2ss_load(0, d(in.a));
            as.movd_to_reg(RAX, 0);
            set_float_from_eax(in.a);
            return;
        case I_CLAMP:  // v < lo ? lo : v > hi ? hi : v, the lower bound winning
            as.mov_load(RAX, d(in.a));
            as.mov_reg(RDX, RAX);
            as.mov_load(RCX, d(in.a + 2));
            as.alu_reg(CMP, RDX, RCX);
            as.cmov(GREATER, RAX, RCX);
            as.mov_load(RCX, d(in.a + 1));
            as.alu_reg(CMP, RDX, RCX);
            as.cmov(LESS, RAX, RCX);
            set_int(in.a);
            return;
        case I_IS:
            if (in.c == 0) {  // an integer: no flag
                as.cmp_byte_imm(f(in.a), 0);
                condition_to_eax(EQUAL);
                set_int(in.a);
                return;
            }
            if (in.c == 1) {  // a float: a flag on a word outside the reference range
                Assembler::Label done;
                as.alu_reg(XOR, RCX, RCX);
                as.cmp_byte_imm(f(in.a), 0);
                as.jcc(EQUAL, done);
                as.mov_load(RAX, d(in.a));
                as.alu_imm(SUB, RAX, 1);
                as.alu_imm(CMP, RAX, MAX_REF_VALUE - 1);
                as.setcc(ABOVE, RCX);
                as.bind(done);
                set_int(in.a, RCX);
                return;
            }
            break;
        case I_ADD64:
        case I_SUB64:
        case I_MUL64_LONG:
            as.mov_load64(RAX, d(in.a));
            if (in.op == I_MUL64_LONG) as.imul_load64(RAX, d(in.a + 2));
            else as.alu_load64(in.op == I_ADD64 ? ADD : SUB, RAX, d(in.a + 2));
            as.mov_store64(d(in.a), RAX);
            set_flag(in.a, 0);
            set_flag(in.a + 1, 0);
            return;
        case I_HASH_GET_CONST:
            emit_hash_get_const(in, i);
            forget_flag(in.a);
            return;
        case I_HASH_SET_CONST:
            emit_hash_set_const(in, i);
            return;
        case I_CHECK_STACK: {
            as.mov_reg(RAX, BASE);
            as.alu_imm(ADD, RAX, in.a);
            as.alu_load(CMP, RAX, {HEAP, o.stack_capacity});
            as.jcc(GREATER, slow(in, i));
            as.mov_store({HEAP, o.stack_length}, RAX);
            zero_flags(fn_->params + 2, in.a - fn_->params - 2);
            for (int32_t k = fn_->params + 2; k < in.a; ++k) know_flag(k, 0);
            return;
        }
        case I_MOVE:
            as.mov_load(RAX, d(in.b));
            as.mov_store(d(in.a), RAX);
            if (flags_known[size_t(in.b)] != UNKNOWN) {
                set_flag(in.a, flags_known[size_t(in.b)]);
            } else {
                as.movzx_byte(RCX, f(in.b));
                as.store_byte(f(in.a), RCX);
                forget_flag(in.a);
            }
            return;
        case I_CONST:
            as.store_imm(d(in.a), in.b);
            set_flag(in.a, in.flag);
            return;
        case I_CONST_STRING:
            set_flag(in.a, 1);
            return;
        case I_ADD: emit_binary_checked(in, i, ADD); return;
        case I_SUB: emit_binary_checked(in, i, SUB); return;
        case I_MUL: emit_multiply(in, i, true); return;
        case I_ADD_IMM: emit_binary_imm_checked(in, i, ADD); return;
        case I_SUB_IMM: emit_binary_imm_checked(in, i, SUB); return;
        case I_MUL_IMM:
            as.mov_load(RAX, d(in.c));
            as.imul_imm(RAX, RAX, in.b);
            as.jcc(OVERFLOW, slow(in, i));
            set_int(in.a);
            return;
        case I_ADD_MOD: emit_binary(in, ADD); return;
        case I_SUB_MOD: emit_binary(in, SUB); return;
        case I_MUL_MOD: emit_multiply(in, i, false); return;
        case I_DIV: emit_division(in, i, false, false); return;
        case I_REM: emit_division(in, i, false, true); return;
        case I_DIV_IMM: emit_division(in, i, true, false); return;
        case I_REM_IMM: emit_division(in, i, true, true); return;
        case I_SHL: emit_shift(in, 4, false); return;
        case I_SHR: emit_shift(in, 7, false); return;
        case I_USHR: emit_shift(in, 5, false); return;
        case I_SHL_IMM: emit_shift(in, 4, true); return;
        case I_SHR_IMM: emit_shift(in, 7, true); return;
        case I_USHR_IMM: emit_shift(in, 5, true); return;
        case I_AND: emit_binary(in, AND); return;
        case I_OR: emit_binary(in, OR); return;
        case I_XOR: emit_binary(in, XOR); return;
        case I_AND_IMM: emit_binary_imm(in, AND); return;
        case I_OR_IMM: emit_binary_imm(in, OR); return;
        case I_XOR_IMM: emit_binary_imm(in, XOR); return;
        case I_LT: emit_compare(in, LESS); return;
        case I_LE: emit_compare(in, LESS_EQUAL); return;
        case I_GT: emit_compare(in, GREATER); return;
        case I_GE: emit_compare(in, GREATER_EQUAL); return;
        case I_LT_IMM: emit_compare_imm(in, LESS); return;
        case I_LE_IMM: emit_compare_imm(in, LESS_EQUAL); return;
        case I_GT_IMM: emit_compare_imm(in, GREATER); return;
        case I_GE_IMM: emit_compare_imm(in, GREATER_EQUAL); return;
        case I_EQ:
        case I_NE:
            words_and_flags_equal(in.c, in.b);
            if (in.op == I_NE) as.alu_imm(XOR, RAX, 1);
            set_int(in.a);
            return;
        case I_EQ_IMM:
        case I_NE_IMM:
            as.alu_mem_imm(CMP, d(in.c), in.b);
            condition_to_eax(EQUAL);
            as.mov_reg(RDX, RAX);
            as.cmp_byte_imm(f(in.c), 0);
            condition_to_eax(EQUAL);
            as.alu_reg(AND, RAX, RDX);
            if (in.op == I_NE_IMM) as.alu_imm(XOR, RAX, 1);
            set_int(in.a);
            return;
        case I_EQ_VALUE:
        case I_NE_VALUE:
            require_integers(in.c, in.b, slow(in, i));
            as.mov_load(RAX, d(in.c));
            as.alu_load(CMP, RAX, d(in.b));
            condition_to_eax(in.op == I_EQ_VALUE ? EQUAL : NOT_EQUAL);
            set_int(in.a);
            return;
        case I_BITNOT:
            as.mov_load(RAX, d(in.c));
            as.not_reg(RAX);
            set_int(in.a);
            return;
        case I_LOGNOT:
            as.alu_mem_imm(CMP, d(in.c), 0);
            condition_to_eax(EQUAL);
            set_int(in.a);
            return;
        case I_INC:
        case I_DEC:
            as.mov_load(RAX, d(in.a));
            as.alu_imm(in.op == I_INC ? ADD : SUB, RAX, 1);
            as.jcc(OVERFLOW, slow(in, i));
            set_int(in.a);
            return;
        case I_FLOAT_ADD: emit_float_arith(in, ADDSS); return;
        case I_FLOAT_SUB: emit_float_arith(in, SUBSS); return;
        case I_FLOAT_MUL: emit_float_arith(in, MULSS); return;
        case I_FLOAT_DIV: emit_float_arith(in, DIVSS); return;
        case I_FLOAT_LT:
        case I_FLOAT_LE:
        case I_FLOAT_GT:
        case I_FLOAT_GE:
        case I_FLOAT_EQ:
        case I_FLOAT_NE: emit_float_compare(in); return;
        case I_JF_LT: emit_test(in, false, GREATER_EQUAL); return;
        case I_JF_LE: emit_test(in, false, GREATER); return;
        case I_JF_GT: emit_test(in, false, LESS_EQUAL); return;
        case I_JF_GE: emit_test(in, false, LESS); return;
        case I_JF_LT_IMM: emit_test(in, true, GREATER_EQUAL); return;
        case I_JF_LE_IMM: emit_test(in, true, GREATER); return;
        case I_JF_GT_IMM: emit_test(in, true, LESS_EQUAL); return;
        case I_JF_GE_IMM: emit_test(in, true, LESS); return;
        case I_JF_EQ: emit_test_identity(in, false, false); return;
        case I_JF_NE: emit_test_identity(in, false, true); return;
        case I_JF_EQ_IMM: emit_test_identity(in, true, false); return;
        case I_JF_NE_IMM: emit_test_identity(in, true, true); return;
        case I_JF_EQ_VALUE:
        case I_JF_NE_VALUE:
            require_integers(in.c, in.b, slow(in, i));
            as.mov_load(RAX, d(in.c));
            as.alu_load(CMP, RAX, d(in.b));
            as.jcc(in.op == I_JF_EQ_VALUE ? NOT_EQUAL : EQUAL, target(in));
            return;
        case I_BRANCH:
            as.alu_mem_imm(CMP, d(in.a), 0);
            as.jcc(EQUAL, target(in));
            return;
        case I_JUMP: as.jmp(target(in)); return;
        case I_LOAD_LOCAL:
            as.mov_load64(RDX, {HEAP, o.global_data});
            as.mov_load(RAX, {RDX, in.b * 4});
            as.mov_load64(RDX, {HEAP, o.global_flags});
            as.movzx_byte(RCX, {RDX, in.b});
            as.mov_store(d(in.a), RAX);
            as.store_byte(f(in.a), RCX);
            forget_flag(in.a);
            return;
        case I_STORE_LOCAL:
            as.mov_load64(RDX, {HEAP, o.global_data});
            as.mov_load(RAX, d(in.a));
            as.mov_store({RDX, in.b * 4}, RAX);
            as.mov_load64(RDX, {HEAP, o.global_flags});
            as.movzx_byte(RCX, f(in.a));
            as.store_byte({RDX, in.b}, RCX);
            return;
        case I_CHECK_TIME:
            // Above 1 the decrement cannot reach 0; the step decrements and checks.
            as.alu_mem_imm(CMP, {HEAP, o.time_counter}, 1);
            as.jcc(LESS_EQUAL, slow(in, i));
            as.dec_mem({HEAP, o.time_counter});
            return;
        case I_MIN:
        case I_MAX:
            as.mov_load(RAX, d(in.a));
            as.mov_load(RCX, d(in.a + 1));
            as.alu_reg(CMP, RAX, RCX);
            as.cmov(in.op == I_MIN ? GREATER : LESS, RAX, RCX);
            set_int(in.a);
            return;
        case I_ARRAY_GET:
        case I_ARRAY_GET_IMM:
            emit_array_get(in, i, in.op == I_ARRAY_GET_IMM);
            forget_flag(in.a);
            return;
        case I_ARRAY_SET: emit_array_set(in, i, false); return;
        case I_ARRAY_SET_IMM: emit_array_set(in, i, true); return;
        default: break;
    }
    ORIEL_ASSERT(runs_as_step(in));  // find_known_objects counts on it
    emit_step_call(in);
    forget_all();
}

}  // namespace machine_code
