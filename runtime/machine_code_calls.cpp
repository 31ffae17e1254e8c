// Calls and returns in machine code: a plain call pushes its frame on the frame array in
// place and jumps into the callee; a return to a script caller pops it and jumps back. Two-
// result calls, natives, returns to the host and a full frame array are the steps'.

#include "runtime/machine_code_emitter.h"

#include <cstddef>

#include "runtime/errors.h"
#include "runtime/value.h"

namespace machine_code {

static_assert(FUNCREF_BASE + MAX_FUNCTIONS - 1 <= MAX_REF_VALUE && MAX_TABLE_SLOTS <= FUNCREF_BASE,
              "every id below the table's length names a function reference");

// Pushes the callee's frame (rdx: where it goes, r11: the callee) and jumps to the callee's
// machine code, whose address is in `target`.
void FunctionEmitter::push_frame_and_enter(const Insn& in, Reg target) {
    as.store_imm(d(in.c), int32_t(RETURN_MARKER_BIT | in.position));
    as.store_byte_imm(f(in.c), 1);
    as.mov_store64({RDX, int32_t(offsetof(Frame, function))}, R11);
    as.mov_imm64(R11, reinterpret_cast<uint64_t>(&in + 1));
    as.mov_store64({RDX, int32_t(offsetof(Frame, return_to))}, R11);
    as.mov_reg(RCX, BASE);
    as.alu_imm(ADD, RCX, in.a);
    as.mov_store({RDX, int32_t(offsetof(Frame, base))}, RCX);
    as.mov_reg(RCX, BASE);
    as.alu_imm(ADD, RCX, in.c);
    as.mov_store({RDX, int32_t(offsetof(Frame, marker))}, RCX);
    as.store_byte_imm({RDX, int32_t(offsetof(Frame, two_results))}, 0);
    as.alu_mem_imm(ADD, {HEAP, o.frames_count}, 1);
    as.alu_imm64(ADD, BASE, in.a);
    as.alu_imm64(ADD, DATA, in.a * 4);
    as.alu_imm64(ADD, FLAGS, in.a);
    as.jmp_reg(target);
}

// rdx = where the next frame goes, unless the frame array is full (then `fail`).
void FunctionEmitter::next_frame(Assembler::Label& fail) {
    as.mov_load(RCX, {HEAP, o.frames_count});
    as.alu_load(CMP, RCX, {HEAP, o.frames_capacity});
    as.jcc(ABOVE_EQUAL, fail);
    as.mov_load64(RDX, {HEAP, o.frames_data});
    as.shift_imm64(4, RCX, 5);
    as.alu_reg64(ADD, RDX, RCX);
}

// A plain call of a function by its id, entered through the Heap's table of dynamic targets,
// so that a reload that points the id at a new version redirects the call too. The table
// holds every id the function's load knows; one without machine code is the step's.
void FunctionEmitter::emit_call_direct(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    auto entry = int32_t(in.b * int32_t(sizeof(DynamicTarget)));
    as.mov_load64(RCX, {HEAP, o.dynamic_targets});
    as.alu_mem_imm(CMP, {RCX, entry + int32_t(offsetof(DynamicTarget, params))}, 0);
    as.jcc(LESS, fail);
    as.mov_load64(R11, {RCX, entry + int32_t(offsetof(DynamicTarget, function))});
    as.mov_load64(R10, {RCX, entry + int32_t(offsetof(DynamicTarget, code))});
    next_frame(fail);
    push_frame_and_enter(in, R10);
}

// A plain call through a function reference with the right argument count, found in the
// Heap's table of dynamic targets: the word less FUNCREF_BASE, taken unsigned, is an id below
// the table's length only for words from FUNCREF_BASE on, which lie at or above the object
// table's size and below MAX_REF_VALUE + 1. Anything else (and its error) is the step's.
void FunctionEmitter::emit_call_dynamic(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    as.cmp_byte_imm(f(in.a), 0);
    as.jcc(EQUAL, fail);
    as.mov_load(RAX, d(in.a));
    as.alu_imm(SUB, RAX, FUNCREF_BASE);
    as.alu_load(CMP, RAX, {HEAP, o.dynamic_target_count});
    as.jcc(ABOVE_EQUAL, fail);
    as.lea_index(RAX, RAX, RAX, 1);  // id * 3
    as.mov_load64(RCX, {HEAP, o.dynamic_targets});
    as.alu_mem_imm(CMP, at_index(RCX, RAX, 3, int32_t(offsetof(DynamicTarget, params))), in.b);
    as.jcc(NOT_EQUAL, fail);
    as.mov_load64(R11, at_index(RCX, RAX, 3, int32_t(offsetof(DynamicTarget, function))));
    as.mov_load64(R10, at_index(RCX, RAX, 3, int32_t(offsetof(DynamicTarget, code))));
    next_frame(fail);
    as.store_imm(d(in.a), 0);  // the reference's slot becomes the result slot
    as.store_byte_imm(f(in.a), 0);
    push_frame_and_enter(in, R10);
}

// A return to a script caller that made a plain call; returns to the host and from
// two-result calls are the step's.
void FunctionEmitter::emit_return(const Insn& in, size_t i) {
    Assembler::Label& fail = slow(in, i);
    as.mov_load(RAX, {HEAP, o.frames_count});
    as.mov_load64(RDX, {HEAP, o.frames_data});
    as.shift_imm64(4, RAX, 5);
    as.alu_reg64(ADD, RDX, RAX);  // just past the top frame
    as.cmp_byte_imm({RDX, int32_t(offsetof(Frame, two_results)) - 32}, 0);
    as.jcc(NOT_EQUAL, fail);
    // r10 (zero_flags may use rax, rcx and rdi)
    as.mov_load64(R10, {RDX, int32_t(offsetof(Frame, return_to)) - 32});
    as.test_reg64(R10, R10);
    as.jcc(EQUAL, fail);
    as.alu_mem_imm(SUB, {HEAP, o.frames_count}, 1);
    as.mov_load(RAX, d(in.a));
    as.mov_store(d(0), RAX);
    as.movzx_byte(RAX, f(in.a));
    as.store_byte(f(0), RAX);
    zero_flags(1, fn_->frame_slots - 1);
    // The caller sets the stack's length where it continues (returns_here).
    as.movsxd_load(BASE, {RDX, int32_t(offsetof(Frame, base)) - 64});
    emit_reload(as, o);
    as.jmp_mem({R10, int32_t(offsetof(Insn, code))});
}

}  // namespace machine_code
