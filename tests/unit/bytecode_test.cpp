// The opcode tables against the documented numbers, and the emission building blocks through
// the bytes they write: constant forms, slot access, jumps, loops, switch tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytecode.h"

namespace {

// Copies the written range, data up to data + size, so emitted code can be compared with a literal
// byte list; reserved capacity beyond size stays out. The two pointers cannot convert to uint8_t
// elements, so the braces select the iterator-range constructor, and an empty buffer gives an
// empty vector.
std::vector<uint8_t> bytes_of(const CodeBuffer& b) { return {b.data, b.data + b.size}; }

// Samples the table instead of walking it. For the families that fill a span of opcodes both ends
// are listed, such as 128 and 191 for store or 192 and 255 for load, so a boundary that moves by
// one shows up as a wrong name.
TEST(Bytecode, OpcodeTableMatchesTheDocumentedNumbers) {
    struct Case {
        int opcode;
        const char* name;
        int operand_bytes;
        bool line_entry;
    } cases[] = {
        {0, "pop", 0, false},           {1, "popn", 0, false},
        {3, "storen", 0, false},        {4, "add", 0, true},
        {7, "add_mod", 0, false},       {11, "rem", 0, true},
        {14, "ushr", 0, false},         {22, "eq", 0, false},
        {25, "ne_value", 0, false},     {27, "lognot", 0, false},
        {28, "inc", 1, true},           {29, "dec", 1, true},
        {33, "float_div", 0, false},    {39, "float_ne", 0, false},
        {40, "return", 0, false},       {41, "return2", 0, false},
        {42, "call_direct", 0, true},   {44, "call_native", 0, true},
        {46, "call2_dynamic", 0, true}, {48, "clean_call2", 0, false},
        {49, "create_array", 0, true},  {53, "array_append", 0, true},
        {55, "hash_set", 0, true},      {56, "const_p8", 1, false},
        {59, "const_n16", 2, false},    {60, "const_i32", 4, false},
        {61, "const_f32", 4, false},    {62, "const", 0, false},
        {95, "const", 0, false},        {96, "branch", 1, false},
        {103, "branch", 1, false},      {104, "jump", 1, false},
        {111, "jump", 1, false},        {112, "branch_long", 4, false},
        {113, "jump_long", 4, false},   {114, "loop_i8", 1, false},
        {115, "loop_i16", 2, false},    {116, "loop_i32", 4, false},
        {117, "load_local", 4, false},  {118, "store_local", 4, false},
        {119, "switch", 4, false},      {120, "length", 0, true},
        {121, "const_string", 0, false}, {122, "string_concat", 0, true},
        {124, "check_stack", 2, false}, {125, "extended", 1, false},
        {126, "const", 0, false},       {127, "const", 0, false},
        {128, "store", 0, false},       {191, "store", 0, false},
        {192, "load", 0, false},        {255, "load", 0, false},
    };
    for (const Case& c : cases) {
        // The number is kept as an int in the row and narrowed just for the lookup, so a failing
        // row prints 62 and not the character with that code.
        const OpInfo& info = opcode_info(uint8_t(c.opcode));
        EXPECT_STREQ(info.name, c.name) << c.opcode;
        EXPECT_EQ(operand_size(info.operand), c.operand_bytes) << c.opcode;
        // The mask leaves the flag's own bit value, which need not be 1, so it is reduced to bool
        // before the comparison.
        EXPECT_EQ(bool(info.flags & OPF_LINE_ENTRY), c.line_entry) << c.opcode;
        EXPECT_TRUE(info.flags & OPF_ASSIGNED) << c.opcode;
    }
    // 123 is a gap between string_concat at 122 and check_stack at 124. The lookup still returns
    // an entry for it, and the cleared OPF_ASSIGNED bit is what tells a gap from a real
    // instruction.
    EXPECT_FALSE(opcode_info(123).flags & OPF_ASSIGNED);
}

// These numbers are the operand byte of opcode 125, a numbering separate from the main table.
// Stack effects are checked as well, because they differ between neighbours: clamp takes 3 values
// and leaves 1, while add32 takes 3 and leaves 2.
TEST(Bytecode, ExtendedTableMatchesTheDocumentedNumbers) {
    struct Case {
        int byte;
        const char* name;
        int pops, pushes;
        bool line_entry;
    } cases[] = {
        {0, "min", 2, 1, false},          {2, "clamp", 3, 1, false},
        {3, "abs", 1, 1, true},           {4, "add32", 3, 2, false},
        {6, "add64", 4, 2, false},        {8, "mul64", 2, 2, false},
        {10, "mul64_long", 4, 2, false},  {11, "div64", 4, 2, true},
        {14, "urem64", 4, 2, true},       {15, "float", 1, 1, false},
        {16, "int", 1, 1, false},         {20, "fclamp", 3, 1, false},
        {23, "round", 1, 1, false},       {24, "pow", 2, 1, false},
        {25, "sqrt", 1, 1, false},        {36, "atan", 1, 1, false},
        {37, "atan2", 2, 1, false},       {38, "dbl_float", 2, 2, false},
        {40, "dbl_conv_down", 2, 1, false}, {41, "dbl_conv_up", 1, 2, false},
        {45, "dbl_div", 4, 2, false},     {46, "dbl_cmp_lt", 4, 1, false},
        {51, "dbl_cmp_ne", 4, 1, false},  {55, "dbl_fclamp", 6, 2, false},
        {56, "dbl_fclamp_short", 4, 2, false}, {59, "dbl_round", 2, 2, false},
        {60, "dbl_pow", 4, 2, false},     {61, "dbl_sqrt", 2, 2, false},
        {72, "dbl_atan", 2, 2, false},    {73, "dbl_atan2", 4, 2, false},
        {74, "is_int", 1, 1, false},      {83, "is_handle", 1, 1, false},
        {84, "check_time_limit", 0, 0, true},
    };
    for (const Case& c : cases) {
        const OpInfo& info = extended_info(uint8_t(c.byte));
        EXPECT_STREQ(info.name, c.name) << c.byte;
        EXPECT_EQ(info.pops, c.pops) << c.byte;
        EXPECT_EQ(info.pushes, c.pushes) << c.byte;
        EXPECT_EQ(bool(info.flags & OPF_LINE_ENTRY), c.line_entry) << c.byte;
    }
    // 84 is the highest row above, so 85 tests the first number past it and 255 the end of the
    // byte range.
    EXPECT_FALSE(extended_info(85).flags & OPF_ASSIGNED);
    EXPECT_FALSE(extended_info(255).flags & OPF_ASSIGNED);
}

// One-byte constants have the opcode value + 63: -1 gives 62, 32 gives 95 and 64 gives 127. Values
// 33 to 62 would land on 96 to 125, which other instructions use, so they need an operand. The P
// forms store value - 1 and the N forms store -1 - value, which lets one byte reach 256 and -256.
// The I32 form stores the value unchanged.
TEST(Bytecode, ConstantsTakeTheShortestForm) {
    struct Case {
        int32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {-1, {62}},
        {0, {63}},
        {32, {95}},
        {63, {126}},
        {64, {127}},
        {33, {OP_CONST_P8, 32}},
        {65, {OP_CONST_P8, 64}},
        {62, {OP_CONST_P8, 61}},
        {256, {OP_CONST_P8, 255}},
        {-2, {OP_CONST_N8, 1}},
        {-256, {OP_CONST_N8, 255}},
        {257, {OP_CONST_P16, 0, 1}},
        {65536, {OP_CONST_P16, 0xFF, 0xFF}},
        {-257, {OP_CONST_N16, 0, 1}},
        {-65536, {OP_CONST_N16, 0xFF, 0xFF}},
        {65537, {OP_CONST_I32, 1, 0, 1, 0}},
        {-65537, {OP_CONST_I32, 0xFF, 0xFF, 0xFE, 0xFF}},
        {INT_MIN, {OP_CONST_I32, 0, 0, 0, 0x80}},
    };
    for (const Case& c : cases) {
        CodeBuffer b;
        emit_int_constant(&b, c.value);
        EXPECT_EQ(bytes_of(b), c.bytes) << c.value;
        // The size is computed without emitting anything, so it has to agree with the emitter for
        // each form, or positions planned from it would be off.
        EXPECT_EQ(int_constant_size(c.value), int(c.bytes.size())) << c.value;
        Instruction in;
        ASSERT_TRUE(decode_instruction(b.data, b.size, &in));
        // Decoding undoes the bias of the stored operand: bytes 0, 1 after OP_CONST_P16 read as
        // 256 and come back as 257.
        EXPECT_EQ(in.operand, c.value) << c.value;
        EXPECT_EQ(in.length, int(b.size)) << c.value;
    }
}

// The range crosses the changes of form at 256/257 and 65536/65537 on both signs, so a gap or
// overlap between neighbouring forms cannot hide between hand-picked values. ASSERT ends the test
// at the first bad value instead of reporting up to 140001 of them.
TEST(Bytecode, ConstantRoundTripOverTheFormBoundaries) {
    for (int64_t v = -70000; v <= 70000; v++) {
        CodeBuffer b;
        emit_int_constant(&b, int32_t(v));
        Instruction in;
        ASSERT_TRUE(decode_instruction(b.data, b.size, &in));
        ASSERT_EQ(in.operand, v);
        ASSERT_EQ(in.length, int(b.size));
        // Whichever form was chosen, the instruction has to declare exactly one pushed value,
        // since the forms stand in for one another.
        ASSERT_EQ(opcode_info(in.opcode).pushes, 1);
    }
}

// The instruction is five bytes long, so lengths 0 to 4 must be refused, including 0, where not
// even the opcode is there. The bytes past n do exist in the array, so the refusal has to come
// from the length passed in.
TEST(Bytecode, DecodingRefusesTruncatedOperands) {
    const uint8_t code[] = {OP_CONST_I32, 1, 2, 3, 4};
    Instruction in;
    for (size_t n = 0; n < sizeof code; n++) EXPECT_FALSE(decode_instruction(code, n, &in)) << n;
    EXPECT_TRUE(decode_instruction(code, sizeof code, &in));
}

// Slots -64 to -1 are part of the opcode: load is 256 + slot and store is 192 + slot. Other slots
// are pushed as a constant for loadn or storen. That constant is slot - 1, because pushing it
// moves the top by one: slot -65 pushes -66, stored as 65, and slot 1 pushes 0, which is opcode
// 63.
TEST(Bytecode, SlotAccessForms) {
    struct Case {
        bool store;
        int32_t slot;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {false, -1, {255}},
        {false, -64, {192}},
        {false, -65, {OP_CONST_N8, 65, OP_LOADN}},
        {false, 1, {63, OP_LOADN}},  // the read-back after an element store
        {true, -1, {191}},
        {true, -64, {128}},
        {true, -65, {OP_CONST_N8, 65, OP_STOREN}},
    };
    for (const Case& c : cases) {
        CodeBuffer b;
        if (c.store) emit_store_slot(&b, c.slot);
        else emit_load_slot(&b, c.slot);
        EXPECT_EQ(bytes_of(b), c.bytes) << c.store << " " << c.slot;
    }
    // Up to two values are dropped with plain pops. From three on, a constant and popn are
    // shorter: 3 is opcode 66 and popn. For 300 the sixteen-bit operand holds 299, which is 43 + 1
    // * 256.
    struct Drop {
        int32_t count;
        std::vector<uint8_t> bytes;
    } drops[] = {{0, {}}, {1, {0}}, {2, {0, 0}}, {3, {66, OP_POPN}}, {300, {58, 43, 1, OP_POPN}}};
    for (const Drop& d : drops) {
        CodeBuffer b;
        emit_drop(&b, d.count);
        EXPECT_EQ(bytes_of(b), d.bytes) << d.count;
    }
}

// The distance is spread over the low three bits of the opcode byte and the eight bits of the
// operand byte, which is why branch and jump each occupy eight opcodes. It counts from the end of
// the two-byte instruction, so 0 means the next instruction and 2047 is the limit.
TEST(Bytecode, ShortForwardJumpsCarryElevenBits) {
    for (uint32_t distance : {0u, 1u, 255u, 256u, 1000u, 2047u}) {
        for (JumpKind kind : {JumpKind::BRANCH, JumpKind::JUMP}) {
            CodeBuffer b;
            // A leading pop puts the jump at offset 1, so code that ignored the jump's own
            // position would give a wrong target.
            emit_op(&b, OP_POP);
            uint32_t at = emit_forward_jump(&b, kind, false);
            // The target may lie beyond the bytes written so far; patching stores the distance and
            // needs no code at the destination.
            ASSERT_EQ(patch_forward_jump(&b, at, at + 2 + distance), PatchResult::OK);
            Instruction in;
            ASSERT_TRUE(decode_instruction(b.data + at, b.size - at, &in));
            EXPECT_EQ(in.operand, distance);
            EXPECT_EQ(jump_target(at, in), at + 2 + distance);
            // Clearing the low three bits removes the distance part and leaves the first opcode of
            // the family, 96 or 104.
            EXPECT_EQ(b.data[at] & ~7, kind == JumpKind::BRANCH ? OP_BRANCH : OP_JUMP);
        }
    }
    CodeBuffer b;
    uint32_t at = emit_forward_jump(&b, JumpKind::JUMP, false);
    // The jump starts at 0 and ends at 2, so this distance is 2048, one more than eleven bits
    // hold. The target 1 below lies inside the jump itself and gives -1, which a forward jump
    // cannot express.
    EXPECT_EQ(patch_forward_jump(&b, at, 2 + 2048), PatchResult::TOO_FAR);
    EXPECT_EQ(patch_forward_jump(&b, at, 1), PatchResult::NEGATIVE);
}

// The long form is written with a zero operand that patching fills in later. It is five bytes
// long, so target 5 + 100000 gives the distance 100000, and target 4 is one byte short of the end
// and counts as negative.
TEST(Bytecode, LongForwardJumps) {
    CodeBuffer b;
    uint32_t at = emit_forward_jump(&b, JumpKind::BRANCH, true);
    EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{OP_BRANCH_LONG, 0, 0, 0, 0}));
    ASSERT_EQ(patch_forward_jump(&b, at, 5 + 100000), PatchResult::OK);
    Instruction in;
    ASSERT_TRUE(decode_instruction(b.data, b.size, &in));
    EXPECT_EQ(jump_target(0, in), 5 + 100000);
    EXPECT_EQ(patch_forward_jump(&b, at, 4), PatchResult::NEGATIVE);
}

// The operand is the body length plus one, measured back from the byte after the opcode, so it
// does not depend on how wide the operand turns out to be. A body of 254 gives 255 and fits one
// byte; 255 gives 256 and needs two; 0xFFFF gives 65536 and needs four.
TEST(Bytecode, BackwardLoopsTakeTheSmallestForm) {
    struct Case {
        uint32_t body;  // bytes between the loop target and the loop instruction
        uint8_t opcode;
    } cases[] = {{0, OP_LOOP_I8},      {254, OP_LOOP_I8},       {255, OP_LOOP_I16},
                 {0xFFFE, OP_LOOP_I16}, {0xFFFF, OP_LOOP_I32}, {200000, OP_LOOP_I32}};
    for (const Case& c : cases) {
        CodeBuffer b;
        emit_op(&b, OP_POP);
        uint32_t target = b.size;
        uint8_t* body = code_buffer_grow(&b, c.body);
        // Growing by zero bytes may return null without that being a failure, so null is an error
        // just for a body that has bytes, and the fill below is skipped for an empty one.
        ASSERT_TRUE(body || c.body == 0);
        if (c.body) memset(body, OP_POP, c.body);
        uint32_t at = b.size;
        emit_loop(&b, target);
        EXPECT_EQ(b.data[at], c.opcode) << c.body;
        Instruction in;
        ASSERT_TRUE(decode_instruction(b.data + at, b.size - at, &in));
        EXPECT_EQ(in.operand, int64_t(c.body) + 1) << c.body;
        EXPECT_EQ(jump_target(at, in), target) << c.body;
    }
}

// The pop and the 1023 reserved bytes fill 1024 exactly, which must not enlarge the buffer yet;
// the next byte must, and it doubles the capacity to 2048.
TEST(Bytecode, CodeBufferDoublesFromTheInitialCapacity) {
    CodeBuffer b;
    emit_op(&b, OP_POP);
    EXPECT_EQ(b.capacity, CODE_BUFFER_INITIAL_CAPACITY);
    ASSERT_NE(code_buffer_grow(&b, 1023), nullptr);
    EXPECT_EQ(b.capacity, 1024u);
    emit_op(&b, OP_POP);
    EXPECT_EQ(b.capacity, 2048u);
    EXPECT_EQ(b.size, 1025u);
}

// A buffer filled exactly to the limit is still good. The next byte sets the status and leaves
// size as it was, so a refused write adds nothing.
TEST(Bytecode, CodeBufferStopsAtTheStoreLimit) {
    CodeBuffer b;
    ASSERT_NE(code_buffer_grow(&b, CODE_STORE_LIMIT), nullptr);
    EXPECT_TRUE(b.ok());
    emit_op(&b, OP_POP);
    EXPECT_EQ(b.status, BufferStatus::LIMIT_REACHED);
    EXPECT_EQ(b.size, CODE_STORE_LIMIT);
    emit_line(&b, 3);  // a failed buffer drops every later write
    EXPECT_EQ(b.line_count, 0u);
    // A reset clears the failure and sets the position of the first byte; with nothing written
    // yet, position() is that base.
    code_buffer_reset(&b, 7);
    EXPECT_TRUE(b.ok());
    EXPECT_EQ(b.position(), 7u);
}

// An entry holds the position after the flagged instruction, not its start. The four one-byte
// instructions lie at 100 to 103, so add at 101 is recorded as 102 and call_direct at 103 as 104;
// add_mod and pop carry no flag and leave no entry.
TEST(Bytecode, LineEntriesFollowTheFlaggedInstructions) {
    CodeBuffer b;
    code_buffer_reset(&b, 100);
    emit_simple(&b, OP_ADD_MOD, 5);
    emit_simple(&b, OP_ADD, 6);
    emit_simple(&b, OP_POP, 7);
    emit_simple(&b, OP_CALL_DIRECT, 8);
    ASSERT_EQ(b.line_count, 2u);
    EXPECT_EQ(b.lines[0].position, 102u);
    EXPECT_EQ(b.lines[0].line, 6);
    EXPECT_EQ(b.lines[1].position, 104u);
    EXPECT_EQ(b.lines[1].line, 8);
}

// In these calls the first number must equal the third plus 3: 5 matches 2, and 6 is reported as
// misaligned. The usage is the second number minus the third minus 1, so 9 and 2 give 6. It has to
// fit sixteen bits: 0xFFFF is accepted and one more is too big.
TEST(Bytecode, FunctionStackUsage) {
    uint16_t usage = 0;
    EXPECT_EQ(function_stack_usage(5, 9, 2, &usage), nullptr);
    EXPECT_EQ(usage, 6);
    EXPECT_STREQ(function_stack_usage(6, 9, 2, &usage), MSG_STACK_MISALIGNMENT);
    EXPECT_EQ(function_stack_usage(258, 255 + 1 + 0xFFFF, 255, &usage), nullptr);
    EXPECT_EQ(usage, 0xFFFF);
    EXPECT_STREQ(function_stack_usage(258, 255 + 2 + 0xFFFF, 255, &usage), MSG_STACK_TOO_BIG);
}

// Ranges include both ends, so 1..5 and 5..8 collide on 5 while 1..5 and 6..8 may stand side by
// side. The two 7s are apart in the input and become neighbours through sorting. INT_MIN with
// INT_MAX guards the ordering against a comparison by subtraction, which would overflow.
TEST(Bytecode, SwitchCaseSortingAndConflicts) {
    struct Case {
        std::vector<SwitchCase> cases;
        const char* error;
    } cases[] = {
        {{{5, 5, false, 0}, {1, 3, true, 0}, {10, 10, false, 0}}, nullptr},
        {{{1, 5, true, 0}, {3, 3, false, 0}}, MSG_RANGE_INTERSECTION},
        {{{1, 5, true, 0}, {5, 8, true, 0}}, MSG_RANGE_INTERSECTION},
        {{{1, 5, true, 0}, {6, 8, true, 0}, {0, 0, false, 0}}, nullptr},
        {{{7, 7, false, 0}, {2, 2, false, 0}, {7, 7, false, 0}}, MSG_DUPLICATE_CASE},
        {{{INT_MIN, INT_MIN, false, 0}, {INT_MAX, INT_MAX, false, 0}}, nullptr},
    };
    // The reference is not const because the cases are sorted in place.
    for (Case& c : cases) {
        const char* error = sort_switch_cases(c.cases.data(), c.cases.size());
        if (c.error) {
            EXPECT_STREQ(error, c.error);
        } else {
            EXPECT_EQ(error, nullptr);
        }
    }
}

TEST(Bytecode, SwitchTableLayout) {
    CodeBuffer b;
    code_buffer_reset(&b, 1);
    emit_int_constant(&b, 7);
    // emit_switch returns an offset into the buffer, not a position: here it is 1, while the
    // position is 2 because the buffer was reset to start at 1.
    uint32_t sw = emit_switch(&b);
    std::vector<SwitchCase> cases = {
        {10, 10, false, 300}, {1, 3, true, 100}, {5, 5, false, 200}};
    ASSERT_EQ(sort_switch_cases(cases.data(), cases.size()), nullptr);
    write_switch_table(&b, sw, cases.data(), cases.size(), 400);
    // Code: constant at 1, switch at 2..6, padding 7, table from position 8.
    EXPECT_EQ(b.data[7 - 1], 0);
    Instruction in;
    ASSERT_TRUE(decode_instruction(b.data + sw, b.size - sw, &in));
    // The operand counts four-byte words and points two words past the table start: 8 / 4 + 2 = 4,
    // or byte 16. This is why the table has to be aligned to four bytes.
    EXPECT_EQ(in.operand, 8 / 4 + 2);
    std::vector<uint8_t> store(1, 0);  // position 0 is the placeholder byte
    // With one byte in front, an index into the store equals a code position, which is what
    // read_switch_table expects.
    store.insert(store.end(), b.data, b.data + b.size);
    SwitchTable table;
    ASSERT_TRUE(read_switch_table(store.data(), store.size(), in.operand, &table));
    EXPECT_EQ(table.start, 8u);
    EXPECT_EQ(table.count, 4);
    EXPECT_EQ(table.default_target, 400);
    EXPECT_EQ(table.end, store.size());
    std::vector<int32_t> pairs;
    for (int i = 0; i < 2 * table.count; i++) pairs.push_back(read_i32(table.pairs + 4 * i));
    // Three cases give four pairs because a range takes two: 1 with the negated target -100 opens
    // it, and 3 with 0 closes it. A single value is one pair with a positive target.
    EXPECT_EQ(pairs, (std::vector<int32_t>{1, -100, 3, 0, 5, 200, 10, 300}));
    // With the last byte cut off, the four pairs no longer fit into the store, and the table has
    // to be refused rather than read past the end.
    EXPECT_FALSE(read_switch_table(store.data(), store.size() - 1, in.operand, &table));
}

// The bytes are compared directly as well as read back, since a writer and reader that shared the
// wrong order would still agree with each other.
TEST(Bytecode, OperandsAreLittleEndian) {
    uint8_t p[4];
    write_i32(p, -2);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(read_i32(p), -2);
    write_u16(p, 0x1234);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(read_u16(p), 0x1234);
}

}  // namespace
