// The opcode tables and the emission building blocks. The tables are built once at compile
// time from the opcode list below; every consumer reads them, so a change to an opcode's
// operand or stack effect is made in exactly one place.
#include "runtime/bytecode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// One-letter names keep each table row on one line. V marks a stack effect that the opcode alone
// does not determine, such as popn, whose count is itself on the stack.
constexpr uint8_t L = OPF_LINE_ENTRY;
constexpr uint8_t E = OPF_ENDS_FLOW;
constexpr uint8_t B = OPF_BRANCHES;
constexpr int8_t V = VARIABLE;

struct OpRow {
    int first, last;  // opcode range sharing the entry
    OpInfo info;
};

// The columns after the opcode range are name, operand kind, values taken, values left and flags:
// add takes two, leaves one and gets a line entry. The constants need two rows because other
// opcodes lie between 95 and 126. Byte 123 has no row and stays unassigned.
constexpr OpRow OP_ROWS[] = {
    {0, 0, {"pop", Operand::NONE, 1, 0, 0}},
    {1, 1, {"popn", Operand::NONE, V, 0, 0}},
    {2, 2, {"loadn", Operand::NONE, 1, 1, 0}},
    {3, 3, {"storen", Operand::NONE, 2, 0, 0}},
    {4, 4, {"add", Operand::NONE, 2, 1, L}},
    {5, 5, {"sub", Operand::NONE, 2, 1, L}},
    {6, 6, {"mul", Operand::NONE, 2, 1, L}},
    {7, 7, {"add_mod", Operand::NONE, 2, 1, 0}},
    {8, 8, {"sub_mod", Operand::NONE, 2, 1, 0}},
    {9, 9, {"mul_mod", Operand::NONE, 2, 1, 0}},
    {10, 10, {"div", Operand::NONE, 2, 1, L}},
    {11, 11, {"rem", Operand::NONE, 2, 1, L}},
    {12, 12, {"shl", Operand::NONE, 2, 1, 0}},
    {13, 13, {"shr", Operand::NONE, 2, 1, 0}},
    {14, 14, {"ushr", Operand::NONE, 2, 1, 0}},
    {15, 15, {"and", Operand::NONE, 2, 1, 0}},
    {16, 16, {"or", Operand::NONE, 2, 1, 0}},
    {17, 17, {"xor", Operand::NONE, 2, 1, 0}},
    {18, 18, {"lt", Operand::NONE, 2, 1, 0}},
    {19, 19, {"le", Operand::NONE, 2, 1, 0}},
    {20, 20, {"gt", Operand::NONE, 2, 1, 0}},
    {21, 21, {"ge", Operand::NONE, 2, 1, 0}},
    {22, 22, {"eq", Operand::NONE, 2, 1, 0}},
    {23, 23, {"ne", Operand::NONE, 2, 1, 0}},
    {24, 24, {"eq_value", Operand::NONE, 2, 1, 0}},
    {25, 25, {"ne_value", Operand::NONE, 2, 1, 0}},
    {26, 26, {"bitnot", Operand::NONE, 1, 1, 0}},
    {27, 27, {"lognot", Operand::NONE, 1, 1, 0}},
    {28, 28, {"inc", Operand::SLOT_I8, 0, 0, L}},
    {29, 29, {"dec", Operand::SLOT_I8, 0, 0, L}},
    {30, 30, {"float_add", Operand::NONE, 2, 1, 0}},
    {31, 31, {"float_sub", Operand::NONE, 2, 1, 0}},
    {32, 32, {"float_mul", Operand::NONE, 2, 1, 0}},
    {33, 33, {"float_div", Operand::NONE, 2, 1, 0}},
    {34, 34, {"float_lt", Operand::NONE, 2, 1, 0}},
    {35, 35, {"float_le", Operand::NONE, 2, 1, 0}},
    {36, 36, {"float_gt", Operand::NONE, 2, 1, 0}},
    {37, 37, {"float_ge", Operand::NONE, 2, 1, 0}},
    {38, 38, {"float_eq", Operand::NONE, 2, 1, 0}},
    {39, 39, {"float_ne", Operand::NONE, 2, 1, 0}},
    {40, 40, {"return", Operand::NONE, 2, 0, E}},
    {41, 41, {"return2", Operand::NONE, 2, 0, E}},
    // Calls pop the id (or count) and the arguments and leave the result in the result slot
    // (for call_dynamic, in the function reference's slot).
    {42, 42, {"call_direct", Operand::NONE, V, 0, L}},
    {43, 43, {"call_dynamic", Operand::NONE, V, 0, L}},
    {44, 44, {"call_native", Operand::NONE, V, 0, L}},
    {45, 45, {"call2_direct", Operand::NONE, V, 0, L}},
    {46, 46, {"call2_dynamic", Operand::NONE, V, 0, L}},
    {47, 47, {"call2_native", Operand::NONE, V, 0, L}},
    {48, 48, {"clean_call2", Operand::NONE, 0, 1, 0}},
    {49, 49, {"create_array", Operand::NONE, V, 1, L}},
    {50, 50, {"create_hash", Operand::NONE, V, 1, L}},
    {51, 51, {"array_get", Operand::NONE, 2, 1, L}},
    {52, 52, {"array_set", Operand::NONE, 3, 0, L}},
    {53, 53, {"array_append", Operand::NONE, 2, 0, L}},
    {54, 54, {"hash_get", Operand::NONE, 2, 1, L}},
    {55, 55, {"hash_set", Operand::NONE, 3, 0, L}},
    {56, 56, {"const_p8", Operand::CONST_P8, 0, 1, 0}},
    {57, 57, {"const_n8", Operand::CONST_N8, 0, 1, 0}},
    {58, 58, {"const_p16", Operand::CONST_P16, 0, 1, 0}},
    {59, 59, {"const_n16", Operand::CONST_N16, 0, 1, 0}},
    {60, 60, {"const_i32", Operand::I32, 0, 1, 0}},
    {61, 61, {"const_f32", Operand::F32, 0, 1, 0}},
    {62, 95, {"const", Operand::NONE, 0, 1, 0}},
    {96, 103, {"branch", Operand::SHORT_JUMP, 1, 0, B}},
    {104, 111, {"jump", Operand::SHORT_JUMP, 0, 0, E}},
    {112, 112, {"branch_long", Operand::LONG_JUMP, 1, 0, B}},
    {113, 113, {"jump_long", Operand::LONG_JUMP, 0, 0, E}},
    {114, 114, {"loop_i8", Operand::LOOP_U8, 0, 0, E}},
    {115, 115, {"loop_i16", Operand::LOOP_U16, 0, 0, E}},
    {116, 116, {"loop_i32", Operand::LOOP_U32, 0, 0, E}},
    {117, 117, {"load_local", Operand::I32, 0, 1, 0}},
    {118, 118, {"store_local", Operand::I32, 1, 0, 0}},
    {119, 119, {"switch", Operand::SWITCH, 1, 0, B | E}},
    {120, 120, {"length", Operand::NONE, 1, 1, L}},
    {121, 121, {"const_string", Operand::NONE, 1, 1, 0}},
    {122, 122, {"string_concat", Operand::NONE, V, 1, L}},
    {124, 124, {"check_stack", Operand::STACK_U16, 0, 0, 0}},
    {125, 125, {"extended", Operand::EXTENDED, V, V, 0}},  // the effect is the operation's
    {126, 127, {"const", Operand::NONE, 0, 1, 0}},
    {128, 191, {"store", Operand::NONE, 1, 0, 0}},
    {192, 255, {"load", Operand::NONE, 0, 1, 0}},
};

// Without OPF_ASSIGNED and without an operand, an unknown byte still has a defined length of one.
constexpr OpInfo UNASSIGNED = {"unknown", Operand::NONE, 0, 0, 0};

constexpr std::array<OpInfo, 256> make_op_table() {
    std::array<OpInfo, 256> table{};
    // Filling first gives every byte a valid name, including those that no row covers.
    table.fill(UNASSIGNED);
    for (const OpRow& row : OP_ROWS)
        for (int op = row.first; op <= row.last; op++) {
            table[op] = row.info;
            // The flag is added here rather than in the rows, so a row cannot forget it.
            table[op].flags |= OPF_ASSIGNED;
        }
    return table;
}
constexpr std::array<OpInfo, 256> OP_TABLE = make_op_table();

// Extended operations in byte order: name, values taken, values left, line entry.
constexpr OpInfo EXT_ROWS[EXT_COUNT] = {
    {"min", Operand::NONE, 2, 1, 0},          {"max", Operand::NONE, 2, 1, 0},
    {"clamp", Operand::NONE, 3, 1, 0},        {"abs", Operand::NONE, 1, 1, L},
    {"add32", Operand::NONE, 3, 2, 0},        {"sub32", Operand::NONE, 3, 2, 0},
    {"add64", Operand::NONE, 4, 2, 0},        {"sub64", Operand::NONE, 4, 2, 0},
    {"mul64", Operand::NONE, 2, 2, 0},        {"umul64", Operand::NONE, 2, 2, 0},
    {"mul64_long", Operand::NONE, 4, 2, 0},   {"div64", Operand::NONE, 4, 2, L},
    {"udiv64", Operand::NONE, 4, 2, L},       {"rem64", Operand::NONE, 4, 2, L},
    {"urem64", Operand::NONE, 4, 2, L},       {"float", Operand::NONE, 1, 1, 0},
    {"int", Operand::NONE, 1, 1, 0},          {"fabs", Operand::NONE, 1, 1, 0},
    {"fmin", Operand::NONE, 2, 1, 0},         {"fmax", Operand::NONE, 2, 1, 0},
    {"fclamp", Operand::NONE, 3, 1, 0},       {"floor", Operand::NONE, 1, 1, 0},
    {"ceil", Operand::NONE, 1, 1, 0},         {"round", Operand::NONE, 1, 1, 0},
    {"pow", Operand::NONE, 2, 1, 0},          {"sqrt", Operand::NONE, 1, 1, 0},
    {"cbrt", Operand::NONE, 1, 1, 0},         {"exp", Operand::NONE, 1, 1, 0},
    {"ln", Operand::NONE, 1, 1, 0},           {"log2", Operand::NONE, 1, 1, 0},
    {"log10", Operand::NONE, 1, 1, 0},        {"sin", Operand::NONE, 1, 1, 0},
    {"cos", Operand::NONE, 1, 1, 0},          {"asin", Operand::NONE, 1, 1, 0},
    {"acos", Operand::NONE, 1, 1, 0},         {"tan", Operand::NONE, 1, 1, 0},
    {"atan", Operand::NONE, 1, 1, 0},         {"atan2", Operand::NONE, 2, 1, 0},
    {"dbl_float", Operand::NONE, 2, 2, 0},    {"dbl_int", Operand::NONE, 2, 2, 0},
    {"dbl_conv_down", Operand::NONE, 2, 1, 0}, {"dbl_conv_up", Operand::NONE, 1, 2, 0},
    {"dbl_add", Operand::NONE, 4, 2, 0},      {"dbl_sub", Operand::NONE, 4, 2, 0},
    {"dbl_mul", Operand::NONE, 4, 2, 0},      {"dbl_div", Operand::NONE, 4, 2, 0},
    {"dbl_cmp_lt", Operand::NONE, 4, 1, 0},   {"dbl_cmp_le", Operand::NONE, 4, 1, 0},
    {"dbl_cmp_gt", Operand::NONE, 4, 1, 0},   {"dbl_cmp_ge", Operand::NONE, 4, 1, 0},
    {"dbl_cmp_eq", Operand::NONE, 4, 1, 0},   {"dbl_cmp_ne", Operand::NONE, 4, 1, 0},
    {"dbl_fabs", Operand::NONE, 2, 2, 0},     {"dbl_fmin", Operand::NONE, 4, 2, 0},
    {"dbl_fmax", Operand::NONE, 4, 2, 0},     {"dbl_fclamp", Operand::NONE, 6, 2, 0},
    {"dbl_fclamp_short", Operand::NONE, 4, 2, 0},
    {"dbl_floor", Operand::NONE, 2, 2, 0},    {"dbl_ceil", Operand::NONE, 2, 2, 0},
    {"dbl_round", Operand::NONE, 2, 2, 0},    {"dbl_pow", Operand::NONE, 4, 2, 0},
    {"dbl_sqrt", Operand::NONE, 2, 2, 0},     {"dbl_cbrt", Operand::NONE, 2, 2, 0},
    {"dbl_exp", Operand::NONE, 2, 2, 0},      {"dbl_ln", Operand::NONE, 2, 2, 0},
    {"dbl_log2", Operand::NONE, 2, 2, 0},     {"dbl_log10", Operand::NONE, 2, 2, 0},
    {"dbl_sin", Operand::NONE, 2, 2, 0},      {"dbl_cos", Operand::NONE, 2, 2, 0},
    {"dbl_asin", Operand::NONE, 2, 2, 0},     {"dbl_acos", Operand::NONE, 2, 2, 0},
    {"dbl_tan", Operand::NONE, 2, 2, 0},      {"dbl_atan", Operand::NONE, 2, 2, 0},
    {"dbl_atan2", Operand::NONE, 4, 2, 0},
    {"is_int", Operand::NONE, 1, 1, 0},       {"is_float", Operand::NONE, 1, 1, 0},
    {"is_array", Operand::NONE, 1, 1, 0},     {"is_string", Operand::NONE, 1, 1, 0},
    {"is_hash", Operand::NONE, 1, 1, 0},      {"is_shared", Operand::NONE, 1, 1, 0},
    {"is_const", Operand::NONE, 1, 1, 0},     {"is_funcref", Operand::NONE, 1, 1, 0},
    {"is_weakref", Operand::NONE, 1, 1, 0},   {"is_handle", Operand::NONE, 1, 1, 0},
    {"check_time_limit", Operand::NONE, 0, 0, L},
};

// An operation's byte is its position in EXT_ROWS. A row inserted in the middle would renumber all
// later operations, and bytes from EXT_COUNT up stay unassigned.
constexpr std::array<OpInfo, 256> make_ext_table() {
    std::array<OpInfo, 256> table{};
    table.fill(UNASSIGNED);
    for (int i = 0; i < EXT_COUNT; i++) {
        table[i] = EXT_ROWS[i];
        table[i].flags |= OPF_ASSIGNED;
    }
    return table;
}
constexpr std::array<OpInfo, 256> EXT_TABLE = make_ext_table();

// Distance bits of a short jump: three in the opcode, eight in the operand byte.
int32_t short_jump_distance(const uint8_t* code) { return ((code[0] & 7) << 8) | code[1]; }

// Doubles the line table, starting at 256 entries. If realloc fails the old table is intact and
// still owned by the buffer, and the status set here makes later emissions do nothing.
bool grow_lines(CodeBuffer* b) {
    uint32_t capacity = b->line_capacity ? b->line_capacity * 2 : 256;
    void* lines = realloc(b->lines, size_t(capacity) * sizeof(CodeLine));
    if (!lines) {
        b->status = BufferStatus::OUT_OF_MEMORY;
        return false;
    }
    b->lines = static_cast<CodeLine*>(lines);
    b->line_capacity = capacity;
    return true;
}

}  // namespace

// Both tables have 256 entries, so no uint8_t can index outside them.
const OpInfo& opcode_info(uint8_t opcode) { return OP_TABLE[opcode]; }
const OpInfo& extended_info(uint8_t extended) { return EXT_TABLE[extended]; }

// The default covers the four-byte kinds: I32, F32, LONG_JUMP, LOOP_U32 and SWITCH. A new operand
// kind of another size needs its own case, or decoding would lose step with the code.
int operand_size(Operand operand) {
    switch (operand) {
    case Operand::NONE: return 0;
    case Operand::SLOT_I8:
    case Operand::CONST_P8:
    case Operand::CONST_N8:
    case Operand::SHORT_JUMP:
    case Operand::LOOP_U8:
    case Operand::EXTENDED: return 1;
    case Operand::CONST_P16:
    case Operand::CONST_N16:
    case Operand::LOOP_U16:
    case Operand::STACK_U16: return 2;
    default: return 4;
    }
}

// Returns false, with `out` untouched, when the bytes end before the instruction does. Unassigned
// opcodes are not rejected: they decode as one byte with operand 0, so a caller that cares must
// look at OPF_ASSIGNED.
bool decode_instruction(const uint8_t* code, size_t available, Instruction* out) {
    if (available < 1) return false;
    uint8_t op = code[0];
    const OpInfo& info = OP_TABLE[op];
    int length = 1 + operand_size(info.operand);
    if (available < size_t(length)) return false;
    const uint8_t* p = code + 1;
    int64_t operand = 0;
    switch (info.operand) {
    case Operand::NONE:
        // The slot is part of the opcode. Stores 128 to 191 and loads 192 to 255 both map to slots
        // -64 to -1, so 191 stores to slot -1 and 255 loads from it.
        if (op >= OP_STORE) operand = op >= OP_LOAD ? op - 256 : op - 192;
        else if (is_small_const(op)) operand = small_const_value(op);
        break;
    case Operand::SLOT_I8: operand = int8_t(p[0]); break;
    // The operand is stored less one, since zero has a one-byte form: byte 255 means 256 here and
    // -256 in the negative form.
    case Operand::CONST_P8: operand = int64_t(p[0]) + 1; break;
    case Operand::CONST_N8: operand = -(int64_t(p[0]) + 1); break;
    case Operand::CONST_P16: operand = int64_t(read_u16(p)) + 1; break;
    case Operand::CONST_N16: operand = -(int64_t(read_u16(p)) + 1); break;
    // The whole instruction is passed, not just the operand byte, because the top three distance
    // bits sit in the opcode.
    case Operand::SHORT_JUMP: operand = short_jump_distance(code); break;
    case Operand::LOOP_U8:
    case Operand::EXTENDED: operand = p[0]; break;
    case Operand::LOOP_U16:
    case Operand::STACK_U16: operand = read_u16(p); break;
    case Operand::LOOP_U32:
    // A float stays a raw 32-bit pattern, widened without sign extension.
    case Operand::F32: operand = read_u32(p); break;
    case Operand::I32:
    case Operand::LONG_JUMP:
    case Operand::SWITCH: operand = read_i32(p); break;
    }
    out->opcode = op;
    out->length = length;
    out->operand = operand;
    return true;
}

// Forward jumps count from the end of the instruction, loops back from the byte after their
// opcode. At position 100, a short jump of 10 reaches 112, a long one 115, and a loop of 21
// reaches 80. The result is not checked against the code's bounds. Other instructions, switch
// included, return their own position.
int64_t jump_target(uint32_t position, const Instruction& in) {
    switch (OP_TABLE[in.opcode].operand) {
    case Operand::SHORT_JUMP: return int64_t(position) + 2 + in.operand;
    case Operand::LONG_JUMP: return int64_t(position) + 5 + in.operand;
    case Operand::LOOP_U8:
    case Operand::LOOP_U16:
    case Operand::LOOP_U32: return int64_t(position) + 1 - in.operand;
    default: return position;
    }
}

// The index counts 4-byte words and points at the first pair, two words past the table's start.
// Index 12 gives start 40: the pair count is at 40, the default target at 44 and the pairs begin
// at 48.
bool read_switch_table(const uint8_t* code, size_t code_size, int64_t word_index,
                       SwitchTable* out) {
    // A smaller index would put the header before the code.
    if (word_index < 2) return false;
    int64_t start = (word_index - 2) * 4;
    if (start + 8 > int64_t(code_size)) return false;
    int32_t count = read_i32(code + start);
    // The product is taken in 64 bits: a count of 536870912 times 8 would wrap to 0 in 32 bits and
    // pass the size check.
    if (count < 0 || start + 8 + int64_t(count) * 8 > int64_t(code_size)) return false;
    out->start = uint32_t(start);
    out->end = uint32_t(start + 8 + int64_t(count) * 8);
    out->count = count;
    out->default_target = read_i32(code + start + 4);
    out->pairs = code + start + 8;
    return true;
}

// ---- Code buffer ------------------------------------------------------------------------------

CodeBuffer::~CodeBuffer() {
    // Both blocks come from realloc, so they must go back through free; null is fine for a buffer
    // that was never used.
    free(data);
    free(lines);
}

// Both blocks and their capacities are kept for the next use. An earlier failure is forgotten, so
// the status has to be read before the reset.
void code_buffer_reset(CodeBuffer* b, uint32_t base) {
    b->base = base;
    b->size = 0;
    b->line_count = 0;
    b->status = BufferStatus::OK;
}

// Every emitter gets its space here. The first failure sticks: later calls return nullptr and emit
// nothing, which lets a caller emit a whole sequence and check the status once. The returned
// pointer holds only until the next call, because realloc may move the data.
uint8_t* code_buffer_grow(CodeBuffer* b, uint32_t count) {
    if (b->status != BufferStatus::OK) return nullptr;
    // Written as a subtraction so that a large count cannot overflow the sum. It relies on size
    // never exceeding the limit, which this check maintains.
    if (count > CODE_STORE_LIMIT - b->size) {
        b->status = BufferStatus::LIMIT_REACHED;
        return nullptr;
    }
    if (b->size + count > b->capacity) {
        uint32_t capacity = b->capacity ? b->capacity : CODE_BUFFER_INITIAL_CAPACITY;
        while (capacity < b->size + count) capacity *= 2;
        void* data = realloc(b->data, capacity);
        // The old block is still valid after a failed realloc, so data and capacity are replaced
        // only on success.
        if (!data) {
            b->status = BufferStatus::OUT_OF_MEMORY;
            return nullptr;
        }
        b->data = static_cast<uint8_t*>(data);
        b->capacity = capacity;
    }
    uint8_t* p = b->data + b->size;
    b->size += count;
    return p;
}

void emit_op(CodeBuffer* b, uint8_t opcode) {
    if (uint8_t* p = code_buffer_grow(b, 1)) p[0] = opcode;
}

void emit_op_u8(CodeBuffer* b, uint8_t opcode, uint8_t operand) {
    if (uint8_t* p = code_buffer_grow(b, 2)) {
        p[0] = opcode;
        p[1] = operand;
    }
}

void emit_op_u16(CodeBuffer* b, uint8_t opcode, uint16_t operand) {
    if (uint8_t* p = code_buffer_grow(b, 3)) {
        p[0] = opcode;
        write_u16(p + 1, operand);
    }
}

void emit_op_i32(CodeBuffer* b, uint8_t opcode, int32_t operand) {
    if (uint8_t* p = code_buffer_grow(b, 5)) {
        p[0] = opcode;
        write_i32(p + 1, operand);
    }
}

void emit_extended(CodeBuffer* b, uint8_t extended) { emit_op_u8(b, OP_EXTENDED, extended); }

// The entry holds the position at the time of the call. Callers emit the instruction first, as
// emit_simple does, so the entry names the byte just after it.
void emit_line(CodeBuffer* b, int32_t line) {
    if (b->status != BufferStatus::OK) return;
    if (b->line_count == b->line_capacity && !grow_lines(b)) return;
    b->lines[b->line_count++] = CodeLine{b->position(), line};
}

// Only for opcodes without operand bytes; the table decides whether a line entry follows.
void emit_simple(CodeBuffer* b, uint8_t opcode, int32_t line) {
    emit_op(b, opcode);
    if (OP_TABLE[opcode].flags & OPF_LINE_ENTRY) emit_line(b, line);
}

// The ranges must match those in emit_int_constant, or sizes computed in advance would differ from
// the code emitted. For example, 64 takes one byte, 65 two, 257 three and 70000 five.
int int_constant_size(int32_t v) {
    if ((v >= -1 && v <= 32) || v == 63 || v == 64) return 1;
    if (v >= -256 && v <= 256) return 2;
    if (v >= -65536 && v <= 65536) return 3;
    return 5;
}

void emit_int_constant(CodeBuffer* b, int32_t v) {
    // The value is the opcode less 63, so -1 is byte 62, 32 is 95 and 64 is 127. The values 33 to
    // 62 are left out because their bytes would be other opcodes, from 96 for branch up to 125 for
    // extended.
    if ((v >= -1 && v <= 32) || v == 63 || v == 64) emit_op(b, uint8_t(v + 63));
    else if (v >= 1 && v <= 256) emit_op_u8(b, OP_CONST_P8, uint8_t(v - 1));
    else if (v >= -256 && v <= -2) emit_op_u8(b, OP_CONST_N8, uint8_t(-v - 1));
    else if (v >= 257 && v <= 65536) emit_op_u16(b, OP_CONST_P16, uint16_t(v - 1));
    else if (v >= -65536 && v <= -257) emit_op_u16(b, OP_CONST_N16, uint16_t(-v - 1));
    else emit_op_i32(b, OP_CONST_I32, v);
}

// Uses the five-byte form even for small values, because a later patch may need all four operand
// bytes. The result is the offset of the operand, as patch_i32 expects, not of the opcode.
uint32_t emit_patchable_i32(CodeBuffer* b, int32_t value) {
    emit_op_i32(b, OP_CONST_I32, value);
    return b->size - 4;
}

// Takes the float as its bit pattern and returns the operand's offset, so it can be patched in the
// same way.
uint32_t emit_f32(CodeBuffer* b, uint32_t payload) {
    emit_op_i32(b, OP_CONST_F32, int32_t(payload));
    return b->size - 4;
}

void emit_load_slot(CodeBuffer* b, int32_t slot) {
    if (slot >= SHORT_SLOT_MIN && slot <= -1) {
        emit_op(b, uint8_t(slot + 256));
    } else {
        // Pushing the index moves the stack top up by one, so the slot seen by loadn lies one
        // lower: slot -100 is emitted as constant -101 followed by loadn.
        emit_int_constant(b, slot - 1);
        emit_op(b, OP_LOADN);
    }
}

void emit_store_slot(CodeBuffer* b, int32_t slot) {
    if (slot >= SHORT_SLOT_MIN && slot <= -1) {
        // Slot -1 gives byte 191 and slot -64 gives 128, the reverse of the decoding in
        // decode_instruction.
        emit_op(b, uint8_t(slot + 192));
    } else {
        // The index lies on top of the value to be stored, hence the same shift by one as for
        // loads.
        emit_int_constant(b, slot - 1);
        emit_op(b, OP_STOREN);
    }
}

// Two pops are no longer than a constant with popn, while from three on the pair is shorter. A
// count of zero or less emits nothing.
void emit_drop(CodeBuffer* b, int32_t count) {
    if (count <= 0) return;
    if (count <= 2) {
        for (int32_t i = 0; i < count; i++) emit_op(b, OP_POP);
        return;
    }
    emit_int_constant(b, count);
    emit_op(b, OP_POPN);
}

// Emits a distance of 0 as a placeholder and returns the opcode's offset for patch_forward_jump.
// The form is fixed at this point, as patching cannot make room for a longer operand.
uint32_t emit_forward_jump(CodeBuffer* b, JumpKind kind, bool long_form) {
    uint32_t offset = b->size;
    if (long_form) emit_op_i32(b, kind == JumpKind::BRANCH ? OP_BRANCH_LONG : OP_JUMP_LONG, 0);
    else emit_op_u8(b, kind == JumpKind::BRANCH ? OP_BRANCH : OP_JUMP, 0);
    return offset;
}

// Offset and target are both offsets in the buffer. On NEGATIVE or TOO_FAR the instruction keeps
// its placeholder, so the caller must act on the result.
PatchResult patch_forward_jump(CodeBuffer* b, uint32_t offset, uint32_t target) {
    if (!b->ok() || offset >= b->size) return PatchResult::OK;  // nothing to patch: failed
    uint8_t* p = b->data + offset;
    bool is_long = p[0] == OP_BRANCH_LONG || p[0] == OP_JUMP_LONG;
    // The distance starts at the end of the instruction, which is five bytes long in the long form
    // and two in the short one, matching jump_target.
    int64_t distance = int64_t(target) - int64_t(offset) - (is_long ? 5 : 2);
    if (distance < 0) return PatchResult::NEGATIVE;
    if (is_long) {
        write_i32(p + 1, int32_t(distance));
        return PatchResult::OK;
    }
    if (distance >= SHORT_JUMP_LIMIT) return PatchResult::TOO_FAR;
    // The upper five opcode bits say branch or jump and must survive. A distance of 300 puts 1 in
    // the low bits and 44 in the operand, so branch 96 becomes 97.
    p[0] = uint8_t((p[0] & ~7) | (distance >> 8));
    p[1] = uint8_t(distance & 0xFF);
    return PatchResult::OK;
}

// The target must not lie beyond the current end, or the unsigned distance wraps. From offset 100
// back to 80 the operand is 21. It is measured from the opcode, so the operand width chosen below
// does not change it.
void emit_loop(CodeBuffer* b, uint32_t target) {
    uint32_t back = b->size - target + 1;  // opcode position - target + 1
    if (back < 256) emit_op_u8(b, OP_LOOP_I8, uint8_t(back));
    else if (back <= 0xFFFF) emit_op_u16(b, OP_LOOP_I16, uint16_t(back));
    else emit_op_i32(b, OP_LOOP_I32, int32_t(back));
}

// The slot count is known only once the function's body has been emitted, so 0 stands in until
// patch_check_stack.
uint32_t emit_check_stack(CodeBuffer* b) {
    uint32_t offset = b->size;
    emit_op_u16(b, OP_CHECK_STACK, 0);
    return offset;
}

// Takes the opcode's offset and skips that byte. It does nothing on a failed buffer, whose offsets
// may mean nothing.
void patch_check_stack(CodeBuffer* b, uint32_t offset, uint16_t slots) {
    if (b->ok() && offset + 3 <= b->size) write_u16(b->data + offset + 1, slots);
}

// Returns nullptr on success or a message, in which case `usage` is not written. With 2 parameters
// the final depth must be 5, and a maximum depth of 10 gives a usage of 7.
const char* function_stack_usage(int32_t depth, int32_t max_depth, int32_t parameters,
                                 uint16_t* usage) {
    if (depth != parameters + 3) return MSG_STACK_MISALIGNMENT;
    // Computed in 64 bits and tested before the cast to uint16_t. A maximum depth below parameters
    // + 1 gives a negative growth, which counts as 0.
    int64_t growth = int64_t(max_depth) - parameters - 1;
    if (growth > MAX_STACK_USAGE) return MSG_STACK_TOO_BIG;
    *usage = uint16_t(growth < 0 ? 0 : growth);
    return nullptr;
}

// The offset is that of the four bytes themselves, unlike patch_check_stack, which takes the
// opcode's.
void patch_i32(CodeBuffer* b, uint32_t offset, int32_t value) {
    if (b->ok() && offset + 4 <= b->size) write_i32(b->data + offset, value);
}

// ---- Switch tables ----------------------------------------------------------------------------

const char* sort_switch_cases(SwitchCase* cases, size_t count) {
    std::sort(cases, cases + count, [](const SwitchCase& a, const SwitchCase& b) {
        return a.low != b.low ? a.low < b.low : a.high < b.high;
    });
    // Sorted by low value, any overlap shows between neighbours.
    for (size_t i = 1; i < count; i++) {
        const SwitchCase& a = cases[i - 1];
        const SwitchCase& b = cases[i];
        // A single value must have high equal to low for this test to work. Two cases of 3 are
        // then a duplicate, while a range 1 to 5 beside a case 4 is an intersection.
        if (b.low > a.high) continue;
        return a.is_range || b.is_range ? MSG_RANGE_INTERSECTION : MSG_DUPLICATE_CASE;
    }
    return nullptr;
}

// The operand stays 0 until write_switch_table is given the returned offset.
uint32_t emit_switch(CodeBuffer* b) {
    uint32_t offset = b->size;
    emit_op_i32(b, OP_SWITCH, 0);
    return offset;
}

// Pads with opcode 0 up to a multiple of four, because the switch operand counts words, then
// appends the table to the code. Execution must not run into these bytes. The cases are written in
// the order given.
void write_switch_table(CodeBuffer* b, uint32_t switch_offset, const SwitchCase* cases,
                        size_t count, uint32_t default_target) {
    while (b->ok() && b->position() % 4 != 0) emit_op(b, 0);
    uint32_t table_start = b->position();
    uint32_t pairs = 0;
    // A range takes two pairs, one for each bound, and the table's count is in pairs so that
    // read_switch_table can find its end.
    for (size_t i = 0; i < count; i++) pairs += cases[i].is_range ? 2 : 1;
    uint8_t* p = code_buffer_grow(b, 8 + pairs * 8);
    if (!p) return;
    write_u32(p, pairs);
    write_u32(p + 4, default_target);
    p += 8;
    for (size_t i = 0; i < count; i++) {
        const SwitchCase& c = cases[i];
        write_i32(p, c.low);
        // A negative target marks the low end of a range, so a range's target must not be 0. The
        // range 10 to 20 with target 300 becomes (10, -300) and (20, 0); a single 5 with target 80
        // becomes (5, 80).
        write_i32(p + 4, c.is_range ? -int32_t(c.target) : int32_t(c.target));
        p += 8;
        if (!c.is_range) continue;
        write_i32(p, c.high);
        write_i32(p + 4, 0);
        p += 8;
    }
    // Points the switch at the first pair: a table at 40 gives 10 + 2 = 12, which
    // read_switch_table turns back into 40. The added 1 skips the switch opcode.
    patch_i32(b, switch_offset + 1, int32_t(table_start / 4 + 2));
}
