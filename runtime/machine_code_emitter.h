// The machine-code engine's translator, shared by the files that emit its instructions:
// machine_code_emitter.cpp (a function's layout, arithmetic, comparisons, jumps and the
// choice of what runs inline), machine_code_elements.cpp (arrays, hashes, length) and
// machine_code_calls.cpp (calls and returns). machine_code.cpp owns the code region, the
// entry routine and the translation of a whole load.
//
// Translated code keeps four registers for the whole run:
//   rbx  the Heap
//   r12  the frame's data words (heap->stack_data + base)
//   r13  the frame's flags (heap->stack_flags + base)
//   r14  the frame's base, sign-extended
// and r15 is a scratch register that survives the calls translated code makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/heap.h"
#include "runtime/program.h"
#include "runtime/translate.h"
#include "runtime/x64_assembler.h"

// Where a plain call through a function reference enters the function with some id: its
// machine code, its translation and its parameter count. An id without machine code (and id
// 0, which names no function) has the parameter count -1, which no call matches. Entries are
// written when a load's machine code is made and live as long as the code region.
struct DynamicTarget {
    const void* code;
    const TranslatedFunction* function;
    int32_t params;
    int32_t unused;
};
static_assert(sizeof(DynamicTarget) == 24, "dynamic calls scale ids by 24");

namespace machine_code {

using namespace x64;

constexpr Reg HEAP = RBX, DATA = R12, FLAGS = R13, BASE = R14;

static_assert(sizeof(ObjectSlot) == 32, "element access scales slot numbers by 32");
static_assert(sizeof(Frame) == 32, "calls and returns scale frame counts by 32");

// Where the fields translated code reads lie in a Heap and an object slot.
struct Offsets {
    int32_t stack_data, stack_flags, stack_length, stack_capacity;
    int32_t global_data, global_flags, size, slots;
    int32_t time_counter, resume_base, dynamic_targets, dynamic_target_count;
    int32_t frames_data, frames_count, frames_capacity;
    int32_t slot_bits, slot_data, slot_capacity, slot_length, slot_type, slot_flags_byte;
};

// The process's entry routine, called from C++ as entry(heap, code, base), and the exit that
// translated code jumps to with the result count in eax. The machine stack stays 16-byte
// aligned at every call translated code makes.
struct SharedRoutines {
    int64_t (*entry)(Heap*, const void*, int64_t) = nullptr;
    const void* exit = nullptr;
};

// Points r12 and r13 at the frame whose base is in r14 (after anything that may move the
// stack).
void emit_reload(Assembler& as, const Offsets& o);

inline Mem d(int32_t slot) { return {DATA, slot * 4}; }
inline Mem f(int32_t slot) { return {FLAGS, slot}; }

// Translates functions one after the other into one assembler, reusing its tables.
class FunctionEmitter {
public:
    FunctionEmitter(Assembler& as, const Offsets& o, const SharedRoutines& shared)
        : as(as), o(o), shared(shared) {}

    // Emits a function; offsets[i] receives where its instruction i starts.
    void emit(const TranslatedFunction& function, std::vector<size_t>& offsets);

private:
    struct Slow {
        Assembler::Label entry;
        const Insn* insn;
        size_t next;
    };

    Assembler& as;
    const Offsets& o;
    const SharedRoutines& shared;
    const TranslatedFunction* fn_ = nullptr;  // the function being emitted
    std::vector<Assembler::Label> labels;  // one per instruction, and the end
    std::vector<Slow> slows;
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
    // Known at each instruction, wherever it is entered from: which slots hold an object that
    // passed an element access's checks (a reference word below the table size, naming a
    // live array or hash, not a handle), so that a later access through the same slot skips
    // them. What an element access does (on its short path or as a step) never frees an
    // object or changes what kind of object it is, and the object stays reachable from its
    // slot, so this holds until the slot is written or a step of another instruction or a
    // call runs (find_known_objects).
    static constexpr uint8_t KNOWN_ARRAY = 1, KNOWN_HASH = 2;
    std::vector<int32_t> object_column;  // per slot: its column in objects_at, or -1 for
                                         // slots that no element access goes through
    size_t object_width = 0;             // columns per instruction in objects_at
    std::vector<uint8_t> objects_at;     // per instruction and column: 0, KNOWN_ARRAY or
                                         // KNOWN_HASH
    const uint8_t* objects_known = nullptr;  // the current instruction's row of objects_at
    uint8_t object_known(int32_t slot) const {
        int32_t column = object_column[size_t(slot)];
        return column < 0 ? 0 : objects_known[column];
    }

    static bool returns_here(const Insn& in);
    void find_joins();
    void forget_all();
    static bool runs_as_step(const Insn& in);
    void track_objects(const Insn& in, uint8_t* known) const;
    void find_known_objects();
    bool flag_is(int32_t slot, uint8_t flag) const { return flags_known[size_t(slot)] == flag; }
    void know_flag(int32_t slot, uint8_t flag);
    void forget_flag(int32_t slot) { flags_known[size_t(slot)] = UNKNOWN; }
    void set_flag(int32_t slot, uint8_t flag);

    Assembler::Label& label_of(const Insn* insn);
    Assembler::Label& target(const Insn& insn);
    Assembler::Label& slow(const Insn& insn, size_t index);

    void emit_step_call(const Insn& insn);

    void set_int(int32_t slot, Reg r = RAX);
    void condition_to_eax(Cond c);
    void set_float_from_eax(int32_t slot);
    void words_and_flags_equal(int32_t x, int32_t y);
    void require_integers(int32_t x, int32_t y, Assembler::Label& slow_path);

    void emit_binary_checked(const Insn& in, size_t i, Alu op);
    void emit_binary_imm_checked(const Insn& in, size_t i, Alu op);
    void emit_binary(const Insn& in, Alu op);
    void emit_binary_imm(const Insn& in, Alu op);
    void emit_multiply(const Insn& in, size_t i, bool checked);
    void emit_compare(const Insn& in, Cond c);
    void emit_compare_imm(const Insn& in, Cond c);
    void emit_division(const Insn& in, size_t i, bool divisor_imm, bool remainder);
    void emit_division_by_constant(const Insn& in, bool remainder);
    void emit_shift(const Insn& in, uint8_t digit, bool imm);
    void emit_float_arith(const Insn& in, Sse op);
    void emit_float_compare(const Insn& in);
    void emit_test(const Insn& in, bool imm, Cond jump_if);
    void emit_test_identity(const Insn& in, bool imm, bool when_equal);
    void zero_flags(int32_t from, int32_t count);
    static Sse inline_maths(const Insn& in);
    void emit_maths(const Insn& in);
    void emit_switch(const Insn& in);

    void emit_instruction(const Insn& in, size_t i);

    // Element access (machine_code_elements.cpp).
    void object_record_of_rax();
    void array_slot(int32_t slot, uint8_t refused, Assembler::Label& slow_path);
    void hash_slot(int32_t slot, Assembler::Label& slow_path);
    void find_constant_key(const Insn& in, Assembler::Label& slow_path);
    void value_bit_position();
    void emit_hash_get_const(const Insn& in, size_t i);
    void emit_hash_set_const(const Insn& in, size_t i);
    void load_index(const Insn& in, bool imm, int32_t slot);
    void emit_array_get(const Insn& in, size_t i, bool imm);
    void bit_word_of_element();
    void store_element(Assembler::Label& fail);
    void emit_array_set(const Insn& in, size_t i, bool imm);
    void emit_array_append(const Insn& in, size_t i);
    void emit_length(const Insn& in, size_t i);
    void emit_hash_get(const Insn& in, size_t i);

    // Calls and returns (machine_code_calls.cpp).
    void push_frame_and_enter(const Insn& in, Reg target);
    void next_frame(Assembler::Label& fail);
    void emit_call_direct(const Insn& in, size_t i);
    void emit_call_dynamic(const Insn& in, size_t i);
    void emit_return(const Insn& in, size_t i);
};

}  // namespace machine_code
