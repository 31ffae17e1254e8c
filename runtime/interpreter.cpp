// The direct-threaded interpreter. Each Insn carries the address of its handler; operands
// are frame offsets, so an instruction reads and writes the Heap's stack in place and the
// collector always sees every live value. Script calls push a Frame and continue in this
// same loop; only natives that call back into scripts re-enter it.

#include "runtime/interpreter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/array.h"
#include "runtime/engine.h"
#include "runtime/errors.h"
#include "runtime/format.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/interpreter_support.h"
#include "runtime/math_ops.h"
#include "runtime/oriel.h"
#include "runtime/translate.h"

namespace {

// Executes translated script instructions against the heap's stack, where slot k of the running
// frame is D[k] with its flag in F[k]: zero for a plain integer, nonzero for a float or a
// reference. A normal return leaves its value in the callee's slot 0, which is also the caller's
// result slot. Two-value returns and failures go through deliver instead, which unwinds to the
// innermost landing, so frames and landings have to be pushed and popped in step. The loop is
// compiled twice, once to run on and once to execute a single instruction. The table below belongs
// to the first and is filled by calling it with a null heap.
const void* const* handler_table = nullptr;

// These codes index MESSAGES, and runtime_error_message repeats the upper bound 15, so a new code
// has to be added in all three places in the same order.
enum RuntimeError : int {
    ERR_OVERFLOW = 1, ERR_DIVISION = 2, ERR_STACK = 3, ERR_ARRAY = 4, ERR_BOUNDS = 5,
    ERR_CONST = 6, ERR_SHARED = 7, ERR_MEMORY = 8, ERR_HASH = 9, ERR_KEY = 10, ERR_LENGTH = 11,
    ERR_FUNCREF = 12, ERR_ARGUMENTS = 13, ERR_STOP = 14, ERR_TIME = 15,
};

// Entry 0 is a placeholder that keeps the codes aligned with their texts; runtime_error_message
// does not hand it out.
const char* const MESSAGES[] = {
    nullptr, "integer overflow", "division by zero", "stack overflow", "invalid array access",
    "array out of bounds access", "write access to constant string",
    "invalid shared array operation", "out of memory", "invalid hash access",
    "hash key not found", "invalid array or hash access", "invalid function reference",
    "improper number of function parameters", "execution stop", "execution time limit reached",
};

// The run-time error of an engine operation's code in element access.
int element_error(int code) {
    // Codes without a case of their own, whatever they are, surface to the script as an invalid
    // array access.
    switch (code) {
        case OUT_OF_BOUNDS: return ERR_BOUNDS;
        case CONST_STRING_WRITE: return ERR_CONST;
        case INVALID_SHARED_ARRAY_OPERATION: return ERR_SHARED;
        case OUT_OF_MEMORY: return ERR_MEMORY;
        default: return ERR_ARRAY;
    }
}

// Copying the bytes reinterprets them without breaking the aliasing rules: the integer 0x3F800000
// becomes 1.0f, not 1065353216.0f.
inline float as_float(int32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
// A double spans two slots, low word first. Each half passes through uint32_t because a negative
// low word would otherwise sign-extend and overwrite the high half.
inline double as_double(int32_t low, int32_t high) {
    uint64_t bits = uint64_t(uint32_t(low)) | uint64_t(uint32_t(high)) << 32;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
// Joins two slots in the same order as as_double: low -1 with high 0 gives 4294967295, and low -1
// with high -1 gives -1.
inline int64_t as_long(int32_t low, int32_t high) {
    return int64_t(uint64_t(uint32_t(low)) | uint64_t(uint32_t(high)) << 32);
}

}  // namespace

// Declared early because the entry points below instantiate it before its body appears.
template <bool STEPPING>
static intptr_t interpret_loop(Heap* heap, const Insn* ip);

// The range test comes before the lookup, so 0, negative and too large codes get the fallback text
// instead of an out-of-range read.
const char* runtime_error_message(int code) {
    return code >= 1 && code <= 15 ? MESSAGES[code] : "internal error: wrong JIT error";
}

// Label addresses can be taken only inside the function that holds the labels, so the first
// request runs the loop with a null heap to publish them. Later requests return the stored table.
const void* const* interpreter_handlers() {
    if (!handler_table) interpret_loop<false>(nullptr, nullptr);
    return handler_table;
}

// The narrowing to int loses nothing, since the non-stepping loop returns just 0, 1 or 2 and no
// instruction address.
int interpret(Heap* heap, const Insn* start) { return int(interpret_loop<false>(heap, start)); }

// The result keeps pointer width because after a jump, call or return it is the address of the
// next Insn.
intptr_t interpret_step(Heap* heap, const Insn* insn) { return interpret_loop<true>(heap, insn); }

// The loop, or (STEPPING) one instruction of it for the machine-code engine: each place
// that would go on to another instruction returns instead. Results: as interpret() when
// not stepping; when stepping, 0 to go on with the next instruction, 1 or 2 to hand that
// many results to the host call, else the Insn to continue at, whose frame's base is then
// left in the execution state's resume_base.
template <bool STEPPING>
static intptr_t interpret_loop(Heap* heap, const Insn* ip) {
    // The table is built from the ORIEL_INSTRUCTIONS list, so its order has to agree with the op
    // numbers that index it when stepping. Each instantiation has its own labels and thus its own
    // table.
    static const void* const labels[I_COUNT] = {
#define ORIEL_INSTRUCTION_LABEL(name, shape, from, source) &&L_##name,
        ORIEL_INSTRUCTIONS(ORIEL_INSTRUCTION_LABEL)
#undef ORIEL_INSTRUCTION_LABEL
    };
    // Only the non-stepping copy publishes its labels: the addresses placed in instructions have
    // to lead into the loop that runs on.
    if (!heap) {
        if (!STEPPING) handler_table = labels;
        return 0;
    }

    // D and F are raw pointers into the stack, cached for speed. They go stale when base changes
    // or the stack is moved, and RELOAD has to follow either event before a slot is touched.
    ExecutionState& state = heap->execution;
    int32_t base = state.frames.back().base;
    int32_t* D = heap->stack_data + base;
    uint8_t* F = heap->stack_flags + base;
    // These variables sit at function level because the shared bodies such as raise_error, deliver
    // and enter_callee are reached by goto and take their inputs from here.
    int error_code = 0;
    const char* error_message = nullptr;
    const TranslatedFunction* callee = nullptr;
    int new_code = 0;  // store_new_object: the result of making `new_object`
    Value new_object;
    Value deliver_first, deliver_second;
    uint32_t element_index;  // array_get / array_set: the index, from a slot or a constant

#define RELOAD()                              \
    do {                                      \
        D = heap->stack_data + base;          \
        F = heap->stack_flags + base;         \
    } while (0)
#define DISPATCH() goto* ip->handler
// Stepping returns before ip is advanced, so the caller of a step moves on by itself when it sees
// 0.
#define NEXT()                                \
    do {                                      \
        if constexpr (STEPPING) return 0;     \
        ++ip;                                 \
        DISPATCH();                           \
    } while (0)
// Continues at another instruction (a jump, a call, a return, a landing).
#define GO_TO(target)                                   \
    do {                                                \
        ip = (target);                                  \
        if constexpr (STEPPING) {                       \
            state.resume_base = base;                   \
            return reinterpret_cast<intptr_t>(ip);      \
        }                                               \
        DISPATCH();                                     \
    } while (0)
// The macro leaves ip on the failing instruction, and raise_error relies on that for the position,
// the op and the result slot.
#define RAISE(code)          \
    do {                     \
        error_code = (code); \
        goto raise_error;    \
    } while (0)
// Clearing the flag matters as much as the value: a leftover 1 would make the integer look like a
// reference to the collector. The slot argument is expanded twice, so it must have no side
// effects.
#define SET_INT(slot, v) \
    do {                 \
        D[slot] = (v);   \
        F[slot] = 0;     \
    } while (0)
// Floats carry flag 1, which is how the equality tests tell them from an integer with the same
// bits.
#define SET_FLOAT(slot, f)                        \
    do {                                          \
        Value fv_ = float_value(f);               \
        D[slot] = fv_.value;                      \
        F[slot] = 1;                              \
    } while (0)
// The argument is evaluated into dv_ before either slot is written, so the result may overwrite
// the operands it was computed from. Both halves are stored as plain integers.
#define SET_DOUBLE(slot, d)                       \
    do {                                          \
        double dv_ = (d);                         \
        uint64_t bits_;                           \
        std::memcpy(&bits_, &dv_, 8);             \
        SET_INT(slot, int32_t(uint32_t(bits_)));  \
        SET_INT((slot) + 1, int32_t(uint32_t(bits_ >> 32))); \
    } while (0)
// Like SET_DOUBLE, this takes the whole value first and then writes low word and high word:
// 4294967296 is stored as 0 and 1.
#define SET_LONG(slot, l)                                   \
    do {                                                    \
        uint64_t lv_ = uint64_t(l);                         \
        SET_INT(slot, int32_t(uint32_t(lv_)));              \
        SET_INT((slot) + 1, int32_t(uint32_t(lv_ >> 32)));  \
    } while (0)
#define VALUE_AT(slot) Value{D[slot], F[slot]}
// Two integers need no call: they are equal by value when they are the same integer.
#define EQUAL_BY_VALUE(x, y)                                              \
    ((F[x] | F[y]) == 0 ? D[x] == D[y] : compare_values(heap, VALUE_AT(x), VALUE_AT(y)))
// An object the interpreter made is reachable from its stack slot once stored there, and
// everything else on the temporary roots was made since this call into script code began
// (which emptied the list): so the list can be emptied again, and a loop that builds
// objects without calling natives does not pin them all.
#define FORGET_TEMPORARIES()                         \
    do {                                             \
        if (!heap->collecting) clear_temp_roots(heap); \
    } while (0)
// A safe point for calls the collector queued: every value of the frame is in its slots.
#define RUN_DEFERRED()                               \
    do {                                             \
        if (!state.deferred.empty()) {               \
            run_deferred_calls(heap);                \
            RELOAD();                                \
        }                                            \
    } while (0)

    // The stepping copy looks its label up by op, because ip->handler leads into the other copy of
    // the loop, which would not stop after one instruction.
    if constexpr (STEPPING) goto* labels[ip->op];
    DISPATCH();

// Reserves the frame's ip->a slots. The result slot, the parameters and the return marker are
// already filled, so clearing starts at params + 2: with 2 parameters and 8 slots, flags 4 to 7
// are zeroed. Stale flags there would keep dead objects alive or pass garbage off as references.
L_CHECK_STACK: {
    int32_t need = base + ip->a;
    // stack_length is raised only after growth succeeds, so a stack overflow is reported with the
    // previous length still in force.
    if (need > heap->stack_capacity && !grow_stack(heap, need)) RAISE(ERR_STACK);
    const TranslatedFunction* fn = state.frames.back().function;
    heap->stack_length = need;
    RELOAD();
    std::memset(F + fn->params + 2, 0, size_t(ip->a - fn->params - 2));
    NEXT();
}
L_MOVE:
    D[ip->a] = D[ip->b];
    F[ip->a] = F[ip->b];
    NEXT();
L_CONST:
    D[ip->a] = ip->b;
    F[ip->a] = ip->flag;
    NEXT();
// Only the flag changes: the number already in the slot becomes a reference.
L_CONST_STRING:
    F[ip->a] = 1;
    NEXT();

// In the binary instructions c is the left operand and b the right. The sum goes to a temporary
// first, so 2147483647 + 1 raises the error with the slots unchanged.
L_ADD: {
    int32_t r;
    if (__builtin_add_overflow(D[ip->c], D[ip->b], &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_SUB: {
    int32_t r;
    if (__builtin_sub_overflow(D[ip->c], D[ip->b], &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_MUL: {
    int32_t r;
    if (__builtin_mul_overflow(D[ip->c], D[ip->b], &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
// In the _IMM forms b is the literal operand itself and not a slot number.
L_ADD_IMM: {
    int32_t r;
    if (__builtin_add_overflow(D[ip->c], ip->b, &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_SUB_IMM: {
    int32_t r;
    if (__builtin_sub_overflow(D[ip->c], ip->b, &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_LT_IMM: SET_INT(ip->a, D[ip->c] < ip->b); NEXT();
L_LE_IMM: SET_INT(ip->a, D[ip->c] <= ip->b); NEXT();
L_GT_IMM: SET_INT(ip->a, D[ip->c] > ip->b); NEXT();
L_GE_IMM: SET_INT(ip->a, D[ip->c] >= ip->b); NEXT();
L_MUL_IMM: {
    int32_t r;
    if (__builtin_mul_overflow(D[ip->c], ip->b, &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
// INT32_MIN / -1 would be 2147483648, which does not fit and is undefined in C++, so it is raised
// as an overflow. Other quotients truncate toward zero: -7 / 2 gives -3.
L_DIV_IMM: {
    int32_t x = D[ip->c], y = ip->b;
    if (y == 0) RAISE(ERR_DIVISION);
    if (y == -1 && x == INT32_MIN) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, x / y);
    NEXT();
}
// INT32_MIN % -1 is undefined in C++ too, although its mathematical result is 0, so it raises like
// the division. The sign follows the left operand: -7 % 3 gives -1.
L_REM_IMM: {
    int32_t x = D[ip->c], y = ip->b;
    if (y == 0) RAISE(ERR_DIVISION);
    if (y == -1 && x == INT32_MIN) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, x % y);
    NEXT();
}
// Shift counts are masked to 0..31, since larger ones are undefined in C++: a shift by 33 shifts
// by 1. The left shift works on unsigned bits so that a negative operand is harmless.
L_SHL_IMM: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) << (ip->b & 31))); NEXT();
L_SHR_IMM: SET_INT(ip->a, D[ip->c] >> (ip->b & 31)); NEXT();
// The unsigned shift fills with zeros: -8 shifted by 1 gives 2147483644, where L_SHR_IMM gives -4.
L_USHR_IMM: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) >> (ip->b & 31))); NEXT();
L_AND_IMM: SET_INT(ip->a, D[ip->c] & ip->b); NEXT();
L_OR_IMM: SET_INT(ip->a, D[ip->c] | ip->b); NEXT();
L_XOR_IMM: SET_INT(ip->a, D[ip->c] ^ ip->b); NEXT();
// The flag test keeps a float or reference whose bits happen to match the literal from comparing
// equal to it.
L_EQ_IMM: SET_INT(ip->a, D[ip->c] == ip->b && F[ip->c] == 0); NEXT();
L_NE_IMM: SET_INT(ip->a, !(D[ip->c] == ip->b && F[ip->c] == 0)); NEXT();

// Fused compare-and-branch: jump when the comparison is false.
#define JUMP_UNLESS(condition)                      \
    do {                                            \
        if (!(condition)) {                         \
            GO_TO(static_cast<const Insn*>(ip->extra)); \
        }                                           \
        NEXT();                                     \
    } while (0)
L_JF_LT: JUMP_UNLESS(D[ip->c] < D[ip->b]);
L_JF_LE: JUMP_UNLESS(D[ip->c] <= D[ip->b]);
L_JF_GT: JUMP_UNLESS(D[ip->c] > D[ip->b]);
L_JF_GE: JUMP_UNLESS(D[ip->c] >= D[ip->b]);
// Equality here means same bits and same flag, so references match when they name the same object;
// L_JF_EQ_VALUE compares contents.
L_JF_EQ: JUMP_UNLESS(D[ip->c] == D[ip->b] && F[ip->c] == F[ip->b]);
L_JF_NE: JUMP_UNLESS(!(D[ip->c] == D[ip->b] && F[ip->c] == F[ip->b]));
L_JF_LT_IMM: JUMP_UNLESS(D[ip->c] < ip->b);
L_JF_LE_IMM: JUMP_UNLESS(D[ip->c] <= ip->b);
L_JF_GT_IMM: JUMP_UNLESS(D[ip->c] > ip->b);
L_JF_GE_IMM: JUMP_UNLESS(D[ip->c] >= ip->b);
L_JF_EQ_IMM: JUMP_UNLESS(D[ip->c] == ip->b && F[ip->c] == 0);
L_JF_NE_IMM: JUMP_UNLESS(!(D[ip->c] == ip->b && F[ip->c] == 0));
L_JF_EQ_VALUE: JUMP_UNLESS(EQUAL_BY_VALUE(ip->c, ip->b));
L_JF_NE_VALUE: JUMP_UNLESS(!EQUAL_BY_VALUE(ip->c, ip->b));
#undef JUMP_UNLESS
// The _MOD forms wrap instead of raising. Unsigned arithmetic makes that well defined: 2147483647
// + 1 gives -2147483648.
L_ADD_MOD: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) + uint32_t(D[ip->b]))); NEXT();
L_SUB_MOD: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) - uint32_t(D[ip->b]))); NEXT();
L_MUL_MOD: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) * uint32_t(D[ip->b]))); NEXT();
L_DIV: {
    int32_t x = D[ip->c], y = D[ip->b];
    if (y == 0) RAISE(ERR_DIVISION);
    if (y == -1 && x == INT32_MIN) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, x / y);
    NEXT();
}
L_REM: {
    int32_t x = D[ip->c], y = D[ip->b];
    if (y == 0) RAISE(ERR_DIVISION);
    if (y == -1 && x == INT32_MIN) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, x % y);
    NEXT();
}
L_SHL: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) << (D[ip->b] & 31))); NEXT();
L_SHR: SET_INT(ip->a, D[ip->c] >> (D[ip->b] & 31)); NEXT();
L_USHR: SET_INT(ip->a, int32_t(uint32_t(D[ip->c]) >> (D[ip->b] & 31))); NEXT();
L_AND: SET_INT(ip->a, D[ip->c] & D[ip->b]); NEXT();
L_OR: SET_INT(ip->a, D[ip->c] | D[ip->b]); NEXT();
L_XOR: SET_INT(ip->a, D[ip->c] ^ D[ip->b]); NEXT();
L_LT: SET_INT(ip->a, D[ip->c] < D[ip->b]); NEXT();
L_LE: SET_INT(ip->a, D[ip->c] <= D[ip->b]); NEXT();
L_GT: SET_INT(ip->a, D[ip->c] > D[ip->b]); NEXT();
L_GE: SET_INT(ip->a, D[ip->c] >= D[ip->b]); NEXT();
// Floats are compared by bit pattern here, so 0.0 and -0.0 differ and a NaN equals its own copy;
// L_FLOAT_EQ gives the opposite answer in both cases.
L_EQ: SET_INT(ip->a, D[ip->c] == D[ip->b] && F[ip->c] == F[ip->b]); NEXT();
L_NE: SET_INT(ip->a, !(D[ip->c] == D[ip->b] && F[ip->c] == F[ip->b])); NEXT();
L_EQ_VALUE: SET_INT(ip->a, EQUAL_BY_VALUE(ip->c, ip->b)); NEXT();
L_NE_VALUE: SET_INT(ip->a, !EQUAL_BY_VALUE(ip->c, ip->b)); NEXT();
L_BITNOT: SET_INT(ip->a, ~D[ip->c]); NEXT();
// Only the value is tested, not the flag, so a float 0.0, whose bits are all zero, also yields 1.
L_LOGNOT: SET_INT(ip->a, D[ip->c] == 0); NEXT();
L_INC: {
    int32_t r;
    if (__builtin_add_overflow(D[ip->a], 1, &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_DEC: {
    int32_t r;
    if (__builtin_sub_overflow(D[ip->a], 1, &r)) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, r);
    NEXT();
}
L_FLOAT_ADD: SET_FLOAT(ip->a, as_float(D[ip->c]) + as_float(D[ip->b])); NEXT();
L_FLOAT_SUB: SET_FLOAT(ip->a, as_float(D[ip->c]) - as_float(D[ip->b])); NEXT();
L_FLOAT_MUL: SET_FLOAT(ip->a, as_float(D[ip->c]) * as_float(D[ip->b])); NEXT();
// There is no zero check: dividing by 0.0 follows floating-point rules and gives an infinity or a
// NaN.
L_FLOAT_DIV: SET_FLOAT(ip->a, as_float(D[ip->c]) / as_float(D[ip->b])); NEXT();
L_FLOAT_LT: SET_INT(ip->a, as_float(D[ip->c]) < as_float(D[ip->b])); NEXT();
L_FLOAT_LE: SET_INT(ip->a, as_float(D[ip->c]) <= as_float(D[ip->b])); NEXT();
L_FLOAT_GT: SET_INT(ip->a, as_float(D[ip->c]) > as_float(D[ip->b])); NEXT();
L_FLOAT_GE: SET_INT(ip->a, as_float(D[ip->c]) >= as_float(D[ip->b])); NEXT();
L_FLOAT_EQ: SET_INT(ip->a, as_float(D[ip->c]) == as_float(D[ip->b])); NEXT();
L_FLOAT_NE: SET_INT(ip->a, !(as_float(D[ip->c]) == as_float(D[ip->b]))); NEXT();

// The frame is copied because pop_back destroys the original. The callee's slot 0 is the caller's
// result slot, so storing there delivers the value. The flags of the remaining slots are then
// cleared so that its dead locals do not count as references.
L_RETURN: {
    Frame frame = state.frames.back();
    state.frames.pop_back();
    D[0] = D[ip->a];
    F[0] = F[ip->a];
    std::memset(F + 1, 0, size_t(frame.function->frame_slots - 1));
    // A two-result call pushed a landing on entry; a normal return has to remove it, or a later
    // error would resume at this finished call. The zero in slot 1 tells the caller there was no
    // error.
    if (frame.two_results) {
        state.landings.pop_back();
        SET_INT(1, 0);
    }
    // A null return_to marks a frame entered from the host: the stack is cut to the single result,
    // and 1 reports that count.
    if (!frame.return_to) {
        heap->stack_length = frame.base + 1;
        return 1;
    }
    // With the callee popped, the back frame is the caller, and its full slot count has to be
    // restored before its code continues.
    base = state.frames.back().base;
    heap->stack_length = base + state.frames.back().function->frame_slots;
    RELOAD();
    GO_TO(frame.return_to);
}
// Both values are read out before the unwinding, which may overwrite their slots. The path is the
// same as for a raised error.
L_RETURN2:
    deliver_first = VALUE_AT(ip->a);
    deliver_second = VALUE_AT(ip->b);
    goto deliver;

// The function's translation has to exist already, as callee is dereferenced at once on entry.
L_CALL_DIRECT:
    callee = static_cast<const TranslatedFunction*>(
        heap->program.functions[size_t(ip->b)]->translated);
    goto enter_callee;
// Slot a holds the function reference and b the number of arguments passed. Both checks come
// before the slot is overwritten, so a failing call leaves the frame as it was.
L_CALL_DYNAMIC: {
    const FunctionRecord* record = direct_function(heap, VALUE_AT(ip->a));
    if (!record) RAISE(ERR_FUNCREF);
    if (record->param_count != ip->b) RAISE(ERR_ARGUMENTS);
    callee = static_cast<const TranslatedFunction*>(record->translated);
    SET_INT(ip->a, 0);  // the reference's slot becomes the result slot
    goto enter_callee;
}
enter_callee: {
    // The marker goes where the id or count was; the callee's frame starts at the result slot.
    D[ip->c] = int32_t(RETURN_MARKER_BIT | ip->position);
    F[ip->c] = 1;
    int32_t callee_base = base + ip->a;
    // The landing records the frame count before the callee is pushed, so unwinding to it keeps
    // the caller and drops the callee. With the caller at base 100 and a = 5, the callee's base
    // and the landing's error base are both 105.
    if (ip->flag) state.landings.push_back({callee_base, state.frames.size(), ip + 1});
    state.frames.push_back({callee, ip + 1, callee_base, base + ip->c, bool(ip->flag)});
    base = callee_base;
    RELOAD();
    GO_TO(callee->code.data());
}
// Runs a native on the arguments in slots a + 1 onward, with the stack cut to just past the
// markers, so script calls made by the native can stack their frames above them.
L_CALL_NATIVE: {
    NativeRecord* native = heap->program.natives[size_t(ip->b)];
    int32_t count = native->param_count;
    // Two markers: the call site (for the caller's trace line) and the native itself.
    if (base + ip->c + 2 > heap->stack_capacity && !grow_stack(heap, base + ip->c + 2)) {
        RAISE(ERR_STACK);
    }
    RELOAD();
    D[ip->c] = int32_t(RETURN_MARKER_BIT | ip->position);
    F[ip->c] = 1;
    D[ip->c + 1] = int32_t(RETURN_MARKER_BIT | native->code_position);
    F[ip->c + 1] = 1;
    // The frame's length is kept here and has to be restored on each way out, the failed
    // allocation included.
    int32_t frame_end = heap->stack_length;
    heap->stack_length = base + ip->c + 2;
    // Up to 16 parameters are passed from here, more from the allocator (no destructor may
    // live in this scope: the loop leaves it by indirect jumps).
    Value local[16];
    Value* params = count > 16 ? static_cast<Value*>(std::malloc(sizeof(Value) * size_t(count)))
                               : local;
    if (!params) {
        heap->stack_length = frame_end;
        error_message = "out of memory";
        goto raise_error;
    }
    // The arguments are copied out because the native may grow the stack, which would invalidate
    // pointers into it.
    for (int32_t k = 0; k < count; ++k) params[k] = VALUE_AT(ip->a + 1 + k);
    Value error = NONE_VALUE;
    Value result = native->function(heap, &error, count, params, native->data);
    if (params != local) std::free(params);
    // The result now lives only in a local variable. That holds because nothing allocates between
    // here and the store into a slot, either below or in deliver.
    if (!heap->collecting) clear_temp_roots(heap);
    heap->stack_length = frame_end;
    RELOAD();
    // The markers were flagged like references; clearing both flags retires them before the frame
    // goes on.
    F[ip->c] = 0;
    F[ip->c + 1] = 0;
    // A zero error value means success. A two-result call takes both values into its slots even
    // when there is an error; a one-result call unwinds with it.
    if (error.value == 0 || ip->flag) {
        D[ip->a] = result.value;
        F[ip->a] = uint8_t(result.is_ref);
        if (ip->flag) {
            D[ip->a + 1] = error.value;
            F[ip->a + 1] = uint8_t(error.is_ref);
        }
        RUN_DEFERRED();
        NEXT();
    }
    // The native's error value is passed on unchanged, so this bypasses raise_error, which would
    // build a new one.
    deliver_first = result;
    deliver_second = error;
    goto deliver;
}

L_CREATE_ARRAY: {
    Value array;
    int code = make_array_from_slots(heap, D + ip->a, F + ip->a, ip->b, &array);
    new_code = code;
    new_object = array;
    goto store_new_object;
}
// The base-relative index is passed instead of a pointer, and RELOAD follows, since the stack may
// have moved during the call.
L_CREATE_HASH: {
    Value hash;
    int code = make_hash_from_slots(heap, base + ip->a, ip->b, &hash);
    RELOAD();
    new_code = code;
    new_object = hash;
    goto store_new_object;
}
// Finishes array, hash and string creation: the handlers leave their code and value in new_code
// and new_object. The object is stored in its slot before the temporary roots are emptied, as it
// would otherwise be unreachable when the deferred calls run.
store_new_object:
    // An array, hash or string made from stack slots lands in the first of them.
    if (new_code) {
        error_message = get_error_message(new_code);
        goto raise_error;
    }
    D[ip->a] = new_object.value;
    F[ip->a] = 1;
    FORGET_TEMPORARIES();
    RUN_DEFERRED();
    NEXT();
// Casting the index to unsigned lets one comparison reject both ends: -1 becomes 4294967295, which
// is not below any length.
L_ARRAY_GET:
    element_index = uint32_t(D[ip->b]);
    goto array_get;
L_ARRAY_GET_IMM:
    element_index = uint32_t(ip->b);
array_get: {
    int32_t ref = D[ip->c];
    // A plain integer, or a reference to something that is not an array, ends here with an error
    // instead of being used as an object.
    const ObjectSlot* slot = live_object(heap, ref, F[ip->c]);
    if (!slot || !slot_is_array(slot)) RAISE(ERR_ARRAY);
    uint32_t index = element_index;
    if (index >= uint32_t(slot->length)) RAISE(ERR_BOUNDS);
    Value v = read_elem(slot, index);
    D[ip->a] = v.value;
    F[ip->a] = uint8_t(v.is_ref);
    NEXT();
}
L_ARRAY_SET:
    element_index = uint32_t(D[ip->b]);
    goto array_set;
L_ARRAY_SET_IMM:
    element_index = uint32_t(ip->b);
array_set: {
    int32_t ref = D[ip->a];
    ObjectSlot* slot = live_object(heap, ref, F[ip->a]);
    if (!slot || !slot_is_array(slot)) RAISE(ERR_ARRAY);
    uint32_t index = element_index;
    if (index >= uint32_t(slot->length)) RAISE(ERR_BOUNDS);
    // The common case writes straight into the data. The reference bit is written even for a plain
    // integer, to clear one left by the previous element. Constant, shared and other element types
    // take the general call, which may refuse the write.
    if (slot->type == TYPE_ARRAY32 && !(slot->flags & (SLOT_CONST | SLOT_SHARED))) {
        static_cast<int32_t*>(slot->data)[index] = D[ip->c];
        set_ref_bit(slot->bits, index, F[ip->c]);
        NEXT();
    }
    int code = set_array_elem(heap, Value{ref, 1}, int32_t(index), VALUE_AT(ip->c));
    if (code) RAISE(element_error(code));
    NEXT();
}
L_ARRAY_APPEND: {
    int32_t ref = D[ip->a];
    const ObjectSlot* slot = live_object(heap, ref, F[ip->a]);
    if (!slot || !slot_is_array(slot)) RAISE(ERR_ARRAY);
    int code = append_array_elem(heap, Value{ref, 1}, VALUE_AT(ip->b));
    if (code) RAISE(element_error(code));
    NEXT();
}
L_HASH_GET: {
    int32_t ref = D[ip->c];
    const ObjectSlot* slot = live_object(heap, ref, F[ip->c]);
    if (!slot || !slot_is_hash(slot)) RAISE(ERR_HASH);
    Value v;
    int code = get_hash_elem(heap, Value{ref, 1}, VALUE_AT(ip->b), &v);
    // A missing key has its own error, so a script can tell it from a bad hash or another failure.
    if (code == HASH_KEY_NOT_FOUND) RAISE(ERR_KEY);
    if (code) RAISE(ERR_HASH);
    D[ip->a] = v.value;
    F[ip->a] = uint8_t(v.is_ref);
    NEXT();
}
L_HASH_SET: {
    int32_t ref = D[ip->a];
    const ObjectSlot* slot = live_object(heap, ref, F[ip->a]);
    if (!slot || !slot_is_hash(slot)) RAISE(ERR_HASH);
    int code = set_hash_elem(heap, Value{ref, 1}, VALUE_AT(ip->b), VALUE_AT(ip->c));
    if (code == OUT_OF_MEMORY) RAISE(ERR_MEMORY);
    if (code) RAISE(ERR_HASH);
    NEXT();
}
// A literal key: the short probe settles nearly every lookup, the general one the rest.
L_HASH_GET_CONST: {
    const ObjectSlot* slot = live_object(heap, D[ip->c], F[ip->c]);
    if (!slot || !slot_is_hash(slot)) RAISE(ERR_HASH);
    Value key{ip->b, ip->flag};
    // w is the index of the key's word, with the value in the next one: a key at word 6 has its
    // value at word 7. A negative w after both lookups means the key is absent.
    int64_t w = hash_probe_constant(heap, slot, key, ip->key_probe);
    if (w == HASH_PROBE_UNSURE) w = hash_find_constant(heap, slot, key, ip->key_probe);
    if (w < 0) RAISE(ERR_KEY);
    Value v = hash_word(slot, uint32_t(w) + 1);
    D[ip->a] = v.value;
    F[ip->a] = uint8_t(v.is_ref);
    NEXT();
}
L_HASH_SET_CONST: {
    ObjectSlot* slot = live_object(heap, D[ip->a], F[ip->a]);
    if (!slot || !slot_is_hash(slot)) RAISE(ERR_HASH);
    Value key{ip->b, ip->flag};
    // Replacing the value of a present key, unless this insertion is due to rebuild first.
    if (!hash_rebuild_due(slot)) {
        int64_t w = hash_probe_constant(heap, slot, key, ip->key_probe);
        // Any negative result, absent or unsure, falls through to the general insertion, so
        // HASH_PROBE_UNSURE has to stay negative.
        if (w >= 0) {
            static_cast<int32_t*>(slot->data)[w + 1] = D[ip->c];
            set_ref_bit(slot->bits, uint32_t(w) + 1, F[ip->c]);
            NEXT();
        }
    }
    int code = hash_set_constant(heap, slot, key, ip->key_probe, VALUE_AT(ip->c));
    if (code == OUT_OF_MEMORY) RAISE(ERR_MEMORY);
    if (code) RAISE(ERR_HASH);
    NEXT();
}
// Jumps when the value is zero, whatever its flag, and otherwise falls through.
L_BRANCH:
    if (D[ip->a] == 0) GO_TO(static_cast<const Insn*>(ip->extra));
    NEXT();
L_JUMP:
    GO_TO(static_cast<const Insn*>(ip->extra));
// b indexes the heap's global arrays, not the frame, so the value outlives the call. Value and
// flag have to move together.
L_LOAD_LOCAL:
    D[ip->a] = heap->global_data[ip->b];
    F[ip->a] = heap->global_flags[ip->b];
    NEXT();
L_STORE_LOCAL:
    heap->global_data[ip->b] = D[ip->a];
    heap->global_flags[ip->b] = F[ip->a];
    NEXT();
// Finds the first range whose high end is not below v, which needs the ranges sorted and disjoint.
// With [1,3], [5,5], [8,10] and v = 6 the search stops at the third range; its low end 8 exceeds
// 6, so the fallback is taken.
L_SWITCH: {
    const auto* table = static_cast<const SwitchData*>(ip->extra);
    int32_t v = D[ip->a];
    size_t low = 0, high = table->ranges.size();
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (table->ranges[mid].high < v) low = mid + 1;
        else high = mid;
    }
    if (low < table->ranges.size() && table->ranges[low].low <= v) {
        GO_TO(table->ranges[low].target);
    }
    GO_TO(table->fallback);
}
L_LENGTH: {
    const ObjectSlot* slot = live_object(heap, D[ip->a], F[ip->a]);
    if (!slot) RAISE(ERR_LENGTH);
    // A handle has no elements to count and reports 0. The result replaces the reference in the
    // same slot.
    SET_INT(ip->a, slot_is_handle(slot) ? 0 : slot->length);
    NEXT();
}
L_STRING_CONCAT: {
    Value text;
    int code = concat_slots(heap, base + ip->a, ip->b, &text);
    RELOAD();
    new_code = code;
    new_object = text;
    goto store_new_object;
}

// From here on most operands sit in consecutive slots starting at a, and the result overwrites the
// first of them.
L_MIN: SET_INT(ip->a, D[ip->a] < D[ip->a + 1] ? D[ip->a] : D[ip->a + 1]); NEXT();
L_MAX: SET_INT(ip->a, D[ip->a] > D[ip->a + 1] ? D[ip->a] : D[ip->a + 1]); NEXT();
// The lower bound is tested first, so with crossed bounds a value below lo still yields lo.
L_CLAMP: {
    int32_t v = D[ip->a], lo = D[ip->a + 1], hi = D[ip->a + 2];
    SET_INT(ip->a, v < lo ? lo : v > hi ? hi : v);
    NEXT();
}
// 2147483648 does not fit in an int, so the absolute value of INT32_MIN is an overflow.
L_ABS: {
    int32_t v = D[ip->a];
    if (v == INT32_MIN) RAISE(ERR_OVERFLOW);
    SET_INT(ip->a, v < 0 ? -v : v);
    NEXT();
}
// Adds two unsigned words and a carry taken from the lowest bit of the third slot, leaving the sum
// and the new carry: 0xFFFFFFFF + 1 + 0 gives 0 with carry 1.
L_ADD32: {
    uint64_t sum = uint64_t(uint32_t(D[ip->a])) + uint32_t(D[ip->a + 1]) + (D[ip->a + 2] & 1);
    SET_INT(ip->a, int32_t(uint32_t(sum)));
    SET_INT(ip->a + 1, int32_t(sum >> 32));
    NEXT();
}
// The borrow is added in 64 bits so that 0xFFFFFFFF + 1 does not wrap to 0. For 0 - 1 the result
// is -1 with borrow 1. Both operands are read before the first store overwrites one.
L_SUB32: {
    uint64_t subtrahend = uint64_t(uint32_t(D[ip->a + 1])) + (D[ip->a + 2] & 1);
    uint64_t minuend = uint32_t(D[ip->a]);
    SET_INT(ip->a, int32_t(uint32_t(minuend - subtrahend)));
    SET_INT(ip->a + 1, minuend < subtrahend);
    NEXT();
}
// Each operand is a pair of slots, low word first. The unsigned sum wraps at 64 bits and raises
// nothing.
L_ADD64:
    SET_LONG(ip->a, uint64_t(as_long(D[ip->a], D[ip->a + 1])) +
                        uint64_t(as_long(D[ip->a + 2], D[ip->a + 3])));
    NEXT();
L_SUB64:
    SET_LONG(ip->a, uint64_t(as_long(D[ip->a], D[ip->a + 1])) -
                        uint64_t(as_long(D[ip->a + 2], D[ip->a + 3])));
    NEXT();
L_MUL64: SET_LONG(ip->a, int64_t(D[ip->a]) * int64_t(D[ip->a + 1])); NEXT();
// Going through uint32_t makes the operands unsigned: -1 times -1 gives 0xFFFFFFFE00000001 here,
// but 1 in L_MUL64.
L_UMUL64: SET_LONG(ip->a, uint64_t(uint32_t(D[ip->a])) * uint32_t(D[ip->a + 1])); NEXT();
L_MUL64_LONG:
    SET_LONG(ip->a, uint64_t(as_long(D[ip->a], D[ip->a + 1])) *
                        uint64_t(as_long(D[ip->a + 2], D[ip->a + 3])));
    NEXT();
// Each division gets its own body: two labels on one body share an address, so the body
// could not tell quotient from remainder.
#define SIGNED_DIVISION_64(OPERATOR)                                                          \
    {                                                                                         \
        int64_t x = as_long(D[ip->a], D[ip->a + 1]), y = as_long(D[ip->a + 2], D[ip->a + 3]); \
        if (y == 0) RAISE(ERR_DIVISION);                                                      \
        if (y == -1 && x == INT64_MIN) RAISE(ERR_OVERFLOW);                                   \
        SET_LONG(ip->a, x OPERATOR y);                                                        \
        NEXT();                                                                               \
    }
// No overflow test is needed, as an unsigned quotient never exceeds its dividend.
#define UNSIGNED_DIVISION_64(OPERATOR)                                     \
    {                                                                      \
        uint64_t x = uint64_t(as_long(D[ip->a], D[ip->a + 1]));            \
        uint64_t y = uint64_t(as_long(D[ip->a + 2], D[ip->a + 3]));        \
        if (y == 0) RAISE(ERR_DIVISION);                                   \
        SET_LONG(ip->a, x OPERATOR y);                                     \
        NEXT();                                                            \
    }
L_DIV64: SIGNED_DIVISION_64(/)
L_REM64: SIGNED_DIVISION_64(%)
L_UDIV64: UNSIGNED_DIVISION_64(/)
L_UREM64: UNSIGNED_DIVISION_64(%)
#undef SIGNED_DIVISION_64
#undef UNSIGNED_DIVISION_64
L_FLOAT: SET_FLOAT(ip->a, float(D[ip->a])); NEXT();
// Converting an out-of-range float is undefined in C++, so such values give INT32_MIN. A NaN fails
// both comparisons and ends there too. The upper test is strict because 2147483647 has no exact
// float form.
L_INT: {
    float f = as_float(D[ip->a]);
    SET_INT(ip->a, f >= -2147483648.0f && f < 2147483648.0f ? int32_t(f) : INT32_MIN);
    NEXT();
}
// extra holds the math function's address and has to match the FloatUnary signature, since the
// cast checks nothing.
L_F_UNARY:
    SET_FLOAT(ip->a, reinterpret_cast<FloatUnary>(const_cast<void*>(ip->extra))(as_float(D[ip->a])));
    NEXT();
L_F_BINARY:
    SET_FLOAT(ip->a, reinterpret_cast<FloatBinary>(const_cast<void*>(ip->extra))(as_float(D[ip->a]),
                                                              as_float(D[ip->a + 1])));
    NEXT();
// A NaN value fails both comparisons and comes out unchanged.
L_FCLAMP: {
    float v = as_float(D[ip->a]), lo = as_float(D[ip->a + 1]), hi = as_float(D[ip->a + 2]);
    SET_FLOAT(ip->a, v < lo ? lo : v > hi ? hi : v);
    NEXT();
}
L_DBL_FLOAT: SET_DOUBLE(ip->a, double(as_long(D[ip->a], D[ip->a + 1]))); NEXT();
// Uses the same guard as L_INT at 64 bits: out-of-range values and NaN give INT64_MIN.
L_DBL_INT: {
    double d = as_double(D[ip->a], D[ip->a + 1]);
    SET_LONG(ip->a, d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? int64_t(d)
                                                                             : INT64_MIN);
    NEXT();
}
L_DBL_CONV_DOWN: SET_FLOAT(ip->a, float(as_double(D[ip->a], D[ip->a + 1]))); NEXT();
// Widening needs two slots, so slot a + 1 is overwritten as well.
L_DBL_CONV_UP: SET_DOUBLE(ip->a, double(as_float(D[ip->a]))); NEXT();
L_D_UNARY:
    SET_DOUBLE(ip->a, reinterpret_cast<DoubleUnary>(const_cast<void*>(ip->extra))(as_double(D[ip->a], D[ip->a + 1])));
    NEXT();
L_D_BINARY:
    SET_DOUBLE(ip->a, reinterpret_cast<DoubleBinary>(const_cast<void*>(ip->extra))(
                          as_double(D[ip->a], D[ip->a + 1]), as_double(D[ip->a + 2], D[ip->a + 3])));
    NEXT();
// c selects the comparison. Not-equal is written as the negation of equal, so it is true when
// either side is NaN, while the other five are false.
L_D_CMP: {
    double x = as_double(D[ip->a], D[ip->a + 1]), y = as_double(D[ip->a + 2], D[ip->a + 3]);
    bool r;
    switch (ip->c) {
        case 0: r = x < y; break;
        case 1: r = x <= y; break;
        case 2: r = x > y; break;
        case 3: r = x >= y; break;
        case 4: r = x == y; break;
        default: r = !(x == y); break;
    }
    SET_INT(ip->a, r);
    NEXT();
}
L_DBL_FCLAMP: {
    double v = as_double(D[ip->a], D[ip->a + 1]);
    double lo = as_double(D[ip->a + 2], D[ip->a + 3]), hi = as_double(D[ip->a + 4], D[ip->a + 5]);
    SET_DOUBLE(ip->a, v < lo ? lo : v > hi ? hi : v);
    NEXT();
}
// The bounds are single floats in slots a + 2 and a + 3, widened to double before comparing;
// L_DBL_FCLAMP reads them as doubles from four slots.
L_DBL_FCLAMP_SHORT: {
    double v = as_double(D[ip->a], D[ip->a + 1]);
    double lo = as_float(D[ip->a + 2]), hi = as_float(D[ip->a + 3]);
    SET_DOUBLE(ip->a, v < lo ? lo : v > hi ? hi : v);
    NEXT();
}
L_IS:
    SET_INT(ip->a, classify_value(heap, VALUE_AT(ip->a), ip->c));
    NEXT();
// Most passes only count down, which keeps the clock and the atomic flag out of hot loops; they
// are looked at once the counter runs out, then every 10000 passes.
L_CHECK_TIME: {
    if (--state.time_check_counter > 0) NEXT();
    state.time_check_counter = 10000;
    if (state.stop_requested.load(std::memory_order_relaxed)) {
        // Leaving the counter at 0 makes the next check look again at once, so a script that
        // catches this error is stopped at its next check and not 10000 passes later.
        state.time_check_counter = 0;
        RAISE(ERR_STOP);
    }
    int64_t deadline = heap->time_deadline;
    // Deadlines 0 and -1 both count as no limit here.
    if (deadline != 0 && deadline != -1 && monotonic_microseconds() >= deadline) {
        state.time_check_counter = 0;
        RAISE(ERR_TIME);
    }
    NEXT();
}

raise_error: {
    const char* message = error_message ? error_message : runtime_error_message(error_code);
    // The text is cleared once taken, or a later error raised by code alone would repeat it.
    error_message = nullptr;
    // A two-result call that fails before its callee runs hands the error to itself.
    if (ip->flag && (ip->op == I_CALL_DYNAMIC || ip->op == I_CALL_NATIVE)) {
        // The landing resumes just after the call, at its own result slots, so the script receives
        // the error as its second result instead of being unwound past the call.
        state.landings.push_back({base + ip->a, state.frames.size(), ip + 1});
    }
    Value text = NONE_VALUE;
    {
        // The reserve covers just the making of the message text, and the braces end its lifetime
        // before the jump to deliver.
        ErrorReserve reserve(heap);
        text = create_string(heap, message, -1);
    }
    deliver_first = NONE_VALUE;
    // If even the text cannot be created, the error becomes the integer 1, which is nonzero and so
    // still reads as a failure.
    deliver_second = text.value ? make_error_value(heap, text, ip->position, heap->stack_length, false)
                                : int_value(1);
    goto deliver;
}

deliver: {
    // Cut back to the innermost landing and leave the two values at its error base.
    Landing landing = state.landings.back();
    state.frames.resize(landing.frame_count);
    int32_t at = landing.error_base;
    heap->stack_data[at] = deliver_first.value;
    heap->stack_flags[at] = uint8_t(deliver_first.is_ref);
    heap->stack_data[at + 1] = deliver_second.value;
    heap->stack_flags[at + 1] = uint8_t(deliver_second.is_ref);
    FORGET_TEMPORARIES();
    // A landing without a resume address belongs to the host: the stack ends after the two values,
    // 2 is returned, and the landing is not popped here.
    if (!landing.resume) {
        heap->stack_length = at + 2;
        return 2;
    }
    state.landings.pop_back();
    const Frame& frame = state.frames.back();
    base = frame.base;
    // With base 100, 20 slots and the values at 105 and 106, the flags of 107 to 119 are cleared.
    // Slots from 120 up fall outside stack_length, and L_CHECK_STACK clears them when a frame
    // claims them again.
    int32_t end = base + frame.function->frame_slots;
    // The abandoned frames' values (and the call's marker) must not be seen as live.
    if (end > at + 2) std::memset(heap->stack_flags + at + 2, 0, size_t(end - at - 2));
    heap->stack_length = end;
    RELOAD();
    // Deferred calls wait until the length, base and both values are in place, because they run on
    // this same stack and may move it.
    RUN_DEFERRED();
    GO_TO(landing.resume);
}

#undef RELOAD
#undef DISPATCH
#undef NEXT
#undef GO_TO
#undef RAISE
#undef SET_INT
#undef SET_FLOAT
#undef SET_DOUBLE
#undef SET_LONG
#undef VALUE_AT
#undef FORGET_TEMPORARIES
#undef RUN_DEFERRED
}
