// Translation of a function's bytecode into the interpreter's pre-decoded form. First the
// instructions are decoded; then the stack depth at each one is found by following the
// control flow from the entry (a depth that differs between two paths into one place is an
// error); then every reachable instruction becomes an Insn with its frame offsets resolved.

#include "runtime/translate.h"

#include <cmath>
#include <new>

#include "runtime/bytecode.h"
#include "runtime/heap.h"
#include "runtime/math_ops.h"
#include "runtime/translate_peephole.h"

namespace {

// One instruction as read from the code, with its position counted from the start of the whole
// program's code rather than of the function. Jump targets and switch targets use the same scale.
struct Decoded {
    uint32_t position;
    Instruction in;
};

// The messages are static text, so translate_function can hand one back as its result and the
// caller has nothing to free.
constexpr char MSG_STACK_MISMATCH_LABEL[] = "internal error: stack mismatch at label";
constexpr char MSG_STACK_BELOW_ZERO[] = "internal error: stack below zero";
constexpr char MSG_STACK_TOO_BIG[] = "internal error: stack too big";
constexpr char MSG_STACK_MISMATCH[] = "internal error: stack mismatch";
constexpr char MSG_MAX_STACK[] = "internal error: max stack mismatch";
constexpr char MSG_BAD_FUNCTION[] = "internal error: bad function index";
constexpr char MSG_BAD_NATIVE[] = "internal error: bad native function index";
constexpr char MSG_UNKNOWN[] = "internal error: unknown bytecode";
constexpr char MSG_UNKNOWN_EXTENDED[] = "internal error: unknown extended bytecode";
constexpr char MSG_LOAD_ABOVE_TOP[] = "internal error: load above top";
constexpr char MSG_UNMATCHED_LABEL[] = "internal error: unmatched forward label";

// The float constant is left out because its bits are no count or index; translate tests for it
// separately.
bool is_constant(uint8_t op) {
    return is_small_const(op) || (op >= OP_CONST_P8 && op <= OP_CONST_I32);
}

// Instructions that use the constant before them as a count, offset, id or index.
bool consumes_constant(uint8_t op) {
    // The operand is copied into the Insn at translation time, so the constant needs no slot at
    // run time. OP_RETURN is listed although its translation never reads the number: it uses slot
    // d - 2 and ignores the constant above it. An instruction added here must not expect its
    // constant in a slot.
    switch (op) {
        case OP_POPN: case OP_LOADN: case OP_STOREN: case OP_CALL_DIRECT: case OP_CALL2_DIRECT:
        case OP_CALL_NATIVE: case OP_CALL2_NATIVE: case OP_CALL_DYNAMIC: case OP_CALL2_DYNAMIC:
        case OP_CREATE_ARRAY: case OP_CREATE_HASH: case OP_STRING_CONCAT: case OP_RETURN:
            return true;
        default: return false;
    }
}

// The translator's one-to-one mappings, expanded from the instruction list: each FROM kind
// contributes its cases to one of the switches below and nothing to the others.
#define FROM_STACK(name, source) case OP_##source: return I_##name;
// The name pasted together from the list's kind column expands to one of these macros and then
// takes the arguments. A new kind therefore needs a definition in all three switch functions
// below, or its pasted name stays unexpanded.
#define FROM_IMM(name, source) case OP_##source: return I_##name;
#define FROM_EXT(name, source) case EXT_##source: return I_##name;
#define NO_CASE(name, source)

// The form of an integer operation that takes a constant as its right operand.
IOp immediate_op(uint8_t op) {
    switch (op) {
#define IMMEDIATE_CASE(name, shape, from, source) IMMEDIATE_CASE_##from(name, source)
#define IMMEDIATE_CASE_IMM FROM_IMM
#define IMMEDIATE_CASE_STACK NO_CASE
#define IMMEDIATE_CASE_EXT NO_CASE
#define IMMEDIATE_CASE_OWN NO_CASE
        ORIEL_INSTRUCTIONS(IMMEDIATE_CASE)
        // An integer equals by value exactly what it is identical to.
        case OP_EQ_VALUE: return I_EQ_IMM;
        case OP_NE_VALUE: return I_NE_IMM;
        // I_COUNT stands for "no such form" in all three lookups, and callers test for it before
        // emitting.
        default: return I_COUNT;
    }
}

// Simple three-slot operations: c, b -> a (c == a in the stack code).
IOp binary_op(uint8_t op) {
    switch (op) {
#define BINARY_CASE(name, shape, from, source) BINARY_CASE_##from(name, source)
#define BINARY_CASE_STACK FROM_STACK
#define BINARY_CASE_IMM NO_CASE
#define BINARY_CASE_EXT NO_CASE
#define BINARY_CASE_OWN NO_CASE
        ORIEL_INSTRUCTIONS(BINARY_CASE)
        default: return I_COUNT;
    }
}

// Extended operations that work in place on the slots they pop and need nothing else.
IOp extended_op(uint8_t e) {
    switch (e) {
#define EXTENDED_CASE(name, shape, from, source) EXTENDED_CASE_##from(name, source)
#define EXTENDED_CASE_EXT FROM_EXT
#define EXTENDED_CASE_STACK NO_CASE
#define EXTENDED_CASE_IMM NO_CASE
#define EXTENDED_CASE_OWN NO_CASE
        ORIEL_INSTRUCTIONS(EXTENDED_CASE)
        default: return I_COUNT;
    }
}

// Works on a model of the stack in which depth d means slots 0 to d - 1 are in use and the next
// push goes to slot d. Because the depth at each reachable instruction is known beforehand,
// stack-relative operands turn into fixed frame offsets. The vectors indexed by decoded index run
// in parallel with `decoded`.
struct Translator {
    Heap* heap;
    FunctionRecord* function;
    const uint8_t* code;
    std::vector<Decoded> decoded;
    std::vector<int32_t> index_at;  // code position - code_start -> decoded index, or -1
    std::vector<int32_t> depth_in;                  // -1: not reached
    std::vector<uint8_t> targeted;                  // reached by a jump or switch
    // For an instruction that emits nothing, such as a pop or a fused constant, this is the index
    // of whatever Insn comes next, so a jump to it still lands in the right place.
    std::vector<size_t> insn_at;                    // decoded index -> first Insn index
    int32_t params;
    int32_t max_model;  // deepest model slot count allowed
    const char* error = nullptr;
    TranslatedFunction* out;
    // Kept as indices, not pointers, because the code vector still grows and the peephole pass
    // still renumbers it; link turns them into addresses.
    std::vector<std::pair<size_t, uint32_t>> jumps;  // Insn index, target code position
    struct PendingSwitch {
        size_t insn;
        SwitchTable table;
    };
    std::vector<PendingSwitch> switches;

    // Keeps the first message, so a caller may fail again with a more general one without hiding
    // the cause. Returning false lets a check end in `return fail(...)`.
    bool fail(const char* message) {
        if (!error) error = message;
        return false;
    }

    // Frame offset of a model slot: slots above the parameters sit above the marker.
    int32_t phys(int32_t model) const { return model > params ? model + 1 : model; }

    // Walks the code in a straight line, reachable or not. Positions inside an instruction, in
    // padding or in a switch table keep -1 in index_at, which is how a jump into the middle of
    // something is later refused.
    bool decode() {
        uint32_t position = function->code_start;
        std::vector<SwitchTable> tables;
        index_at.assign(function->code_end - function->code_start + 1, -1);
        decoded.reserve((function->code_end - function->code_start) / 2 + 1);
        while (position < function->code_end) {
            bool skipped = false;
            // A switch table sits behind the jump that ends its cases, after zero padding.
            for (const SwitchTable& t : tables) {
                // At most three padding bytes may come before the table: at position 101 with a
                // table at 104, bytes 101 to 103 must all be zero. The first test also keeps the
                // unsigned subtraction from wrapping.
                if (t.start < position || t.start - position >= 4) continue;
                bool padding = true;
                for (uint32_t p = position; p < t.start; ++p) padding = padding && code[p] == 0;
                if (!padding) continue;
                position = t.end;
                skipped = true;
                break;
            }
            if (skipped) continue;
            Decoded d{position, {}};
            if (!decode_instruction(code + position, function->code_end - position, &d.in)) {
                return fail(MSG_UNKNOWN);
            }
            const OpInfo& info = opcode_info(d.in.opcode);
            if (!(info.flags & OPF_ASSIGNED)) return fail(MSG_UNKNOWN);
            if (d.in.opcode == OP_EXTENDED && !(extended_info(uint8_t(d.in.operand)).flags & OPF_ASSIGNED)) {
                return fail(MSG_UNKNOWN_EXTENDED);
            }
            if (d.in.opcode == OP_SWITCH) {
                SwitchTable table;
                if (!read_switch_table(code, heap->program.code.size(), d.in.operand, &table)) {
                    return fail(MSG_UNKNOWN);
                }
                // Remembered so that the walk can step over the table when it gets there; its
                // bytes would otherwise be decoded as instructions.
                tables.push_back(table);
            }
            index_at[position - function->code_start] = int32_t(decoded.size());
            decoded.push_back(d);
            position += uint32_t(d.in.length);
        }
        return true;
    }

    // The constant before instruction i, which it consumes.
    bool previous_constant(size_t i, int32_t* value) {
        // Looks at the neighbour in code order, not at the path taken, since the number has to be
        // known at translation time.
        if (i == 0 || !is_constant(decoded[i - 1].in.opcode)) return fail(MSG_STACK_MISMATCH);
        *value = int32_t(decoded[i - 1].in.operand);
        return true;
    }

    // Stack depth after instruction i entered at depth d; -1 on error.
    int32_t depth_after(size_t i, int32_t d) {
        const Instruction& in = decoded[i].in;
        uint8_t op = in.opcode;
        int32_t n = 0;
        switch (op) {
            // The depth d still counts the constant itself: at depth 7 with a count of 2, the
            // constant and two values go and 4 remain.
            case OP_POPN: return previous_constant(i, &n) ? d - 1 - n : -1;
            case OP_LOADN: return d;
            // The value and the offset constant are popped; writing to a deeper slot does not
            // change the depth.
            case OP_STOREN: return d - 2;
            case OP_CALL_DIRECT: case OP_CALL2_DIRECT: {
                if (!previous_constant(i, &n)) return -1;
                // Function ids start at 1 and may have gaps, so both zero and an empty entry are
                // refused. Native indices below start at 0.
                if (n <= 0 || size_t(n) >= heap->program.functions.size() ||
                    !heap->program.functions[size_t(n)]) {
                    fail(MSG_BAD_FUNCTION);
                    return -1;
                }
                // The id and the arguments go, and the slot under the arguments stays to hold the
                // result. At depth 9 with two parameters this gives 6, with the result in slot 5.
                return d - heap->program.functions[size_t(n)]->param_count - 1;
            }
            case OP_CALL_NATIVE: case OP_CALL2_NATIVE: {
                if (!previous_constant(i, &n)) return -1;
                if (n < 0 || size_t(n) >= heap->program.natives.size()) {
                    fail(MSG_BAD_NATIVE);
                    return -1;
                }
                return d - heap->program.natives[size_t(n)]->param_count - 1;
            }
            case OP_CALL_DYNAMIC: case OP_CALL2_DYNAMIC:
                return previous_constant(i, &n) ? d - n - 1 : -1;
            case OP_CREATE_ARRAY: case OP_STRING_CONCAT:
                // The count and n values go and one result comes, so the net change is n; a hash
                // takes a key and a value per entry and so changes by 2n.
                return previous_constant(i, &n) ? d - n : -1;
            case OP_CREATE_HASH: return previous_constant(i, &n) ? d - 2 * n : -1;
            case OP_EXTENDED: {
                const OpInfo& ext = extended_info(uint8_t(in.operand));
                return d - ext.pops + ext.pushes;
            }
            default: {
                const OpInfo& info = opcode_info(op);
                return d - info.pops + info.pushes;
            }
        }
    }

    // Pushes the places control can go next, each with the depth it arrives at. Jump and switch
    // targets are also marked in `targeted`; plain fall-through is not, and fuses and the handling
    // of consumed constants depend on that difference.
    void successors(size_t i, int32_t d_after, std::vector<std::pair<size_t, int32_t>>* next) {
        const Decoded& dec = decoded[i];
        const OpInfo& info = opcode_info(dec.in.opcode);
        auto add_position = [&](int64_t position) {
            int32_t found = decoded_index(position);
            if (found < 0) {
                fail(MSG_UNMATCHED_LABEL);
                return;
            }
            targeted[size_t(found)] = 1;
            next->push_back({size_t(found), d_after});
        };
        if (dec.in.opcode == OP_SWITCH) {
            SwitchTable table;
            // decode has already read this table with the same arguments, so a failure would have
            // ended the translation there.
            if (!read_switch_table(code, heap->program.code.size(), dec.in.operand, &table)) return;
            add_position(table.default_target);
            for (int32_t k = 0; k < table.count; ++k) {
                int32_t target = read_i32(table.pairs + 8 * k + 4);
                // A negative target opens a range whose upper end is in the next pair, and a zero
                // target leads nowhere. The negation is done in 64 bits because the lowest 32-bit
                // value has no positive counterpart.
                if (target > 0) add_position(target);
                if (target < 0) add_position(-int64_t(target));
            }
            return;
        }
        const Operand operand = info.operand;
        if (operand == Operand::SHORT_JUMP || operand == Operand::LONG_JUMP ||
            operand == Operand::LOOP_U8 || operand == Operand::LOOP_U16 ||
            operand == Operand::LOOP_U32) {
            add_position(jump_target(dec.position, dec.in));
        }
        if (!(info.flags & OPF_ENDS_FLOW) && i + 1 < decoded.size()) next->push_back({i + 1, d_after});
    }

    // Follows the flow with an explicit work list. An instruction is expanded only on its first
    // visit and later visits just compare depths, so loops end, and a loop that leaves the stack
    // higher than it found it is an error.
    bool find_depths() {
        depth_in.assign(decoded.size(), -1);
        targeted.assign(decoded.size(), 0);
        if (decoded.empty()) return true;
        // On entry the model holds slot 0 and the parameters in slots 1 to params, hence params +
        // 1.
        std::vector<std::pair<size_t, int32_t>> work{{0, params + 1}};
        while (!work.empty() && !error) {
            auto [i, d] = work.back();
            work.pop_back();
            if (depth_in[i] >= 0) {
                if (depth_in[i] != d) return fail(MSG_STACK_MISMATCH_LABEL);
                continue;
            }
            depth_in[i] = d;
            int32_t after = depth_after(i, d);
            // Tested before the depth, because depth_after also returns -1 after reporting a more
            // exact error.
            if (error) return false;
            if (after < 0 || d < 0) return fail(MSG_STACK_BELOW_ZERO);
            if (after > 0xFFFE) return fail(MSG_STACK_TOO_BIG);
            successors(i, after, &work);
        }
        return !error;
    }

    // The stored position is the one just behind the instruction: 43 for three bytes at 40. The
    // reference points into a growing vector and is good only until the next emit.
    Insn& emit(IOp op, size_t i) {
        out->code.emplace_back();
        Insn& insn = out->code.back();
        insn.op = op;
        const Decoded& dec = decoded[i];
        insn.position = dec.position + uint32_t(dec.in.length);
        return insn;
    }

    // A model slot that must lie inside the frame.
    bool slot(int32_t model, int32_t* offset) {
        // The upper limit comes from the max_stack the function declares, so a wrong declaration
        // is caught here and not by writing past the frame at run time.
        if (model < 0) return fail(MSG_STACK_BELOW_ZERO);
        if (model >= max_model) return fail(MSG_MAX_STACK);
        *offset = phys(model);
        return true;
    }

    // An integer constant that the next instruction (an add, subtract or comparison reached
    // only from here) takes as its immediate operand.
    bool fuses(size_t i) const {
        // A jump straight to the second instruction would find its operand in a slot, which a
        // fused constant never fills, so a targeted instruction does not fuse. The constant and
        // its user both ask this function, and their answers must agree, or the operand is lost or
        // applied twice.
        if (i + 1 >= decoded.size() || !is_constant(decoded[i].in.opcode) || targeted[i + 1] ||
            depth_in[i + 1] < 0) {
            return false;
        }
        return immediate_op(decoded[i + 1].in.opcode) != I_COUNT;
    }

    bool translate_extended(size_t i, int32_t d, uint8_t e);
    bool translate(size_t i, int32_t d);

    // The order matters: depths need the decoded list, translation needs the depths, and link
    // takes addresses of Insns, so it must come after the last append and after the peephole pass
    // has moved things.
    bool run() {
        params = function->param_count;
        max_model = params + 1 + int32_t(function->max_stack);
        if (!decode() || !find_depths()) return false;
        insn_at.assign(decoded.size() + 1, 0);
        out->code.reserve(decoded.size() + 1);
        for (size_t i = 0; i < decoded.size(); ++i) {
            // Recorded before the reachability test and before anything is emitted, so it names
            // the first Insn of instruction i or, if there is none, the next one.
            insn_at[i] = out->code.size();
            if (depth_in[i] < 0) continue;  // unreachable
            if (!translate(i, depth_in[i])) return false;
        }
        insn_at[decoded.size()] = out->code.size();
        // Every path ends in a return, so this never runs; it keeps jumps past the end safe.
        out->code.emplace_back();
        out->code.back().op = I_RETURN;
        out->code.back().position = function->code_end;
        optimise();
        return link();
    }

    // Runs the peephole pass and moves every recorded instruction index along with it.
    void optimise() {
        // Marks the Insns where control can arrive from somewhere other than the Insn above, for
        // the pass to take into account when it combines neighbours.
        std::vector<uint8_t> entered(out->code.size(), 0);
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (targeted[i] && depth_in[i] >= 0) entered[insn_at[i]] = 1;
        }
        std::vector<size_t> new_index = run_peephole(heap, &out->code, entered);
        for (size_t& at : insn_at) at = new_index[at];
        for (auto& jump : jumps) jump.first = new_index[jump.first];
        for (PendingSwitch& pending : switches) pending.insn = new_index[pending.insn];
    }

    // Takes 64 bits so that a negative target stays negative and is refused. The end of the
    // function is outside the range too, so a jump exactly there is an unmatched label.
    int32_t decoded_index(int64_t position) const {
        if (position < function->code_start || position >= function->code_end) return -1;
        return index_at[size_t(position - function->code_start)];
    }

    const Insn* target_of(uint32_t position) {
        int32_t found = decoded_index(position);
        return found < 0 ? nullptr : &out->code[insn_at[size_t(found)]];
    }

    bool link() {
        for (auto [insn, position] : jumps) {
            const Insn* target = target_of(position);
            if (!target) return fail(MSG_UNMATCHED_LABEL);
            out->code[insn].extra = target;
        }
        // Sized once before the loop, because Insns keep pointers to the elements and a later
        // resize could move them.
        out->switches.resize(switches.size());
        for (size_t k = 0; k < switches.size(); ++k) {
            const SwitchTable& table = switches[k].table;
            SwitchData& data = out->switches[k];
            data.fallback = target_of(uint32_t(table.default_target));
            for (int32_t p = 0; p < table.count; ++p) {
                int32_t value = read_i32(table.pairs + 8 * p);
                int32_t target = read_i32(table.pairs + 8 * p + 4);
                // The pairs (3, -120) and (7, 0) become one range from 3 to 7 leading to position
                // 120, and the second pair is skipped. A negative target in the last pair has no
                // upper end; it falls to the branch below, where the unsigned cast makes it a
                // position outside the function and so an error.
                if (target < 0 && p + 1 < table.count) {
                    int32_t high = read_i32(table.pairs + 8 * (p + 1));
                    data.ranges.push_back({value, high, target_of(uint32_t(-int64_t(target)))});
                    ++p;
                } else {
                    data.ranges.push_back({value, value, target_of(uint32_t(target))});
                }
                if (!data.ranges.back().target) return fail(MSG_UNMATCHED_LABEL);
            }
            if (!data.fallback) return fail(MSG_UNMATCHED_LABEL);
            out->code[switches[k].insn].extra = &data;
        }
        const void* const* handlers = interpreter_handlers();
        // Filled in after the peephole pass, so that the handlers belong to the final operations.
        for (Insn& insn : out->code) insn.handler = handlers[insn.op];
        invert_loop_tests(&out->code);
        return true;
    }
};

// Emits at most one Insn for instruction i, entered at depth d. Operands are checked with slot
// before emit is called, so a failed check leaves no half-filled Insn behind.
bool Translator::translate(size_t i, int32_t d) {
    const Decoded& dec = decoded[i];
    const uint8_t op = dec.in.opcode;
    const int64_t operand = dec.in.operand;
    int32_t a = 0, b = 0, c = 0, n = 0;

    if (is_constant(op) || op == OP_CONST_F32) {
        // If a jump can reach the consumer, the constant is written to its slot as usual; the
        // consumer still takes its number from the code.
        bool consumed = i + 1 < decoded.size() && consumes_constant(decoded[i + 1].in.opcode) &&
                        depth_in[i + 1] >= 0 && !targeted[i + 1];
        if ((consumed && op != OP_CONST_F32) || fuses(i)) return true;
        if (!slot(d, &a)) return false;
        Insn& insn = emit(I_CONST, i);
        insn.a = a;
        insn.b = int32_t(operand);
        insn.flag = op == OP_CONST_F32;
        return true;
    }
    // With x in slot 3 and the constant 5 after it, the operation is entered at depth 5: slot d -
    // 2 = 3 is both source and destination, and 5 goes into b.
    if (i > 0 && fuses(i - 1)) {
        if (!slot(d - 2, &a)) return false;
        Insn& insn = emit(immediate_op(op), i);
        insn.a = a;
        insn.c = a;
        insn.b = int32_t(decoded[i - 1].in.operand);
        return true;
    }
    if (IOp simple = binary_op(op); simple != I_COUNT) {
        if (!slot(d - 2, &a) || !slot(d - 1, &b)) return false;
        Insn& insn = emit(simple, i);
        insn.a = a;
        insn.b = b;
        insn.c = a;
        return true;
    }
    // The operand is an offset from the current depth. At depth 6 a load with -2 copies slot 4 to
    // slot 6, and a store with -3 moves slot 5 to slot 3.
    if (op >= OP_LOAD || (op >= OP_STORE && op < OP_LOAD)) {
        bool load = op >= OP_LOAD;
        int32_t r = int32_t(operand);
        if (load ? !slot(d + r, &b) || !slot(d, &a) : !slot(d - 1, &b) || !slot(d + r, &a)) {
            return false;
        }
        Insn& insn = emit(I_MOVE, i);
        insn.a = a;
        insn.b = b;
        insn.flag = load ? MOVE_PUSH : MOVE_POP;
        return true;
    }
    switch (op) {
        // Dropping values is purely a change of depth, already included in the offsets of the
        // instructions that follow, so there is nothing to do at run time.
        case OP_POP: case OP_POPN: case OP_CLEAN_CALL2: return true;
        case OP_LOADN: {
            if (!previous_constant(i, &n)) return false;
            // Positive offsets are only valid as the read-back right after an element store.
            if (n >= 0 && !(n == 1 && i >= 2 && (decoded[i - 2].in.opcode == OP_ARRAY_SET ||
                                                 decoded[i - 2].in.opcode == OP_HASH_SET))) {
                return fail(MSG_LOAD_ABOVE_TOP);
            }
            // The value replaces the offset constant in slot d - 1. For the read-back, take an
            // element store at depth 8 that drops its slots 5 to 7: the constant brings the depth
            // to 6, and d + 1 = 7 is the slot the stored value is still lying in.
            if (!slot(d + n, &b) || !slot(d - 1, &a)) return false;
            Insn& insn = emit(I_MOVE, i);
            insn.a = a;
            insn.b = b;
            insn.flag = MOVE_PUSH;
            return true;
        }
        case OP_STOREN: {
            if (!previous_constant(i, &n) || n >= 0) return fail(MSG_LOAD_ABOVE_TOP);
            if (!slot(d - 2, &b) || !slot(d + n, &a)) return false;
            Insn& insn = emit(I_MOVE, i);
            insn.a = a;
            insn.b = b;
            insn.flag = MOVE_POP;
            return true;
        }
        case OP_BITNOT: case OP_LOGNOT: case OP_LENGTH: case OP_CONST_STRING: {
            if (!slot(d - 1, &a)) return false;
            Insn& insn = emit(op == OP_BITNOT ? I_BITNOT : op == OP_LOGNOT ? I_LOGNOT
                              : op == OP_LENGTH ? I_LENGTH : I_CONST_STRING, i);
            insn.a = a;
            insn.c = a;
            return true;
        }
        case OP_INC: case OP_DEC: {
            if (!slot(d + int32_t(operand), &a)) return false;
            emit(op == OP_INC ? I_INC : I_DEC, i).a = a;
            return true;
        }
        case OP_RETURN: {
            // Slot d - 1 belongs to the constant in front of the return, so the value is one below
            // it.
            if (!slot(d - 2, &a)) return false;
            emit(I_RETURN, i).a = a;
            return true;
        }
        case OP_RETURN2: {
            if (!slot(d - 2, &a) || !slot(d - 1, &b)) return false;
            Insn& insn = emit(I_RETURN2, i);
            insn.a = a;
            insn.b = b;
            return true;
        }
        case OP_CALL_DIRECT: case OP_CALL2_DIRECT: case OP_CALL_NATIVE: case OP_CALL2_NATIVE:
        case OP_CALL_DYNAMIC: case OP_CALL2_DYNAMIC: {
            if (!previous_constant(i, &n)) return false;
            // At depth 9 with two arguments, the result is slot 5, the arguments are 6 and 7, and
            // the constant's slot 8 is the marker. That is the layout phys assumes for a frame
            // with two parameters: slot 0, the parameters, then the marker.
            int32_t after = depth_after(i, d);
            // The result slot (or the reference for dynamic calls) and the marker slot.
            if (!slot(after - 1, &a) || !slot(d - 1, &c)) return false;
            bool direct = op == OP_CALL_DIRECT || op == OP_CALL2_DIRECT;
            bool native = op == OP_CALL_NATIVE || op == OP_CALL2_NATIVE;
            Insn& insn = emit(direct ? I_CALL_DIRECT : native ? I_CALL_NATIVE : I_CALL_DYNAMIC, i);
            insn.a = a;
            insn.b = n;  // function id, native index or argument count
            insn.c = c;
            insn.flag = op == OP_CALL2_DIRECT || op == OP_CALL2_NATIVE || op == OP_CALL2_DYNAMIC;
            return true;
        }
        case OP_CREATE_ARRAY: case OP_STRING_CONCAT: case OP_CREATE_HASH: {
            if (!previous_constant(i, &n)) return false;
            int32_t values = op == OP_CREATE_HASH ? 2 * n : n;
            // The first value's slot also receives the result: at depth 9 with three array
            // elements they lie in slots 5 to 7, and the array goes to slot 5.
            if (!slot(d - 1 - values, &a)) return false;
            Insn& insn = emit(op == OP_CREATE_ARRAY ? I_CREATE_ARRAY
                              : op == OP_CREATE_HASH ? I_CREATE_HASH : I_STRING_CONCAT, i);
            insn.a = a;
            insn.b = n;
            return true;
        }
        case OP_ARRAY_SET: case OP_HASH_SET: {
            if (!slot(d - 3, &a) || !slot(d - 2, &b) || !slot(d - 1, &c)) return false;
            Insn& insn = emit(op == OP_ARRAY_SET ? I_ARRAY_SET : I_HASH_SET, i);
            insn.a = a;
            insn.b = b;
            insn.c = c;
            return true;
        }
        case OP_ARRAY_APPEND: {
            if (!slot(d - 2, &a) || !slot(d - 1, &b)) return false;
            Insn& insn = emit(I_ARRAY_APPEND, i);
            insn.a = a;
            insn.b = b;
            return true;
        }
        case OP_LOAD_LOCAL: case OP_STORE_LOCAL: {
            bool load = op == OP_LOAD_LOCAL;
            if (!slot(load ? d : d - 1, &a)) return false;
            // Index 0 is refused as well as anything beyond the globals, so the bounds are settled
            // here, once, for the translated code.
            if (operand <= 0 || operand >= heap->global_length) return fail(MSG_STACK_MISMATCH);
            Insn& insn = emit(load ? I_LOAD_LOCAL : I_STORE_LOCAL, i);
            insn.a = a;
            insn.b = int32_t(operand);
            return true;
        }
        case OP_SWITCH: {
            if (!slot(d - 1, &a)) return false;
            SwitchTable table;
            if (!read_switch_table(code, heap->program.code.size(), operand, &table)) {
                return fail(MSG_UNKNOWN);
            }
            // The index is taken before emit, when the current size is the number the new Insn
            // will get. The jumps below do the same.
            switches.push_back({out->code.size(), table});
            emit(I_SWITCH, i).a = a;
            return true;
        }
        case OP_CHECK_STACK: {
            Insn& insn = emit(I_CHECK_STACK, i);
            insn.a = out->frame_slots;
            return true;
        }
        case OP_EXTENDED: return translate_extended(i, d, uint8_t(operand));
        default: break;
    }
    const OpInfo& info = opcode_info(op);
    if (info.operand == Operand::SHORT_JUMP || info.operand == Operand::LONG_JUMP ||
        info.operand == Operand::LOOP_U8 || info.operand == Operand::LOOP_U16 ||
        info.operand == Operand::LOOP_U32) {
        bool branch = info.flags & OPF_BRANCHES;
        // A conditional jump tests the top slot; an unconditional one uses no slot and leaves a at
        // 0. The target is filled in by link.
        if (branch && !slot(d - 1, &a)) return false;
        jumps.push_back({out->code.size(), uint32_t(jump_target(dec.position, dec.in))});
        emit(branch ? I_BRANCH : I_JUMP, i).a = a;
        return true;
    }
    return fail(MSG_UNKNOWN);
}

bool Translator::translate_extended(size_t i, int32_t d, uint8_t e) {
    const OpInfo& info = extended_info(e);
    int32_t a = 0;
    if (e == EXT_CHECK_TIME_LIMIT) {
        emit(I_CHECK_TIME, i);
        return true;
    }
    // Inputs start at the first popped slot; outputs are written from there.
    int32_t first = d - info.pops;
    // Checks the first input, the last input and the last output. An operation that pops one and
    // pushes two at depth 7 needs slots 6 and 7, so the last check makes sure the extra result
    // fits. The offset left in a by these calls is replaced on the next line.
    if (!slot(first, &a) || !slot(d - 1, &a) || !slot(first + info.pushes - 1, &a)) return false;
    a = phys(first);
    IOp op = extended_op(e);  // the one-to-one forms, else a family with a parameter
    const void* extra = nullptr;
    int32_t kind = 0;
    if (op == I_COUNT) {
        if (e >= EXT_IS_INT && e <= EXT_IS_HANDLE) {
            op = I_IS;
            // The number within the family, counted from its first opcode, so the opcodes of a
            // family must stay consecutive and in the order the interpreter expects. The
            // comparisons below work the same way.
            kind = e - EXT_IS_INT;
        } else if (e >= EXT_DBL_CMP_LT && e <= EXT_DBL_CMP_NE) {
            op = I_D_CMP;
            kind = e - EXT_DBL_CMP_LT;
        } else if ((extra = float_unary_function(e))) {
            op = I_F_UNARY;
        } else if ((extra = float_binary_function(e))) {
            op = I_F_BINARY;
        } else if ((extra = double_unary_function(e))) {
            op = I_D_UNARY;
        } else if ((extra = double_binary_function(e))) {
            op = I_D_BINARY;
        }
    }
    if (op == I_COUNT) return fail(MSG_UNKNOWN_EXTENDED);
    Insn& insn = emit(op, i);
    insn.a = a;
    insn.c = kind;
    insn.extra = extra;
    return true;
}

}  // namespace

// Returns nullptr on success, or a static message. The record is changed only at the very end, so
// after a failure function->translated is as it was before.
const char* translate_function(Heap* heap, FunctionRecord* function) {
    auto* out = new (std::nothrow) TranslatedFunction;
    if (!out) return "out of memory";
    out->params = function->param_count;
    // One more than the model slots the translator allows, for the marker: two parameters and a
    // max_stack of 4 give 8 frame slots, offsets 0 to 7.
    out->frame_slots = function->param_count + 2 + int32_t(function->max_stack);
    out->record = function;
    // The values are given by position, so a field added to Translator or moved within it must be
    // matched here.
    Translator t{heap, function, heap->program.code.data(), {}, {}, {}, {}, {}, 0, 0, nullptr, out,
                 {}, {}};
    bool ok;
    try {
        ok = t.run();
    } catch (const std::bad_alloc&) {
        t.error = "out of memory";
        ok = false;
    }
    if (!ok) {
        delete out;
        return t.error ? t.error : "out of memory";
    }
    // From here on the record holds the only pointer to the translation.
    function->translated = out;
    return nullptr;
}
