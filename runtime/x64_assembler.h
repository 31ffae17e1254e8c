// A small x86-64 encoder for the machine-code engine: the handful of instruction forms it
// emits, into a growing byte buffer, with forward and backward labels resolved as 32-bit
// displacements. Memory operands are always [base + displacement]; 32-bit forms unless the
// name says otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace x64 {

enum Reg : uint8_t {
    RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15,
};

// Condition codes, as in the low nibble of Jcc and SETcc.
enum Cond : uint8_t {
    OVERFLOW = 0x0, BELOW = 0x2, ABOVE_EQUAL = 0x3, EQUAL = 0x4, NOT_EQUAL = 0x5,
    BELOW_EQUAL = 0x6, ABOVE = 0x7, PARITY = 0xA, NO_PARITY = 0xB, LESS = 0xC,
    GREATER_EQUAL = 0xD, LESS_EQUAL = 0xE, GREATER = 0xF,
};

// Group-1 arithmetic: the /digit of the immediate forms; the register-from-memory opcode is
// digit * 8 + 3.
enum Alu : uint8_t { ADD = 0, OR = 1, AND = 4, SUB = 5, XOR = 6, CMP = 7 };

// SSE scalar operations: F3 0F xx in single precision, F2 0F xx in double.
enum Sse : uint8_t {
    NO_SSE = 0, SQRTSS = 0x51, ADDSS = 0x58, MULSS = 0x59, SUBSS = 0x5C, DIVSS = 0x5E,
};

// [base + index * 2^scale + disp]; index NO_INDEX for none.
constexpr uint8_t NO_INDEX = 0xFF;
struct Mem {
    Reg base;
    int32_t disp;
    uint8_t index = NO_INDEX;
    uint8_t scale = 0;
};
inline Mem at_index(Reg base, Reg index, uint8_t scale, int32_t disp = 0) {
    return Mem{base, disp, uint8_t(index), scale};
}

class Assembler {
public:
    Assembler() = default;
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;
    ~Assembler() { std::free(buffer_); }

    // The code so far: its first here() bytes.
    const uint8_t* code() const { return buffer_; }
    size_t here() const { return used_; }

    // A label: its position once bound. Until then the 32-bit displacements waiting for it
    // form a chain through themselves: each holds the position of the previous one plus 1
    // (0 ends the chain), so labels need no memory of their own.
    struct Label {
        int64_t bound = -1;
        int64_t last_use = -1;
    };
    void bind(Label& label) {
        label.bound = int64_t(here());
        for (int64_t use = label.last_use; use >= 0;) {
            int32_t link;
            std::memcpy(&link, buffer_ + use, 4);
            patch32(size_t(use), int32_t(label.bound - (use + 4)));
            use = int64_t(link) - 1;
        }
        label.last_use = -1;
    }

    // ---- moves ----
    void mov_load(Reg r, Mem m) { op_mem(0x8B, r, m, false); }
    void mov_store(Mem m, Reg r) { op_mem(0x89, r, m, false); }
    void mov_load64(Reg r, Mem m) { op_mem(0x8B, r, m, true); }
    void mov_store64(Mem m, Reg r) { op_mem(0x89, r, m, true); }
    void movzx_byte(Reg r, Mem m) { op_mem2(0x0F, 0xB6, r, m, false); }
    void movzx_word(Reg r, Mem m) { op_mem2(0x0F, 0xB7, r, m, false); }
    void store_byte(Mem m, Reg r) {  // r must be AL, CL or DL (no REX needed for them)
        op_mem(0x88, r, m, false);
    }
    void store_word(Mem m, Reg r) {
        emit8(0x66);
        op_mem(0x89, r, m, false);
    }
    void store_byte_imm(Mem m, uint8_t v) {
        op_mem(0xC6, Reg(0), m, false);
        emit8(v);
    }
    void store_imm(Mem m, int32_t v) {
        op_mem(0xC7, Reg(0), m, false);
        emit32(v);
    }
    void store64_imm(Mem m, int32_t v) {  // sign-extended
        op_mem(0xC7, Reg(0), m, true);
        emit32(v);
    }
    void mov_reg(Reg to, Reg from) { op_reg(0x89, from, to, false); }
    void mov_reg64(Reg to, Reg from) { op_reg(0x89, from, to, true); }
    void mov_imm(Reg r, int32_t v) {
        if (r >= R8) emit8(0x41);
        emit8(uint8_t(0xB8 + (r & 7)));
        emit32(v);
    }
    void mov_imm64(Reg r, uint64_t v) {
        emit8(uint8_t(0x48 | (r >= R8 ? 1 : 0)));
        emit8(uint8_t(0xB8 + (r & 7)));
        emit64(v);
    }
    void lea(Reg r, Mem m) { op_mem(0x8D, r, m, true); }
    void rep_stosb() {
        emit8(0xF3);
        emit8(0xAA);
    }
    void movsxd_load(Reg r, Mem m) { op_mem(0x63, r, m, true); }
    // r = [base + index * 4] style address sums: lea r, [base + index * scale]
    void lea_index(Reg r, Reg base, Reg index, int scale_log2) {
        emit8(uint8_t(0x48 | (r >= R8 ? 4 : 0) | (index >= R8 ? 2 : 0) | (base >= R8 ? 1 : 0)));
        emit8(0x8D);
        if ((base & 7) == RBP) {  // needs a displacement byte
            emit8(uint8_t(0x44 | (r & 7) << 3));
            emit8(uint8_t(scale_log2 << 6 | (index & 7) << 3 | (base & 7)));
            emit8(0);
        } else {
            emit8(uint8_t(0x04 | (r & 7) << 3));
            emit8(uint8_t(scale_log2 << 6 | (index & 7) << 3 | (base & 7)));
        }
    }

    // ---- arithmetic ----
    void alu_load(Alu op, Reg r, Mem m) { op_mem(uint8_t(op * 8 + 3), r, m, false); }
    void alu_reg(Alu op, Reg to, Reg from) { op_reg(uint8_t(op * 8 + 1), from, to, false); }
    void alu_reg64(Alu op, Reg to, Reg from) { op_reg(uint8_t(op * 8 + 1), from, to, true); }
    void alu_imm(Alu op, Reg r, int32_t v) {
        op_digit(0x81, op, r, false);
        emit32(v);
    }
    void alu_mem_imm(Alu op, Mem m, int32_t v) {
        op_mem(0x81, Reg(op), m, false);
        emit32(v);
    }
    void cmp_byte_imm(Mem m, uint8_t v) {
        op_mem(0x80, Reg(CMP), m, false);
        emit8(v);
    }
    void test_byte_imm(Mem m, uint8_t v) {
        op_mem(0xF6, Reg(0), m, false);
        emit8(v);
    }
    void cmp_byte_reg(Mem m, Reg r) { op_mem(0x38, r, m, false); }  // r: AL, CL or DL
    void imul_load(Reg r, Mem m) { op_mem2(0x0F, 0xAF, r, m, false); }
    void imul_load64(Reg r, Mem m) { op_mem2(0x0F, 0xAF, r, m, true); }
    void alu_load64(Alu op, Reg r, Mem m) { op_mem(uint8_t(op * 8 + 3), r, m, true); }
    void imul_reg64(Reg to, Reg from) { op_reg2(0x0F, 0xAF, to, from, true); }
    void imul_imm(Reg r, Reg from, int32_t v) {
        op_reg(0x69, r, from, false);
        emit32(v);
    }
    void test_reg(Reg a, Reg b) { op_reg(0x85, b, a, false); }
    void test_reg64(Reg a, Reg b) { op_reg(0x85, b, a, true); }
    void test_imm(Reg r, int32_t v) {
        op_digit(0xF7, 0, r, false);
        emit32(v);
    }
    // Bit tests on a register: bit (index & 31) of r into the carry; btr also clears it.
    void bt_reg(Reg r, Reg index) { op_reg2(0x0F, 0xA3, index, r); }
    void btr_reg(Reg r, Reg index) { op_reg2(0x0F, 0xB3, index, r); }
    void alu_imm64(Alu op, Reg r, int32_t v) {
        op_digit(0x81, op, r, true);
        emit32(v);
    }
    void shift_imm64(uint8_t digit, Reg r, uint8_t count) {
        op_digit(0xC1, digit, r, true);
        emit8(count);
    }
    void ud2() {
        emit8(0x0F);
        emit8(0x0B);
    }
    void dec_mem(Mem m) { op_mem(0xFF, Reg(1), m, false); }
    void not_reg(Reg r) { op_digit(0xF7, 2, r, false); }
    void not_reg64(Reg r) { op_digit(0xF7, 2, r, true); }
    void neg_reg(Reg r) { op_digit(0xF7, 3, r, false); }
    void mul_reg64(Reg r) { op_digit(0xF7, 4, r, true); }  // rdx:rax = rax * r, unsigned
    void idiv_reg(Reg r) { op_digit(0xF7, 7, r, false); }
    void cdq() { emit8(0x99); }
    // Shifts by CL (digit 4 shl, 5 shr, 7 sar) or by an immediate.
    void shift_cl(uint8_t digit, Reg r) { op_digit(0xD3, digit, r, false); }
    void shift_cl64(uint8_t digit, Reg r) { op_digit(0xD3, digit, r, true); }
    void shift_imm(uint8_t digit, Reg r, uint8_t count) {
        op_digit(0xC1, digit, r, false);
        emit8(count);
    }
    void setcc(Cond c, Reg r) {  // r: AL, CL or DL
        emit8(0x0F);
        emit8(uint8_t(0x90 + c));
        emit8(uint8_t(0xC0 | (r & 7)));
    }
    void movzx_reg_byte(Reg to, Reg from) {  // from: AL, CL or DL
        op_reg2(0x0F, 0xB6, to, from);
    }
    void cmov(Cond c, Reg to, Reg from) { op_reg2(0x0F, uint8_t(0x40 + c), to, from); }

    // ---- SSE ----
    void movss_load(uint8_t x, Mem m) { sse_mem(0xF3, 0x10, x, m); }
    void sse_load(Sse op, uint8_t x, Mem m) { sse_mem(0xF3, op, x, m); }
    void movsd_load(uint8_t x, Mem m) { sse_mem(0xF2, 0x10, x, m); }
    void movsd_store(Mem m, uint8_t x) { sse_mem(0xF2, 0x11, x, m); }
    // xmm `to` = xmm `to` op xmm `from` (for sqrt: the root of `from`).
    void sse_single(Sse op, uint8_t to, uint8_t from) { sse_reg(0xF3, op, to, from); }
    void sse_double(Sse op, uint8_t to, uint8_t from) { sse_reg(0xF2, op, to, from); }
    // Truncating float to integer (out of range and NaN give 0x80000000), integer to float.
    void cvttss2si_load(Reg r, Mem m) { sse_mem(0xF3, 0x2C, uint8_t(r), m); }
    void cvtsi2ss_load(uint8_t x, Mem m) { sse_mem(0xF3, 0x2A, x, m); }
    void ucomiss_load(uint8_t x, Mem m) { sse_mem(0, 0x2E, x, m); }
    void movd_to_reg(Reg r, uint8_t x) {  // 66 0F 7E /r: movd r32, xmm
        emit8(0x66);
        if (r >= R8) emit8(0x41);
        emit8(0x0F);
        emit8(0x7E);
        emit8(uint8_t(0xC0 | (x & 7) << 3 | (r & 7)));
    }

    // ---- control ----
    void jcc(Cond c, Label& target) {
        emit8(0x0F);
        emit8(uint8_t(0x80 + c));
        label_ref(target);
    }
    void jmp(Label& target) {
        emit8(0xE9);
        label_ref(target);
    }
    void call(Label& target) {
        emit8(0xE8);
        label_ref(target);
    }
    void jmp_mem(Mem m) { op_mem(0xFF, Reg(4), m, false); }
    void jmp_reg(Reg r) { op_digit(0xFF, 4, r, false); }
    void call_reg(Reg r) { op_digit(0xFF, 2, r, false); }
    void push(Reg r) {
        if (r >= R8) emit8(0x41);
        emit8(uint8_t(0x50 + (r & 7)));
    }
    void pop(Reg r) {
        if (r >= R8) emit8(0x41);
        emit8(uint8_t(0x58 + (r & 7)));
    }
    void ret() { emit8(0xC3); }
    void add_rsp(int8_t v) {
        emit8(0x48);
        emit8(0x83);
        emit8(0xC4);
        emit8(uint8_t(v));
    }
    void sub_rsp(int8_t v) {
        emit8(0x48);
        emit8(0x83);
        emit8(0xEC);
        emit8(uint8_t(v));
    }
    void align(size_t to) {
        while (here() % to) emit8(0x90);
    }

    void emit8(uint8_t v) { *room(1) = v; }
    void emit32(int32_t v) { std::memcpy(room(4), &v, 4); }
    void emit64(uint64_t v) { std::memcpy(room(8), &v, 8); }

private:
    uint8_t* buffer_ = nullptr;  // grows by doubling; the first used_ bytes are code
    size_t used_ = 0;
    size_t capacity_ = 0;

    // Where the next `count` bytes go.
    uint8_t* room(size_t count) {
        if (used_ + count > capacity_) grow();
        uint8_t* at = buffer_ + used_;
        used_ += count;
        return at;
    }
    // Throws std::bad_alloc when memory runs out, as a vector would.
    [[gnu::noinline]] void grow() {
        size_t capacity = std::max<size_t>(4096, capacity_ * 2);
        void* grown = std::realloc(buffer_, capacity);
        if (!grown) throw std::bad_alloc();
        buffer_ = static_cast<uint8_t*>(grown);
        capacity_ = capacity;
    }
    void patch32(size_t at, int32_t v) { std::memcpy(buffer_ + at, &v, 4); }
    void label_ref(Label& target) {
        size_t at = here();
        if (target.bound >= 0) {
            emit32(int32_t(target.bound - int64_t(at + 4)));
        } else {
            emit32(int32_t(target.last_use + 1));
            target.last_use = int64_t(at);
        }
    }
    void rex(bool wide, Reg reg, Reg base) {
        uint8_t r = uint8_t((wide ? 8 : 0) | (reg >= R8 ? 4 : 0) | (base >= R8 ? 1 : 0));
        if (r) emit8(uint8_t(0x40 | r));
    }
    void rex_mem(bool wide, Reg reg, Mem m) {
        uint8_t r = uint8_t((wide ? 8 : 0) | (reg >= R8 ? 4 : 0) | (m.base >= R8 ? 1 : 0) |
                            (m.index != NO_INDEX && m.index >= R8 ? 2 : 0));
        if (r) emit8(uint8_t(0x40 | r));
    }
    // ModRM (and SIB) for the memory operand with `reg` in the reg field.
    void modrm_mem(Reg reg, Mem m) {
        bool short_disp = m.disp >= -128 && m.disp <= 127;
        bool no_disp = m.disp == 0 && (m.base & 7) != RBP;
        uint8_t mod = no_disp ? 0x00 : short_disp ? 0x40 : 0x80;
        if (m.index != NO_INDEX) {
            emit8(uint8_t(mod | (reg & 7) << 3 | 4));
            emit8(uint8_t(m.scale << 6 | (m.index & 7) << 3 | (m.base & 7)));
        } else {
            emit8(uint8_t(mod | (reg & 7) << 3 | (m.base & 7)));
            if ((m.base & 7) == RSP) emit8(0x24);
        }
        if (no_disp) return;
        if (short_disp) emit8(uint8_t(int8_t(m.disp)));
        else emit32(m.disp);
    }
    void op_mem(uint8_t opcode, Reg reg, Mem m, bool wide) {
        rex_mem(wide, reg, m);
        emit8(opcode);
        modrm_mem(reg, m);
    }
    void op_mem2(uint8_t first, uint8_t second, Reg reg, Mem m, bool wide) {
        rex_mem(wide, reg, m);
        emit8(first);
        emit8(second);
        modrm_mem(reg, m);
    }
    // opcode with ModRM register form: reg field `reg`, r/m field `rm`.
    void op_reg(uint8_t opcode, Reg reg, Reg rm, bool wide) {
        rex(wide, reg, rm);
        emit8(opcode);
        emit8(uint8_t(0xC0 | (reg & 7) << 3 | (rm & 7)));
    }
    void op_reg2(uint8_t first, uint8_t second, Reg reg, Reg rm, bool wide = false) {
        rex(wide, reg, rm);
        emit8(first);
        emit8(second);
        emit8(uint8_t(0xC0 | (reg & 7) << 3 | (rm & 7)));
    }
    // An opcode whose ModRM names register r, with `digit` in its reg field.
    void op_digit(uint8_t opcode, uint8_t digit, Reg r, bool wide) {
        rex(wide, Reg(0), r);
        emit8(opcode);
        emit8(uint8_t(0xC0 | digit << 3 | (r & 7)));
    }
    void sse_reg(uint8_t prefix, uint8_t opcode, uint8_t to, uint8_t from) {
        emit8(prefix);
        emit8(0x0F);
        emit8(opcode);
        emit8(uint8_t(0xC0 | (to & 7) << 3 | (from & 7)));
    }
    void sse_mem(uint8_t prefix, uint8_t opcode, uint8_t x, Mem m) {
        if (prefix) emit8(prefix);
        rex_mem(false, Reg(x), m);
        emit8(0x0F);
        emit8(opcode);
        modrm_mem(Reg(x), m);
    }
};

}  // namespace x64
