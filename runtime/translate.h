// The pre-decoded form of a function that the interpreter runs. Every bytecode instruction
// becomes at most one Insn whose operands are slots of the frame (offsets from the frame's
// base, known statically because the stack depth at every instruction is known), constants,
// or resolved jump targets. Pops, offsets and counts consumed at translation cost nothing
// at run time.
//
// Frame layout: base + 0 is the result slot, base + 1 .. N the parameters, base + N + 1 the
// caller's return marker, and the function's own values from base + N + 2 on. The bytecode
// counts slots without the marker; translation adds one to every slot above the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/program.h"

enum IOp : uint16_t {
    I_CHECK_STACK, I_MOVE, I_CONST, I_CONST_STRING,
    I_ADD, I_SUB, I_MUL, I_ADD_MOD, I_SUB_MOD, I_MUL_MOD, I_DIV, I_REM,
    I_SHL, I_SHR, I_USHR, I_AND, I_OR, I_XOR,
    I_LT, I_LE, I_GT, I_GE, I_EQ, I_NE, I_EQ_VALUE, I_NE_VALUE, I_BITNOT, I_LOGNOT,
    I_INC, I_DEC,
    I_FLOAT_ADD, I_FLOAT_SUB, I_FLOAT_MUL, I_FLOAT_DIV,
    I_FLOAT_LT, I_FLOAT_LE, I_FLOAT_GT, I_FLOAT_GE, I_FLOAT_EQ, I_FLOAT_NE,
    I_RETURN, I_RETURN2,
    I_CALL_DIRECT, I_CALL_DYNAMIC, I_CALL_NATIVE,
    I_CREATE_ARRAY, I_CREATE_HASH, I_ARRAY_GET, I_ARRAY_SET, I_ARRAY_APPEND,
    I_HASH_GET, I_HASH_SET,
    I_BRANCH, I_JUMP, I_LOAD_LOCAL, I_STORE_LOCAL, I_SWITCH, I_LENGTH, I_STRING_CONCAT,
    I_MIN, I_MAX, I_CLAMP, I_ABS, I_ADD32, I_SUB32, I_ADD64, I_SUB64, I_MUL64, I_UMUL64,
    I_MUL64_LONG, I_DIV64, I_UDIV64, I_REM64, I_UREM64, I_FLOAT, I_INT,
    I_F_UNARY, I_F_BINARY, I_FCLAMP,
    I_DBL_FLOAT, I_DBL_INT, I_DBL_CONV_DOWN, I_DBL_CONV_UP, I_D_UNARY, I_D_BINARY, I_D_CMP,
    I_DBL_FCLAMP, I_DBL_FCLAMP_SHORT, I_IS, I_CHECK_TIME,
    // An operation with its second operand folded in as a constant (`b`).
    I_ADD_IMM, I_SUB_IMM, I_LT_IMM, I_LE_IMM, I_GT_IMM, I_GE_IMM,
    I_MUL_IMM, I_DIV_IMM, I_REM_IMM, I_SHL_IMM, I_SHR_IMM, I_USHR_IMM,
    I_AND_IMM, I_OR_IMM, I_XOR_IMM, I_EQ_IMM, I_NE_IMM,
    // A comparison fused with the branch that takes its result: jump to `extra` when the
    // comparison of c with b (a slot, or the constant for _IMM) is false.
    I_JF_LT, I_JF_LE, I_JF_GT, I_JF_GE, I_JF_EQ, I_JF_NE,
    I_JF_LT_IMM, I_JF_LE_IMM, I_JF_GT_IMM, I_JF_GE_IMM, I_JF_EQ_IMM, I_JF_NE_IMM,
    I_JF_EQ_VALUE, I_JF_NE_VALUE,
    // Element access at a constant index (`b`), as records address their fields.
    I_ARRAY_GET_IMM, I_ARRAY_SET_IMM,
    I_COUNT
};

struct SwitchRange {
    int32_t low, high;
    const struct Insn* target;
};
struct SwitchData {
    std::vector<SwitchRange> ranges;  // sorted, disjoint
    const struct Insn* fallback;
};

// Binary operations take three operands: the result goes to slot a, the left operand comes
// from slot c and the right one from slot b (or b is the constant of an _IMM form). The
// stack code they come from has c == a; the peephole pass points c and b at the slots the
// operands were loaded from and a at the variable the result is stored to.
struct Insn {
    const void* handler = nullptr;  // the interpreter's code for `op`
    int32_t a = 0, b = 0, c = 0;    // frame offsets, constants or counts, by operation
    uint32_t position = 0;          // code position after the bytecode instruction
    uint16_t op = 0;
    uint8_t flag = 0;               // I_CONST: the reference flag; call forms: two results;
                                    // I_MOVE: MOVE_PUSH or MOVE_POP
    const void* extra = nullptr;    // jump target, switch data or maths function
};

// What the stack did around an I_MOVE: a load pushed a copy (the destination is a fresh
// temporary), a store popped its source (the source is dead afterwards).
constexpr uint8_t MOVE_PUSH = 1;
constexpr uint8_t MOVE_POP = 2;

struct TranslatedFunction {
    std::vector<Insn> code;
    std::vector<SwitchData> switches;
    int32_t params = 0;
    int32_t frame_slots = 0;  // result, parameters, marker and the function's own values
    const FunctionRecord* record = nullptr;
};

// The interpreter's handler addresses by IOp.
const void* const* interpreter_handlers();

// Translates one function; nullptr on success, else the message of what is wrong.
const char* translate_function(Heap* heap, FunctionRecord* function);
