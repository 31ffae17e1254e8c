// Element access in machine code: array reads, stores and appends of every element width,
// hash reads and replacing stores through literal keys, hash reads through computed keys,
// and length. The common case runs inline or through a direct call; every other case goes to
// the instruction's step.

#include "runtime/machine_code_emitter.h"

#include <cstddef>

#include "runtime/hash.h"
#include "runtime/interpreter_support.h"
#include "runtime/oriel.h"

namespace machine_code {

namespace {

// The key word of an instruction's literal key in a live hash, or a negative number when the
// key is absent or the short probe cannot decide (the instruction's step then does it all).
int64_t constant_key_word(Heap* heap, const Insn* insn, const ObjectSlot* slot) {
    return hash_probe_constant(heap, slot, Value{insn->b, insn->flag}, insn->key_probe);
}

// hash_get of a present key in a live hash, its value written to the result slot; false,
// with nothing written, for anything else (the step then raises the error).
bool hash_get_present(Heap* heap, const Insn* insn, int32_t* data, uint8_t* flags) {
    if (!live_object(heap, data[insn->c], flags[insn->c])) return false;
    if (!slot_is_hash(&heap->slots[data[insn->c]])) return false;
    Value v;
    Value key{data[insn->b], flags[insn->b]};
    if (get_hash_elem(heap, Value{data[insn->c], 1}, key, &v) != 0) return false;
    data[insn->a] = v.value;
    flags[insn->a] = uint8_t(v.is_ref);
    return true;
}

}  // namespace

// rdx = the object table's record of the slot whose number is in eax (rax is clobbered).
void FunctionEmitter::object_record_of_rax() {
    as.mov_load64(RDX, {HEAP, o.slots});
    as.shift_imm64(4, RAX, 5);
    as.alu_reg64(ADD, RDX, RAX);
}

// rdx = the slot of the live array in `slot`, else to `slow_path`; r8d = its length.
// Slots with any of `refused` flags go the slow way too. Of an object known from an earlier
// access (objects_known) only the flags beyond the handle bits are left to test (a hash
// goes the slow way at the element type).
void FunctionEmitter::array_slot(int32_t slot, uint8_t refused, Assembler::Label& slow_path) {
    if (object_known(slot)) {
        as.mov_load(RAX, d(slot));
        object_record_of_rax();
        as.mov_load(R8, {RDX, o.slot_length});
        auto rest = uint8_t(refused & ~SLOT_HANDLE_MASK);
        if (rest) {
            as.test_byte_imm({RDX, o.slot_flags_byte}, rest);
            as.jcc(NOT_EQUAL, slow_path);
        }
        return;
    }
    as.cmp_byte_imm(f(slot), 0);
    as.jcc(EQUAL, slow_path);
    as.mov_load(RAX, d(slot));
    as.alu_load(CMP, RAX, {HEAP, o.size});
    as.jcc(ABOVE_EQUAL, slow_path);  // also every negative word
    object_record_of_rax();
    as.mov_load(R8, {RDX, o.slot_length});
    as.test_reg(R8, R8);
    as.jcc(LESS, slow_path);  // a free slot
    as.test_byte_imm({RDX, o.slot_flags_byte}, refused);
    as.jcc(NOT_EQUAL, slow_path);
}

// rdx = the slot of the live hash in `slot`, else to `slow_path` (no test left for a hash
// known from an earlier access).
void FunctionEmitter::hash_slot(int32_t slot, Assembler::Label& slow_path) {
    if (object_known(slot) == KNOWN_HASH) {
        as.mov_load(RAX, d(slot));
        object_record_of_rax();
        return;
    }
    as.cmp_byte_imm(f(slot), 0);
    as.jcc(EQUAL, slow_path);
    as.mov_load(RAX, d(slot));
    as.alu_load(CMP, RAX, {HEAP, o.size});
    as.jcc(ABOVE_EQUAL, slow_path);
    object_record_of_rax();
    as.alu_mem_imm(CMP, {RDX, o.slot_length}, 0);
    as.jcc(LESS, slow_path);
    as.test_byte_imm({RDX, o.slot_flags_byte}, SLOT_HANDLE_MASK);
    as.jcc(NOT_EQUAL, slow_path);
    as.alu_mem_imm(CMP, {RDX, o.slot_type}, 0);
    as.jcc(LESS, slow_path);
}

// r11 = the key word of the instruction's literal key in the hash whose slot is in rdx,
// which moves to r15 (kept across the call). The first INLINE_KEY_PROBES words of the key's
// probe are compared with the key inline; else the short probe runs (constant_key_word), and
// an absent key or one the short probe cannot decide goes to `slow_path`, where the step does
// the whole access.
//
// A key word that holds the literal key itself is its entry, wherever on the probe it is met:
// removed and never-used entries hold the integer 0 (hence no inline test for the key 0), so
// the word is a live key, and a hash holds each key once. No state bit is needed for that.
constexpr int INLINE_KEY_PROBES = 3;

void FunctionEmitter::find_constant_key(const Insn& in, Assembler::Label& slow_path) {
    Assembler::Label miss, found, same_word;
    as.mov_reg64(R15, RDX);
    if (in.b != 0) {
        as.mov_load(RCX, {R15, o.slot_capacity});
        as.mov_imm(R10, 1);
        as.shift_cl64(4, R10);
        as.alu_imm(SUB, R10, 1);  // r10 = the word mask
        as.mov_reg(R11, R10);
        as.alu_imm(AND, R11, int32_t(in.key_probe));
        as.mov_load64(RSI, {R15, o.slot_data});
        for (int k = 0; k < INLINE_KEY_PROBES; ++k) {
            if (k > 0) {
                as.alu_imm(ADD, R11, 2);
                as.alu_reg(AND, R11, R10);
            }
            as.alu_mem_imm(CMP, at_index(RSI, R11, 2), in.b);
            as.jcc(EQUAL, same_word);
        }
        as.jmp(miss);
        // The word matches; the key's reference bit must too (the integer n against slot n).
        as.bind(same_word);
        as.mov_load64(R9, {R15, o.slot_bits});
        as.mov_reg(RCX, R11);
        as.shift_imm(5, RCX, 5);
        as.mov_load(R8, at_index(R9, RCX, 2));
        as.bt_reg(R8, R11);
        condition_to_eax(BELOW);
        as.alu_imm(CMP, RAX, in.flag);
        as.jcc(EQUAL, found);
    }
    as.bind(miss);
    as.mov_reg64(RDI, HEAP);
    as.mov_imm64(RSI, reinterpret_cast<uint64_t>(&in));
    as.mov_reg64(RDX, R15);
    as.mov_imm64(RAX, reinterpret_cast<uint64_t>(&constant_key_word));
    as.call_reg(RAX);
    as.test_reg64(RAX, RAX);
    as.jcc(LESS, slow_path);
    as.mov_reg64(R11, RAX);
    as.bind(found);
}

// ecx = w + 1, the value's word after key word w (r11); r9 = the hash's reference bits
// (slot in r15), r8 = the bitmap word's index.
void FunctionEmitter::value_bit_position() {
    as.mov_load64(R9, {R15, o.slot_bits});
    as.mov_reg(RCX, R11);
    as.alu_imm(ADD, RCX, 1);
    as.mov_reg(R8, RCX);
    as.shift_imm(5, R8, 5);
}

void FunctionEmitter::emit_hash_get_const(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    hash_slot(in.c, fail);
    find_constant_key(in, fail);
    as.mov_load64(RSI, {R15, o.slot_data});
    as.mov_load(RAX, at_index(RSI, R11, 2, 4));
    as.mov_store(d(in.a), RAX);
    value_bit_position();
    as.mov_load(R8, at_index(R9, R8, 2));
    as.bt_reg(R8, RCX);
    as.setcc(BELOW, RAX);
    as.store_byte(f(in.a), RAX);
}

// Replaces the value of a present literal key, unless an insertion is due to rebuild
// the table first (the general store does that even when replacing).
void FunctionEmitter::emit_hash_set_const(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    hash_slot(in.a, fail);
    as.mov_load(RCX, {RDX, o.slot_capacity});
    as.mov_imm(RAX, 1);
    as.shift_cl64(4, RAX);
    as.shift_imm64(5, RAX, 2);
    as.movsxd_load(R8, {RDX, o.slot_type});
    as.alu_reg64(CMP, R8, RAX);
    as.jcc(GREATER_EQUAL, fail);
    find_constant_key(in, fail);
    as.mov_load64(RSI, {R15, o.slot_data});
    as.mov_load(RAX, d(in.c));
    as.mov_store(at_index(RSI, R11, 2, 4), RAX);
    value_bit_position();
    as.mov_load(RAX, at_index(R9, R8, 2));
    as.btr_reg(RAX, RCX);
    as.movzx_byte(R10, f(in.c));
    as.shift_cl(4, R10);
    as.alu_reg(OR, RAX, R10);
    as.mov_store(at_index(R9, R8, 2), RAX);
}

// ecx = the element index of an array access (from a slot, or a constant).
void FunctionEmitter::load_index(const Insn& in, bool imm, int32_t slot) {
    if (imm) as.mov_imm(RCX, in.b);
    else as.mov_load(RCX, d(slot));
}

void FunctionEmitter::emit_array_get(const Insn& in, size_t i, bool imm) {
    Assembler::Label& fail = slow(in, i);
    array_slot(in.c, SLOT_HANDLE_MASK, fail);
    load_index(in, imm, in.b);
    as.alu_reg(CMP, RCX, R8);
    as.jcc(ABOVE_EQUAL, fail);
    as.mov_load64(RSI, {RDX, o.slot_data});
    as.mov_load(R9, {RDX, o.slot_type});
    Assembler::Label narrow, bytes, loaded;
    as.alu_imm(CMP, R9, TYPE_ARRAY32);
    as.jcc(NOT_EQUAL, narrow);
    as.mov_load(RAX, at_index(RSI, RCX, 2));
    as.jmp(loaded);
    as.bind(narrow);
    as.alu_imm(CMP, R9, TYPE_ARRAY8);
    as.jcc(EQUAL, bytes);
    as.alu_imm(CMP, R9, TYPE_ARRAY16);
    as.jcc(NOT_EQUAL, fail);
    as.movzx_word(RAX, at_index(RSI, RCX, 1));
    as.jmp(loaded);
    as.bind(bytes);
    as.movzx_byte(RAX, at_index(RSI, RCX, 0));
    as.bind(loaded);
    bit_word_of_element();
    as.mov_load(R9, at_index(RSI, R9, 2));
    as.bt_reg(R9, RCX);
    as.setcc(BELOW, RDX);
    as.mov_store(d(in.a), RAX);
    as.store_byte(f(in.a), RDX);
}

// An element's reference bit is bit (index & 31) of word index >> 5 of the bitmap: rsi =
// the bitmap of the array in rdx, r9 = that word's number for the index in ecx.
void FunctionEmitter::bit_word_of_element() {
    as.mov_load64(RSI, {RDX, o.slot_bits});
    as.mov_reg(R9, RCX);
    as.shift_imm(5, R9, 5);
}

// Stores the value in eax, whose flag is in r10d, as element ecx of the array in rdx,
// when it fits the element width; wider values (which widen the array) go to `fail`, and so
// does a hash (whose type is no element width).
void FunctionEmitter::store_element(Assembler::Label& fail) {
    Assembler::Label narrow, word, stored;
    as.mov_load64(RSI, {RDX, o.slot_data});
    as.alu_mem_imm(CMP, {RDX, o.slot_type}, TYPE_ARRAY32);
    as.jcc(NOT_EQUAL, narrow);
    as.mov_store(at_index(RSI, RCX, 2), RAX);
    as.jmp(stored);
    as.bind(narrow);
    as.alu_mem_imm(CMP, {RDX, o.slot_type}, TYPE_ARRAY16);
    as.jcc(EQUAL, word);
    as.alu_mem_imm(CMP, {RDX, o.slot_type}, TYPE_ARRAY8);
    as.jcc(NOT_EQUAL, fail);
    as.alu_imm(CMP, RAX, 0xFF);
    as.jcc(ABOVE, fail);
    as.store_byte(at_index(RSI, RCX, 0), RAX);
    as.jmp(stored);
    as.bind(word);
    as.alu_imm(CMP, RAX, 0xFFFF);
    as.jcc(ABOVE, fail);
    as.store_word(at_index(RSI, RCX, 1), RAX);
    as.bind(stored);
    bit_word_of_element();  // the bit is set to the flag
    as.mov_load(RAX, at_index(RSI, R9, 2));
    as.btr_reg(RAX, RCX);
    as.shift_cl(4, R10);
    as.alu_reg(OR, RAX, R10);
    as.mov_store(at_index(RSI, R9, 2), RAX);
}

// Stores into a writable array; widening, constant strings, shared arrays and errors
// are the step's.
void FunctionEmitter::emit_array_set(const Insn& in, size_t i, bool imm) {
    Assembler::Label& fail = slow(in, i);
    array_slot(in.a, SLOT_HANDLE_MASK | SLOT_CONST | SLOT_SHARED, fail);
    load_index(in, imm, in.b);
    as.alu_reg(CMP, RCX, R8);
    as.jcc(ABOVE_EQUAL, fail);
    as.mov_load(RAX, d(in.c));
    as.movzx_byte(R10, f(in.c));
    store_element(fail);
}

// Appends within the array's capacity; growth is the step's.
void FunctionEmitter::emit_array_append(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    array_slot(in.a, SLOT_HANDLE_MASK | SLOT_CONST | SLOT_SHARED, fail);
    as.alu_load(CMP, R8, {RDX, o.slot_capacity});
    as.jcc(ABOVE_EQUAL, fail);
    as.mov_reg(RCX, R8);
    as.mov_load(RAX, d(in.b));
    as.movzx_byte(R10, f(in.b));
    store_element(fail);
    as.alu_mem_imm(ADD, {RDX, o.slot_length}, 1);
}

// length: of a live object, 0 for handles; anything else is the step's error.
void FunctionEmitter::emit_length(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    Assembler::Label done;
    as.cmp_byte_imm(f(in.a), 0);
    as.jcc(EQUAL, fail);
    as.mov_load(RAX, d(in.a));
    as.alu_load(CMP, RAX, {HEAP, o.size});
    as.jcc(ABOVE_EQUAL, fail);
    object_record_of_rax();
    as.mov_load(RAX, {RDX, o.slot_length});
    as.test_reg(RAX, RAX);
    as.jcc(LESS, fail);
    as.test_byte_imm({RDX, o.slot_flags_byte}, SLOT_HANDLE_MASK);
    as.jcc(EQUAL, done);
    as.alu_reg(XOR, RAX, RAX);
    as.bind(done);
    set_int(in.a);
}

// hash_get through a computed key: the lookup is called directly, the step only raises its
// errors.
void FunctionEmitter::emit_hash_get(const Insn& in, size_t i) {
    as.mov_reg64(RDI, HEAP);
    as.mov_imm64(RSI, reinterpret_cast<uint64_t>(&in));
    as.mov_reg64(RDX, DATA);
    as.mov_reg64(RCX, FLAGS);
    as.mov_imm64(RAX, reinterpret_cast<uint64_t>(&hash_get_present));
    as.call_reg(RAX);
    as.movzx_reg_byte(RAX, RAX);  // a bool comes back in al alone
    as.test_reg(RAX, RAX);
    as.jcc(EQUAL, slow(in, i));
}

}  // namespace machine_code
