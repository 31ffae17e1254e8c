// The code listing of hand-assembled functions: every operand form, line marks, a switch with
// its entries and its skipped table, and the listing's error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytecode.h"
#include "frontend/listing.h"

namespace {

// Copies the bytes with memcpy, since reading a float through an integer pointer is undefined;
// 1.5f gives 0x3FC00000.
uint32_t float_pattern(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A code store (placeholder byte first) holding main#0 and f#1, assembled with the emitters.
struct Assembled {
    // The leading byte makes an index into this vector equal to a code position, matching the
    // start position 1 given to code_buffer_reset. A size inside the buffer is therefore one less
    // than the position.
    std::vector<uint8_t> code{0};
    std::vector<CodeLine> lines;
    std::vector<ListingFunction> functions;

    Assembled() {
        CodeBuffer b;
        code_buffer_reset(&b, 1);
        uint32_t check = emit_check_stack(&b);
        patch_check_stack(&b, check, 4);
        emit_line(&b, 10);
        // The jump helpers take buffer sizes, not positions: this is 3, which the listing shows as
        // target 4.
        uint32_t loop_start = b.size;
        emit_int_constant(&b, 5);
        emit_int_constant(&b, 100);
        emit_simple(&b, OP_ADD, 11);
        emit_store_slot(&b, -1);
        emit_op_u8(&b, OP_INC, 0xFE);
        emit_line(&b, 12);
        emit_f32(&b, float_pattern(1.5f));
        uint32_t branch = emit_forward_jump(&b, JumpKind::BRANCH, false);
        emit_int_constant(&b, -300);
        EXPECT_EQ(patch_forward_jump(&b, branch, b.size), PatchResult::OK);
        emit_loop(&b, loop_start);
        emit_extended(&b, EXT_SQRT);
        emit_op_u8(&b, OP_EXTENDED, 200);
        emit_op(&b, OP_UNASSIGNED);
        emit_op_i32(&b, OP_LOAD_LOCAL, 7);
        emit_int_constant(&b, 2);
        uint32_t sw = emit_switch(&b);
        // The cases start out of order so that sorting has work to do. Their targets are absolute:
        // the switch at 34 takes five bytes, so position() is 39, and the one-byte constant puts
        // the other target at 40.
        SwitchCase cases[] = {{5, 5, false, b.position() + 1}, {1, 3, true, b.position()}};
        emit_int_constant(&b, 0);
        // Jumps over the table, whose bytes would otherwise run as instructions.
        uint32_t end_jump = emit_forward_jump(&b, JumpKind::JUMP, false);
        EXPECT_EQ(sort_switch_cases(cases, 2), nullptr);
        // The default target 76 is written by hand: the table starts at 44 and its two cases take
        // 32 bytes. A change in the size of earlier code moves it, along with the expected texts.
        write_switch_table(&b, sw, cases, 2, 76);
        EXPECT_EQ(patch_forward_jump(&b, end_jump, b.size), PatchResult::OK);
        emit_int_constant(&b, 0);
        emit_int_constant(&b, 1);
        emit_op(&b, OP_RETURN);
        uint32_t main_end = b.position();

        emit_check_stack(&b);
        emit_line(&b, 20);
        emit_int_constant(&b, 0);
        emit_int_constant(&b, 2);
        emit_op(&b, OP_RETURN);

        code.insert(code.end(), b.data, b.data + b.size);
        lines.assign(b.lines, b.lines + b.line_count);
        functions.push_back({"main#0", 1, main_end, 0, 3});
        functions.push_back({"f#1", main_end, b.position(), 3, 4});
    }

    // The source only borrows the vectors' memory. Error texts also arrive in out with a true
    // result, so the check here holds for bad keys too.
    std::string render(const char* key, const char* script = "test.orl") const {
        ListingSource source{code.data(), uint32_t(code.size()), lines.data(),
                             uint32_t(lines.size()), script, functions.data(),
                             uint32_t(functions.size())};
        std::string out;
        EXPECT_TRUE(render_listing(source, key, &out));
        return out;
    }
};

const char MAIN_LISTING[] =
    "\n"
    "function main#0 [test.orl]\n"
    "     1: check_stack 4\n"
    "line=10\n"
    "     4: const 5\n"
    "     5: const_p8 100\n"
    "     7: add\n"
    "line=11\n"
    "     8: store -1\n"
    "     9: inc -2\n"
    "line=12\n"
    "    11: const_f32 1.500000\n"
    "    16: branch 3 => 21\n"
    "    18: const_n16 -300\n"
    "    21: loop_i8 18 => 4\n"
    "    23: sqrt\n"
    "    25: (unknown_extended=200)\n"
    "    27: (unknown=123)\n"
    "    28: load_local 7\n"
    "    33: const 2\n"
    "    34: switch table_start=44 table_end=76 default=76\n"
    "        | case 1..3 => 39\n"
    "        | case 5 => 40\n"
    "    39: const 0\n"
    "    40: jump 34 => 76\n"
    "    76: const 0\n"
    "    77: const 1\n"
    "    78: return\n";

const char F_LISTING[] =
    "\n"
    "function f#1 [test.orl]\n"
    "    79: check_stack 0\n"
    "line=20\n"
    "    82: const 0\n"
    "    83: const 2\n"
    "    84: return\n";

TEST(Listing, ScriptListingShowsEveryFunction) {
    Assembled a;
    EXPECT_EQ(a.render(nullptr), std::string(MAIN_LISTING) + F_LISTING);
}

TEST(Listing, FunctionListingAndItsErrors) {
    Assembled a;
    EXPECT_EQ(a.render("f#1"), F_LISTING);
    EXPECT_EQ(a.render("g#0"), "error: unknown function g#0 in test.orl");
    EXPECT_EQ(a.render("f#1", nullptr), "error: invalid script reference");
}

TEST(Listing, TruncatedCodeAndBadTablesDoNotReadPastTheEnd) {
    // Table offset 64 lies beyond these nine bytes, so the switch is reported and decoding goes on
    // at 6. There the constant needs four operand bytes but just two are left.
    const uint8_t code[] = {0, OP_SWITCH, 0x40, 0, 0, 0, OP_CONST_I32, 1, 2};
    ListingFunction f{"h#0", 1, sizeof code, 0, 0};
    ListingSource source{code, sizeof code, nullptr, 0, "t.orl", &f, 1};
    std::string out;
    ASSERT_TRUE(render_listing(source, nullptr, &out));
    EXPECT_EQ(out,
              "\nfunction h#0 [t.orl]\n"
              "     1: switch (invalid table 64)\n"
              "     6: (truncated)\n");
}

}  // namespace
