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

#include "runtime/instructions.h"
#include "runtime/program.h"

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
                                    // I_MOVE: MOVE_PUSH or MOVE_POP; hash _CONST forms: the
                                    // key's reference flag
    uint32_t key_probe = 0;         // hash _CONST forms: the key's probe start
    const void* extra = nullptr;    // jump target, switch data or maths function
    const void* code = nullptr;     // the machine code of this instruction, if translated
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
