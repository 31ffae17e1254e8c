// The machine-code engine. Translated code keeps four registers for the whole run:
//   rbx  the Heap
//   r12  the frame's data words (heap->stack_data + base)
//   r13  the frame's flags (heap->stack_flags + base)
//   r14  the frame's base, sign-extended
// and r15 is a scratch register that survives the calls translated code makes.
// Every value stays in the Heap's stack, as with the interpreter, so the collector always
// sees it and no register holds a reference across a call. Frames, landings and return
// addresses are the interpreter's own (ExecutionState); an instruction's machine code is
// found through Insn::code, so a return, a jump of a step or a landing continues in machine
// code through one indirect jump.
//
// A step (interpret_step) runs one instruction with the interpreter's code; it is how rare
// instructions and every slow or failing case run. Its result decides where to go on: 0 the
// next instruction, 1 or 2 back to the host with that many results, else an Insn whose
// machine code continues in the frame whose base the step left in resume_base.

#include "runtime/machine_code.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/errors.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/interpreter.h"
#include "runtime/interpreter_support.h"
#include "runtime/math_ops.h"
#include "runtime/bytecode.h"
#include "runtime/translate.h"
#include "runtime/x64_assembler.h"

using namespace x64;

struct CodeRegion {
    struct Chunk {
        void* memory;
        size_t size;
    };
    std::vector<Chunk> chunks;
    size_t used = 0;
    size_t limit = size_t(1) << 30;
};

namespace {

constexpr Reg HEAP = RBX, DATA = R12, FLAGS = R13, BASE = R14;

static_assert(sizeof(ObjectSlot) == 32, "element access scales slot numbers by 32");
static_assert(sizeof(Frame) == 32, "calls and returns scale frame counts by 32");

// Where the fields translated code reads lie in a Heap and an object slot.
struct Offsets {
    int32_t stack_data, stack_flags, stack_length, stack_capacity;
    int32_t global_data, global_flags, size, slots;
    int32_t time_counter, resume_base;
    int32_t frames_data, frames_count, frames_capacity, frame_slots;
    int32_t slot_bits, slot_data, slot_capacity, slot_length, slot_type, slot_flags_byte;
};

Offsets find_offsets(Heap* heap) {
    auto at = [heap](const void* field) {
        return int32_t(static_cast<const char*>(field) - reinterpret_cast<const char*>(heap));
    };
    Offsets o{};
    o.stack_data = at(&heap->stack_data);
    o.stack_flags = at(&heap->stack_flags);
    o.stack_length = at(&heap->stack_length);
    o.stack_capacity = at(&heap->stack_capacity);
    o.global_data = at(&heap->global_data);
    o.global_flags = at(&heap->global_flags);
    o.size = at(&heap->size);
    o.slots = at(&heap->slots);
    o.time_counter = at(&heap->execution.time_check_counter);
    o.resume_base = at(&heap->execution.resume_base);
    o.frames_data = at(&heap->execution.frames.data_);
    o.frames_count = at(&heap->execution.frames.count_);
    o.frames_capacity = at(&heap->execution.frames.capacity_);
    TranslatedFunction function;
    o.frame_slots = int32_t(reinterpret_cast<const char*>(&function.frame_slots) -
                            reinterpret_cast<const char*>(&function));
    o.slot_bits = int32_t(offsetof(ObjectSlot, bits));
    o.slot_data = int32_t(offsetof(ObjectSlot, data));
    o.slot_capacity = int32_t(offsetof(ObjectSlot, capacity));
    o.slot_length = int32_t(offsetof(ObjectSlot, length));
    o.slot_type = int32_t(offsetof(ObjectSlot, type));
    // The flags live in a bit-field: find their byte by setting them.
    ObjectSlot probe;
    std::memset(static_cast<void*>(&probe), 0, sizeof probe);
    probe.flags = 0xFF;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&probe);
    for (int32_t i = 0; i < int32_t(sizeof probe); ++i) {
        if (bytes[i] == 0xFF) o.slot_flags_byte = i;
    }
    return o;
}

// Makes the assembled code executable: mapped writable, filled, then switched to read and
// execute (never both at once). nullptr when the system refuses.
void* map_code(const Assembler& as, size_t* mapped) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = (as.here() + page - 1) / page * page;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    std::memcpy(memory, as.code(), as.here());
    if (mprotect(memory, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(memory, size);
        return nullptr;
    }
    *mapped = size;
    return memory;
}

void emit_reload(Assembler& as, const Offsets& o) {
    as.mov_load64(DATA, {HEAP, o.stack_data});
    as.lea_index(DATA, DATA, BASE, 2);
    as.mov_load64(FLAGS, {HEAP, o.stack_flags});
    as.alu_reg64(ADD, FLAGS, BASE);
}

// The process's entry routine, called from C++ as entry(heap, code, base), and the exit that
// translated code jumps to with the result count in eax. The machine stack stays 16-byte
// aligned at every call translated code makes.
struct SharedRoutines {
    int64_t (*entry)(Heap*, const void*, int64_t) = nullptr;
    const void* exit = nullptr;
};

const SharedRoutines* shared_routines(const Offsets& o) {
    static const SharedRoutines* routines = [&o]() -> const SharedRoutines* {
        Assembler as;
        for (Reg r : {RBP, RBX, R12, R13, R14, R15}) as.push(r);
        as.sub_rsp(8);
        as.mov_reg64(HEAP, RDI);
        as.mov_reg64(BASE, RDX);
        emit_reload(as, o);
        as.jmp_reg(RSI);
        as.align(16);
        size_t exit_at = as.here();
        as.add_rsp(8);
        for (Reg r : {R15, R14, R13, R12, RBX, RBP}) as.pop(r);
        as.ret();
        size_t mapped = 0;
        void* memory = map_code(as, &mapped);
        if (!memory) return nullptr;
        auto* made = new (std::nothrow) SharedRoutines;
        if (!made) return nullptr;
        made->entry = reinterpret_cast<int64_t (*)(Heap*, const void*, int64_t)>(memory);
        made->exit = static_cast<uint8_t*>(memory) + exit_at;
        return made;
    }();
    return routines;
}

// The callee of a dynamic call and its first instruction, or {nullptr, nullptr} when the
// value is no direct function reference of this Heap taking `count` arguments.
struct Callee {
    const TranslatedFunction* function;
    const Insn* entry;
};
Callee dynamic_callee(Heap* heap, int32_t word, int32_t flag, int32_t count) {
    const FunctionRecord* record = direct_function(heap, Value{word, flag});
    if (!record || record->param_count != count || !record->translated) return {nullptr, nullptr};
    const auto* function = static_cast<const TranslatedFunction*>(record->translated);
    return {function, function->code.data()};
}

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

Mem d(int32_t slot) { return {DATA, slot * 4}; }
Mem f(int32_t slot) { return {FLAGS, slot}; }

// Translates functions one after the other into one assembler, reusing its tables.
class FunctionEmitter {
public:
    FunctionEmitter(Assembler& as, const Offsets& o, const SharedRoutines& shared,
                    const std::vector<FunctionRecord*>& functions)
        : as(as), o(o), shared(shared), functions(functions) {}

    // Emits a function; offsets[i] receives where its instruction i starts.
    void emit(const TranslatedFunction& function, std::vector<size_t>& offsets) {
        fn_ = &function;
        const TranslatedFunction& fn = function;
        const std::vector<Insn>& code = fn.code;
        labels.assign(code.size() + 1, Assembler::Label{});
        slows.clear();
        slows.reserve(code.size());  // at most one per instruction: references stay valid
        resume = Assembler::Label{};
        step_routine = Assembler::Label{};
        find_joins();
        known.clear();
        flags_known.assign(size_t(fn.frame_slots) + 8, UNKNOWN);
        for (size_t i = 0; i < code.size(); ++i) {
            as.bind(labels[i]);
            offsets.push_back(as.here());
            if (joins[i]) forget_all();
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
        as.bind(resume);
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

private:
    struct Slow {
        Assembler::Label entry;
        const Insn* insn;
        size_t next;
    };

    Assembler& as;
    const Offsets& o;
    const SharedRoutines& shared;
    const std::vector<FunctionRecord*>& functions;
    const TranslatedFunction* fn_ = nullptr;  // the function being emitted
    std::vector<Assembler::Label> labels;  // one per instruction, and the end
    std::vector<Slow> slows;
    Assembler::Label resume;
    Assembler::Label step_routine;

    // What is known between instructions inside a stretch of code entered only from its
    // top: which slots' flags hold 0 or 1 already, so that integer and float results need
    // not store them again. It is forgotten where code can be entered from elsewhere and
    // after any step.
    // (Keeping the last result in eax for the next instruction was tried and measured: no
    // faster, and slower on some loops, than reading it back from the stack.)
    std::vector<bool> joins;  // per instruction: a jump target, or the return from a call
    static constexpr uint8_t UNKNOWN = 0xFF;
    std::vector<uint8_t> flags_known;  // per slot: its flag, or UNKNOWN
    std::vector<int32_t> known;        // the slots flags_known marks, to forget them quickly

    void find_joins() {
        const std::vector<Insn>& code = fn_->code;
        joins.assign(code.size() + 1, false);
        joins[0] = true;
        auto mark = [&](const Insn* target) { joins[size_t(target - code.data())] = true; };
        for (size_t i = 0; i < code.size(); ++i) {
            const Insn& in = code[i];
            Shape shape = instruction_shape(in.op);
            if (in.op == I_SWITCH) {
                const auto* table = static_cast<const SwitchData*>(in.extra);
                for (const SwitchRange& range : table->ranges) mark(range.target);
                mark(table->fallback);
            } else if (in.op == I_BRANCH || in.op == I_JUMP || shape == Shape::TEST ||
                       shape == Shape::TEST_IMM) {
                mark(static_cast<const Insn*>(in.extra));
            } else if (in.op == I_CALL_DIRECT || in.op == I_CALL_DYNAMIC ||
                       in.op == I_CALL_NATIVE) {
                joins[i + 1] = true;
            }
        }
    }
    void forget_all() {
        for (int32_t slot : known) flags_known[size_t(slot)] = UNKNOWN;
        known.clear();
    }
    bool flag_is(int32_t slot, uint8_t flag) const { return flags_known[size_t(slot)] == flag; }
    void know_flag(int32_t slot, uint8_t flag) {
        if (flags_known[size_t(slot)] == UNKNOWN) known.push_back(slot);
        flags_known[size_t(slot)] = flag;
    }
    void forget_flag(int32_t slot) { flags_known[size_t(slot)] = UNKNOWN; }
    // Stores the flag of a slot whose word was just written, unless it holds that already.
    void set_flag(int32_t slot, uint8_t flag) {
        if (!flag_is(slot, flag)) as.store_byte_imm(f(slot), flag);
        know_flag(slot, flag);
    }

    Assembler::Label& target(const Insn& insn) {
        return labels[size_t(static_cast<const Insn*>(insn.extra) - fn_->code.data())];
    }
    // The out-of-line step for this instruction's uncommon case.
    Assembler::Label& slow(const Insn& insn, size_t index) {
        slows.push_back({{}, &insn, index + 1});
        return slows.back().entry;
    }

    // Runs the instruction with the interpreter's code, then goes on where it says.
    // (Through the function's step routine, which keeps each step to 15 bytes.)
    void emit_step_call(const Insn& insn) {
        as.mov_imm64(RSI, reinterpret_cast<uint64_t>(&insn));
        as.call(step_routine);
    }

    void set_int(int32_t slot, Reg r = RAX) {
        as.mov_store(d(slot), r);
        set_flag(slot, 0);
    }
    // eax = (condition) as 0 or 1, after a comparison.
    void condition_to_eax(Cond c) {
        as.setcc(c, RAX);
        as.movzx_reg_byte(RAX, RAX);
    }
    // Stores the float in eax, its exponent-free values reduced to their sign.
    void set_float_from_eax(int32_t slot) {
        Assembler::Label normal;
        as.test_imm(RAX, 0x7F800000);
        as.jcc(NOT_EQUAL, normal);
        as.alu_imm(AND, RAX, int32_t(0x80000000u));
        as.bind(normal);
        as.mov_store(d(slot), RAX);
        set_flag(slot, 1);
    }
    // eax = the value of the equality of both flags, edx = of both words.
    void words_and_flags_equal(int32_t x, int32_t y) {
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
    void require_integers(int32_t x, int32_t y, Assembler::Label& slow_path) {
        if (flag_is(x, 0) && flag_is(y, 0)) return;
        as.movzx_byte(RDX, f(x));
        as.movzx_byte(R8, f(y));
        as.alu_reg(OR, RDX, R8);
        as.jcc(NOT_EQUAL, slow_path);
    }
    // rdx = the slot of the live array in `slot`, else to `slow_path`; r8d = its length.
    // Slots with any of `refused` flags go the slow way too.
    void array_slot(int32_t slot, uint8_t refused, Assembler::Label& slow_path) {
        as.cmp_byte_imm(f(slot), 0);
        as.jcc(EQUAL, slow_path);
        as.mov_load(RAX, d(slot));
        as.alu_load(CMP, RAX, {HEAP, o.size});
        as.jcc(ABOVE_EQUAL, slow_path);  // also every negative word
        as.mov_load64(RDX, {HEAP, o.slots});
        as.shift_imm64(4, RAX, 5);
        as.alu_reg64(ADD, RDX, RAX);
        as.mov_load(R8, {RDX, o.slot_length});
        as.test_reg(R8, R8);
        as.jcc(LESS, slow_path);  // a free slot
        as.test_byte_imm({RDX, o.slot_flags_byte}, refused);
        as.jcc(NOT_EQUAL, slow_path);
    }

    // rdx = the slot of the live hash in `slot`, else to `slow_path`.
    void hash_slot(int32_t slot, Assembler::Label& slow_path) {
        as.cmp_byte_imm(f(slot), 0);
        as.jcc(EQUAL, slow_path);
        as.mov_load(RAX, d(slot));
        as.alu_load(CMP, RAX, {HEAP, o.size});
        as.jcc(ABOVE_EQUAL, slow_path);
        as.mov_load64(RDX, {HEAP, o.slots});
        as.shift_imm64(4, RAX, 5);
        as.alu_reg64(ADD, RDX, RAX);
        as.alu_mem_imm(CMP, {RDX, o.slot_length}, 0);
        as.jcc(LESS, slow_path);
        as.test_byte_imm({RDX, o.slot_flags_byte}, SLOT_HANDLE_MASK);
        as.jcc(NOT_EQUAL, slow_path);
        as.alu_mem_imm(CMP, {RDX, o.slot_type}, 0);
        as.jcc(LESS, slow_path);
    }
    // r11 = the key word of the instruction's literal key in the hash whose slot is in rdx,
    // which moves to r15 (kept across the call). The key is most often where its probe
    // starts; else the short probe runs (constant_key_word), and an absent key or one the
    // short probe cannot decide goes to `slow_path`, where the step does the whole access.
    void find_constant_key(const Insn& in, Assembler::Label& slow_path) {
        Assembler::Label miss, found;
        as.mov_reg64(R15, RDX);
        if (in.b != 0) {  // a 0 word also marks empty entries: only the probe tells them apart
            as.mov_load(RCX, {R15, o.slot_capacity});
            as.mov_imm(RAX, 1);
            as.shift_cl64(4, RAX);
            as.alu_imm(SUB, RAX, 1);
            as.alu_imm(AND, RAX, int32_t(in.key_probe));
            as.mov_reg(R11, RAX);
            as.mov_load64(RSI, {R15, o.slot_data});
            as.alu_mem_imm(CMP, at_index(RSI, R11, 2), in.b);
            as.jcc(NOT_EQUAL, miss);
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
    void value_bit_position() {
        as.mov_load64(R9, {R15, o.slot_bits});
        as.mov_reg(RCX, R11);
        as.alu_imm(ADD, RCX, 1);
        as.mov_reg(R8, RCX);
        as.shift_imm(5, R8, 5);
    }
    void emit_hash_get_const(const Insn& in, size_t i) {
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
    void emit_hash_set_const(const Insn& in, size_t i) {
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

    void emit_binary_checked(const Insn& in, size_t i, Alu op) {
        as.mov_load(RAX, d(in.c));
        as.alu_load(op, RAX, d(in.b));
        as.jcc(OVERFLOW, slow(in, i));
        set_int(in.a);
    }
    void emit_binary_imm_checked(const Insn& in, size_t i, Alu op) {
        as.mov_load(RAX, d(in.c));
        as.alu_imm(op, RAX, in.b);
        as.jcc(OVERFLOW, slow(in, i));
        set_int(in.a);
    }
    void emit_binary(const Insn& in, Alu op) {
        as.mov_load(RAX, d(in.c));
        as.alu_load(op, RAX, d(in.b));
        set_int(in.a);
    }
    void emit_binary_imm(const Insn& in, Alu op) {
        as.mov_load(RAX, d(in.c));
        as.alu_imm(op, RAX, in.b);
        set_int(in.a);
    }
    void emit_multiply(const Insn& in, size_t i, bool checked) {
        as.mov_load(RAX, d(in.c));
        as.imul_load(RAX, d(in.b));
        if (checked) as.jcc(OVERFLOW, slow(in, i));
        set_int(in.a);
    }
    void emit_compare(const Insn& in, Cond c) {
        as.mov_load(RAX, d(in.c));
        as.alu_load(CMP, RAX, d(in.b));
        condition_to_eax(c);
        set_int(in.a);
    }
    void emit_compare_imm(const Insn& in, Cond c) {
        as.mov_load(RAX, d(in.c));
        as.alu_imm(CMP, RAX, in.b);
        condition_to_eax(c);
        set_int(in.a);
    }
    // Division by a slot (divisor_imm false) or a constant: the quotient (eax) or remainder.
    void emit_division(const Insn& in, size_t i, bool divisor_imm, bool remainder) {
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
    // Truncating division by a constant d, |d| >= 2, without a divide: with M = ceil(2^64 /
    // |d|), the high half of |x| * M is |x| / |d| rounded down for every |x| < 2^32 (the
    // rounding error of M adds less than |x| / 2^64 < 1 / |d|, which never reaches the next
    // integer). The sign is then that of x times d; the remainder is x - q * d.
    void emit_division_by_constant(const Insn& in, bool remainder) {
        uint64_t divisor = in.b < 0 ? 0u - uint64_t(int64_t(in.b)) : uint64_t(in.b);
        unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << 64) + divisor - 1;
        auto magic = uint64_t(numerator / divisor);
        as.movsxd_load(RAX, d(in.c));
        as.mov_reg64(R8, RAX);  // x, for the remainder
        as.mov_reg64(RCX, RAX);
        as.shift_imm64(7, RCX, 63);  // 0, or all ones for a negative x
        as.alu_reg64(XOR, RAX, RCX);
        as.alu_reg64(SUB, RAX, RCX);  // |x|
        as.mov_imm64(RDX, magic);
        as.mul_reg64(RDX);
        as.mov_reg64(RAX, RDX);  // |q|
        if (in.b < 0) as.not_reg64(RCX);
        as.alu_reg64(XOR, RAX, RCX);
        as.alu_reg64(SUB, RAX, RCX);  // q with the sign of x times d
        if (remainder) {
            as.imul_imm(RAX, RAX, in.b);
            as.alu_reg(SUB, R8, RAX);
            as.mov_reg(RAX, R8);
        }
        set_int(in.a);
    }
    void emit_shift(const Insn& in, uint8_t digit, bool imm) {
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
    void emit_float_arith(const Insn& in, Sse op) {
        as.movss_load(0, d(in.c));
        as.sse_load(op, 0, d(in.b));
        as.movd_to_reg(RAX, 0);
        set_float_from_eax(in.a);
    }
    // Float comparisons through ucomiss: an unordered result sets ZF, PF and CF, so
    // "above" and "above or equal" are false for NaN, as the comparisons must be.
    void emit_float_compare(const Insn& in) {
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
    void emit_test(const Insn& in, bool imm, Cond jump_if) {
        if (imm) {
            as.alu_mem_imm(CMP, d(in.c), in.b);
        } else {
            as.mov_load(RAX, d(in.c));
            as.alu_load(CMP, RAX, d(in.b));
        }
        as.jcc(jump_if, target(in));
    }
    // Jumps to the target unless words and flags are equal (or, `when_equal`, if they are).
    void emit_test_identity(const Insn& in, bool imm, bool when_equal) {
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
    void zero_flags(int32_t from, int32_t count) {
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
    // ecx = the element index of an array access (from a slot, or a constant).
    void load_index(const Insn& in, bool imm, int32_t slot) {
        if (imm) as.mov_imm(RCX, in.b);
        else as.mov_load(RCX, d(slot));
    }
    void emit_array_get(const Insn& in, size_t i, bool imm) {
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
    void bit_word_of_element() {
        as.mov_load64(RSI, {RDX, o.slot_bits});
        as.mov_reg(R9, RCX);
        as.shift_imm(5, R9, 5);
    }
    // Stores the value in eax, whose flag is in r10d, as element ecx of the array in rdx,
    // when it fits the element width; wider values (which widen the array) go to `fail`.
    void store_element(Assembler::Label& fail) {
        Assembler::Label narrow, word, stored;
        as.mov_load64(RSI, {RDX, o.slot_data});
        as.alu_mem_imm(CMP, {RDX, o.slot_type}, TYPE_ARRAY32);
        as.jcc(NOT_EQUAL, narrow);
        as.mov_store(at_index(RSI, RCX, 2), RAX);
        as.jmp(stored);
        as.bind(narrow);
        as.alu_mem_imm(CMP, {RDX, o.slot_type}, TYPE_ARRAY16);
        as.jcc(EQUAL, word);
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
    void emit_array_set(const Insn& in, size_t i, bool imm) {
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
    void emit_array_append(const Insn& in, size_t i) {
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
    // A maths function of floats (in xmm0, xmm1) or doubles, called directly.
    static Sse inline_maths(const Insn& in) {
        if (in.op == I_F_UNARY && in.extra == float_unary_function(EXT_SQRT)) return SQRTSS;
        if (in.op == I_D_UNARY && in.extra == double_unary_function(EXT_DBL_SQRT)) return SQRTSS;
        if (in.op != I_D_BINARY) return NO_SSE;
        if (in.extra == double_binary_function(EXT_DBL_ADD)) return ADDSS;
        if (in.extra == double_binary_function(EXT_DBL_SUB)) return SUBSS;
        if (in.extra == double_binary_function(EXT_DBL_MUL)) return MULSS;
        if (in.extra == double_binary_function(EXT_DBL_DIV)) return DIVSS;
        return NO_SSE;
    }
    void emit_maths(const Insn& in) {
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
    void emit_switch(const Insn& in) {
        const auto* table = static_cast<const SwitchData*>(in.extra);
        as.mov_load(RAX, d(in.a));
        for (const SwitchRange& range : table->ranges) {
            Assembler::Label& to = labels[size_t(range.target - fn_->code.data())];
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
        as.jmp(labels[size_t(table->fallback - fn_->code.data())]);
    }
    // length: of a live object, 0 for handles; anything else is the step's error.
    void emit_length(const Insn& in, size_t i) {
        Assembler::Label& fail = slow(in, i);
        Assembler::Label done;
        as.cmp_byte_imm(f(in.a), 0);
        as.jcc(EQUAL, fail);
        as.mov_load(RAX, d(in.a));
        as.alu_load(CMP, RAX, {HEAP, o.size});
        as.jcc(ABOVE_EQUAL, fail);
        as.mov_load64(RDX, {HEAP, o.slots});
        as.shift_imm64(4, RAX, 5);
        as.alu_reg64(ADD, RDX, RAX);
        as.mov_load(RAX, {RDX, o.slot_length});
        as.test_reg(RAX, RAX);
        as.jcc(LESS, fail);
        as.test_byte_imm({RDX, o.slot_flags_byte}, SLOT_HANDLE_MASK);
        as.jcc(EQUAL, done);
        as.alu_reg(XOR, RAX, RAX);
        as.bind(done);
        set_int(in.a);
    }

    // Pushes the callee's frame (rdx: where it goes, r11: the callee) and enters it through
    // the Insn whose address is in rax.
    void push_frame_and_enter(const Insn& in) {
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
        as.jmp_mem({RAX, int32_t(offsetof(Insn, code))});
    }
    // rdx = where the next frame goes, unless the frame array is full (then `fail`).
    void next_frame(Assembler::Label& fail) {
        as.mov_load(RCX, {HEAP, o.frames_count});
        as.alu_load(CMP, RCX, {HEAP, o.frames_capacity});
        as.jcc(ABOVE_EQUAL, fail);
        as.mov_load64(RDX, {HEAP, o.frames_data});
        as.shift_imm64(4, RCX, 5);
        as.alu_reg64(ADD, RDX, RCX);
    }
    // A plain call of a function translated already.
    void emit_call_direct(const Insn& in, size_t i, const TranslatedFunction& callee) {
        next_frame(slow(in, i));
        as.mov_imm64(R11, reinterpret_cast<uint64_t>(&callee));
        as.mov_imm64(RAX, reinterpret_cast<uint64_t>(callee.code.data()));
        push_frame_and_enter(in);
    }
    // A plain call through a function reference with the right argument count; anything
    // else (and its error) is the step's.
    void emit_call_dynamic(const Insn& in, size_t i) {
        Assembler::Label& fail = slow(in, i);
        as.mov_reg64(RDI, HEAP);
        as.mov_load(RSI, d(in.a));
        as.movzx_byte(RDX, f(in.a));
        as.mov_imm(RCX, in.b);
        as.mov_imm64(RAX, reinterpret_cast<uint64_t>(&dynamic_callee));
        as.call_reg(RAX);
        as.test_reg64(RAX, RAX);
        as.jcc(EQUAL, fail);
        as.mov_reg64(R11, RAX);
        as.mov_reg64(RAX, RDX);
        as.mov_reg64(R10, RAX);
        next_frame(fail);
        as.store_imm(d(in.a), 0);  // the reference's slot becomes the result slot
        as.store_byte_imm(f(in.a), 0);
        as.mov_reg64(RAX, R10);
        push_frame_and_enter(in);
    }
    // A return to a script caller that made a plain call; returns to the host and from
    // two-result calls are the step's.
    void emit_return(const Insn& in, size_t i) {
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
        as.movsxd_load(BASE, {RDX, int32_t(offsetof(Frame, base)) - 64});
        as.mov_load64(RAX, {RDX, int32_t(offsetof(Frame, function)) - 64});
        as.mov_load(RAX, {RAX, o.frame_slots});
        as.alu_reg(ADD, RAX, BASE);
        as.mov_store({HEAP, o.stack_length}, RAX);
        emit_reload(as, o);
        as.jmp_mem({R10, int32_t(offsetof(Insn, code))});
    }

    void emit_instruction(const Insn& in, size_t i) {
        switch (in.op) {
            case I_CALL_DIRECT: {
                const auto* callee = static_cast<const TranslatedFunction*>(
                    functions[size_t(in.b)]->translated);
                if (in.flag || !callee) break;
                emit_call_direct(in, i, *callee);
                return;
            }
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
            case I_HASH_GET: {
                as.mov_reg64(RDI, HEAP);
                as.mov_imm64(RSI, reinterpret_cast<uint64_t>(&in));
                as.mov_reg64(RDX, DATA);
                as.mov_reg64(RCX, FLAGS);
                as.mov_imm64(RAX, reinterpret_cast<uint64_t>(&hash_get_present));
                as.call_reg(RAX);
                as.movzx_reg_byte(RAX, RAX);  // a bool comes back in al alone
                as.test_reg(RAX, RAX);
                as.jcc(EQUAL, slow(in, i));
                forget_flag(in.a);
                return;
            }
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
        emit_step_call(in);
        forget_all();
    }
};

}  // namespace

void set_code_region_limit(Heap* heap, size_t bytes) {
    if (!heap->execution.code_region) heap->execution.code_region = new (std::nothrow) CodeRegion;
    if (heap->execution.code_region) heap->execution.code_region->limit = bytes;
}

const char* emit_machine_code(Heap* heap, size_t first, size_t end) {
    static const Offsets offsets = find_offsets(heap);
    const SharedRoutines* shared = shared_routines(offsets);
    if (!shared) return "out of memory";
    ExecutionState& state = heap->execution;
    if (!state.code_region) state.code_region = new (std::nothrow) CodeRegion;
    CodeRegion* region = state.code_region;
    if (!region) return "out of memory";

    Assembler as;
    std::vector<std::vector<size_t>> starts;
    try {
        FunctionEmitter emitter(as, offsets, *shared, heap->program.functions);
        for (size_t id = first; id < end; ++id) {
            auto* fn = static_cast<TranslatedFunction*>(heap->program.functions[id]->translated);
            starts.emplace_back();
            if (!fn) continue;
            as.align(16);
            emitter.emit(*fn, starts.back());
            if (region->used + as.here() > region->limit) return "out of memory";
        }
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
    if (as.here() == 0) return nullptr;


    size_t mapped = 0;
    auto* memory = static_cast<uint8_t*>(map_code(as, &mapped));
    if (!memory) return "out of memory";
    try {
        region->chunks.push_back({memory, mapped});
    } catch (const std::bad_alloc&) {
        munmap(memory, mapped);
        return "out of memory";
    }
    region->used += mapped;
    for (size_t id = first; id < end; ++id) {
        auto* fn = static_cast<TranslatedFunction*>(heap->program.functions[id]->translated);
        if (!fn) continue;
        const std::vector<size_t>& at = starts[id - first];
        for (size_t k = 0; k < fn->code.size(); ++k) fn->code[k].code = memory + at[k];
    }
    return nullptr;
}

int run_machine_code(Heap* heap, const Insn* start) {
    if (!start->code) return interpret(heap, start);  // translated before machine code
    const SharedRoutines* shared = shared_routines(Offsets{});
    int64_t base = heap->execution.frames.back().base;
    return int(shared->entry(heap, start->code, base));
}

void release_machine_code(Heap* heap) {
    CodeRegion* region = heap->execution.code_region;
    if (!region) return;
    for (const CodeRegion::Chunk& chunk : region->chunks) munmap(chunk.memory, chunk.size);
    delete region;
    heap->execution.code_region = nullptr;
}
