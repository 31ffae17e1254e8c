// The interpreter's instruction set, listed once. The opcode enum, the interpreter's label
// table, the slot shapes the peephole pass looks through and the translator's one-to-one
// mappings from bytecode are all expanded from ORIEL_INSTRUCTIONS, so their order cannot
// drift. Adding an instruction is one line here, its handler (label L_NAME) in
// interpreter.cpp and, for an OWN instruction, the translator code that emits it.
#pragma once

#include <cstdint>

// Which frame slots an instruction reads, writes and pops, as the peephole pass sees it.
enum class Shape : uint8_t {
    OTHER,            // anything the pass does not look through
    FLOW,             // jumps and switches: the scan stops there
    BINARY,           // reads c and b, writes a
    BINARY_IMM,       // reads c, writes a
    UNARY,            // reads c, writes a
    MOVE,             // reads b, writes a
    CONST,            // writes a
    IN_PLACE,         // reads and writes a
    BRANCH,           // reads a and pops it
    TEST,             // reads c and b, pops both
    TEST_IMM,         // reads c, pops it
    ELEMENT_SET,      // reads a, b and c, pops all three
    ELEMENT_SET_IMM,  // reads a and c, pops both
    POP_A_B,          // reads a and b, pops both (append)
    POP_A,            // reads a and pops it (store to a global)
};

// X(NAME, SHAPE, FROM, SOURCE): the instruction I_NAME with the slot shape Shape::SHAPE,
// translated from
//   STACK  the stack bytecode OP_SOURCE, both operands popped and the result pushed;
//   IMM    OP_SOURCE whose right operand is the constant just before it;
//   EXT    the extended bytecode EXT_SOURCE, working on the slots it pops;
//   OWN    a case of its own in the translator or the peephole pass (SOURCE empty).
// Comparisons with fused tests (JF_*) are made by the peephole pass from the comparison and
// the branch after it: jump to `extra` when the comparison of c with b is false.
#define ORIEL_INSTRUCTIONS(X)                               \
    X(CHECK_STACK, OTHER, OWN, )                            \
    X(MOVE, MOVE, OWN, )                                    \
    X(CONST, CONST, OWN, )                                  \
    X(CONST_STRING, IN_PLACE, OWN, )                        \
    X(ADD, BINARY, STACK, ADD)                              \
    X(SUB, BINARY, STACK, SUB)                              \
    X(MUL, BINARY, STACK, MUL)                              \
    X(ADD_MOD, BINARY, STACK, ADD_MOD)                      \
    X(SUB_MOD, BINARY, STACK, SUB_MOD)                      \
    X(MUL_MOD, BINARY, STACK, MUL_MOD)                      \
    X(DIV, BINARY, STACK, DIV)                              \
    X(REM, BINARY, STACK, REM)                              \
    X(SHL, BINARY, STACK, SHL)                              \
    X(SHR, BINARY, STACK, SHR)                              \
    X(USHR, BINARY, STACK, USHR)                            \
    X(AND, BINARY, STACK, AND)                              \
    X(OR, BINARY, STACK, OR)                                \
    X(XOR, BINARY, STACK, XOR)                              \
    X(LT, BINARY, STACK, LT)                                \
    X(LE, BINARY, STACK, LE)                                \
    X(GT, BINARY, STACK, GT)                                \
    X(GE, BINARY, STACK, GE)                                \
    X(EQ, BINARY, STACK, EQ)                                \
    X(NE, BINARY, STACK, NE)                                \
    X(EQ_VALUE, BINARY, STACK, EQ_VALUE)                    \
    X(NE_VALUE, BINARY, STACK, NE_VALUE)                    \
    X(BITNOT, UNARY, OWN, )                                 \
    X(LOGNOT, UNARY, OWN, )                                 \
    X(INC, IN_PLACE, OWN, )                                 \
    X(DEC, IN_PLACE, OWN, )                                 \
    X(FLOAT_ADD, BINARY, STACK, FLOAT_ADD)                  \
    X(FLOAT_SUB, BINARY, STACK, FLOAT_SUB)                  \
    X(FLOAT_MUL, BINARY, STACK, FLOAT_MUL)                  \
    X(FLOAT_DIV, BINARY, STACK, FLOAT_DIV)                  \
    X(FLOAT_LT, BINARY, STACK, FLOAT_LT)                    \
    X(FLOAT_LE, BINARY, STACK, FLOAT_LE)                    \
    X(FLOAT_GT, BINARY, STACK, FLOAT_GT)                    \
    X(FLOAT_GE, BINARY, STACK, FLOAT_GE)                    \
    X(FLOAT_EQ, BINARY, STACK, FLOAT_EQ)                    \
    X(FLOAT_NE, BINARY, STACK, FLOAT_NE)                    \
    X(RETURN, OTHER, OWN, )                                 \
    X(RETURN2, OTHER, OWN, )                                \
    X(CALL_DIRECT, OTHER, OWN, )                            \
    X(CALL_DYNAMIC, OTHER, OWN, )                           \
    X(CALL_NATIVE, OTHER, OWN, )                            \
    X(CREATE_ARRAY, OTHER, OWN, )                           \
    X(CREATE_HASH, OTHER, OWN, )                            \
    X(ARRAY_GET, BINARY, STACK, ARRAY_GET)                  \
    X(ARRAY_SET, ELEMENT_SET, OWN, )                        \
    X(ARRAY_APPEND, POP_A_B, OWN, )                         \
    X(HASH_GET, BINARY, STACK, HASH_GET)                    \
    X(HASH_SET, ELEMENT_SET, OWN, )                         \
    X(BRANCH, BRANCH, OWN, )                                \
    X(JUMP, FLOW, OWN, )                                    \
    X(LOAD_LOCAL, CONST, OWN, )                             \
    X(STORE_LOCAL, POP_A, OWN, )                            \
    X(SWITCH, FLOW, OWN, )                                  \
    X(LENGTH, OTHER, OWN, )                                 \
    X(STRING_CONCAT, OTHER, OWN, )                          \
    X(MIN, OTHER, EXT, MIN)                                 \
    X(MAX, OTHER, EXT, MAX)                                 \
    X(CLAMP, OTHER, EXT, CLAMP)                             \
    X(ABS, OTHER, EXT, ABS)                                 \
    X(ADD32, OTHER, EXT, ADD32)                             \
    X(SUB32, OTHER, EXT, SUB32)                             \
    X(ADD64, OTHER, EXT, ADD64)                             \
    X(SUB64, OTHER, EXT, SUB64)                             \
    X(MUL64, OTHER, EXT, MUL64)                             \
    X(UMUL64, OTHER, EXT, UMUL64)                           \
    X(MUL64_LONG, OTHER, EXT, MUL64_LONG)                   \
    X(DIV64, OTHER, EXT, DIV64)                             \
    X(UDIV64, OTHER, EXT, UDIV64)                           \
    X(REM64, OTHER, EXT, REM64)                             \
    X(UREM64, OTHER, EXT, UREM64)                           \
    X(FLOAT, OTHER, EXT, FLOAT)                             \
    X(INT, OTHER, EXT, INT)                                 \
    X(F_UNARY, OTHER, OWN, )    /* extra: the function */   \
    X(F_BINARY, OTHER, OWN, )   /* extra: the function */   \
    X(FCLAMP, OTHER, EXT, FCLAMP)                           \
    X(DBL_FLOAT, OTHER, EXT, DBL_FLOAT)                     \
    X(DBL_INT, OTHER, EXT, DBL_INT)                         \
    X(DBL_CONV_DOWN, OTHER, EXT, DBL_CONV_DOWN)             \
    X(DBL_CONV_UP, OTHER, EXT, DBL_CONV_UP)                 \
    X(D_UNARY, OTHER, OWN, )    /* extra: the function */   \
    X(D_BINARY, OTHER, OWN, )   /* extra: the function */   \
    X(D_CMP, OTHER, OWN, )      /* c: which comparison */   \
    X(DBL_FCLAMP, OTHER, EXT, DBL_FCLAMP)                   \
    X(DBL_FCLAMP_SHORT, OTHER, EXT, DBL_FCLAMP_SHORT)       \
    X(IS, OTHER, OWN, )         /* c: which kind */         \
    X(CHECK_TIME, OTHER, OWN, )                             \
    X(ADD_IMM, BINARY_IMM, IMM, ADD)                        \
    X(SUB_IMM, BINARY_IMM, IMM, SUB)                        \
    X(LT_IMM, BINARY_IMM, IMM, LT)                          \
    X(LE_IMM, BINARY_IMM, IMM, LE)                          \
    X(GT_IMM, BINARY_IMM, IMM, GT)                          \
    X(GE_IMM, BINARY_IMM, IMM, GE)                          \
    X(MUL_IMM, BINARY_IMM, IMM, MUL)                        \
    X(DIV_IMM, BINARY_IMM, IMM, DIV)                        \
    X(REM_IMM, BINARY_IMM, IMM, REM)                        \
    X(SHL_IMM, BINARY_IMM, IMM, SHL)                        \
    X(SHR_IMM, BINARY_IMM, IMM, SHR)                        \
    X(USHR_IMM, BINARY_IMM, IMM, USHR)                      \
    X(AND_IMM, BINARY_IMM, IMM, AND)                        \
    X(OR_IMM, BINARY_IMM, IMM, OR)                          \
    X(XOR_IMM, BINARY_IMM, IMM, XOR)                        \
    X(EQ_IMM, BINARY_IMM, IMM, EQ)                          \
    X(NE_IMM, BINARY_IMM, IMM, NE)                          \
    X(JF_LT, TEST, OWN, )                                   \
    X(JF_LE, TEST, OWN, )                                   \
    X(JF_GT, TEST, OWN, )                                   \
    X(JF_GE, TEST, OWN, )                                   \
    X(JF_EQ, TEST, OWN, )                                   \
    X(JF_NE, TEST, OWN, )                                   \
    X(JF_LT_IMM, TEST_IMM, OWN, )                           \
    X(JF_LE_IMM, TEST_IMM, OWN, )                           \
    X(JF_GT_IMM, TEST_IMM, OWN, )                           \
    X(JF_GE_IMM, TEST_IMM, OWN, )                           \
    X(JF_EQ_IMM, TEST_IMM, OWN, )                           \
    X(JF_NE_IMM, TEST_IMM, OWN, )                           \
    X(JF_EQ_VALUE, TEST, OWN, )                             \
    X(JF_NE_VALUE, TEST, OWN, )                             \
    X(ARRAY_GET_IMM, BINARY_IMM, IMM, ARRAY_GET)            \
    X(ARRAY_SET_IMM, ELEMENT_SET_IMM, OWN, )                \
    /* a literal key in b and flag, its probe start in key_probe: c{key} -> a, a{key} = c */ \
    X(HASH_GET_CONST, BINARY_IMM, OWN, )                    \
    X(HASH_SET_CONST, ELEMENT_SET_IMM, OWN, )

enum IOp : uint16_t {
#define ORIEL_INSTRUCTION_ENUM(name, shape, from, source) I_##name,
    ORIEL_INSTRUCTIONS(ORIEL_INSTRUCTION_ENUM)
#undef ORIEL_INSTRUCTION_ENUM
    I_COUNT
};

// The slot shape of every instruction, by IOp.
inline constexpr Shape INSTRUCTION_SHAPES[I_COUNT] = {
#define ORIEL_INSTRUCTION_SHAPE(name, shape, from, source) Shape::shape,
    ORIEL_INSTRUCTIONS(ORIEL_INSTRUCTION_SHAPE)
#undef ORIEL_INSTRUCTION_SHAPE
};

inline Shape instruction_shape(uint16_t op) {
    return op < I_COUNT ? INSTRUCTION_SHAPES[op] : Shape::OTHER;
}
