// The bytecode: one table describing every opcode and extended operation (number, name,
// operand, stack effect, line-entry flag), read by the compiler, the listing and the
// execution engine's translator alike; decoding helpers; and the emission building blocks
// that do not need a heap: the per-script code buffer with its line entries, the shortest
// constant forms, slot access, short and long forward jumps, backward loops, switch tables.
//
// Code positions are byte offsets into the heap's code store. A script's code is built in a
// CodeBuffer whose `base` is the store position it will be appended at, so the absolute
// positions inside switch tables and line entries are right from the start.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Limits -----------------------------------------------------------------------------------

// The code store holds at most 8 MiB; a script that would make it larger is refused.
constexpr uint32_t CODE_STORE_LIMIT = 0x800000;
constexpr uint32_t CODE_BUFFER_INITIAL_CAPACITY = 1024;
// Short forward jumps carry 11 bits of distance; reaching this restarts in long-jump form.
constexpr int32_t SHORT_JUMP_LIMIT = 2048;
// A function reference value carries its function id plus this.
constexpr int32_t FUNCTION_REF_BASE = 0x7C0000;
constexpr int32_t MAX_PARAMETERS = 255;
// The check_stack operand is 16 bits wide.
constexpr int32_t MAX_STACK_USAGE = 0xFFFF;
// Slots -64..-1 have one-byte load and store opcodes; inc and dec reach a signed byte.
constexpr int32_t SHORT_SLOT_MIN = -64;
constexpr int32_t INC_DEC_SLOT_MIN = -128;

inline constexpr char MSG_NEGATIVE_JUMP[] = "internal error: negative jump target";
inline constexpr char MSG_STACK_MISALIGNMENT[] = "internal error: stack misalignment";
inline constexpr char MSG_STACK_TOO_BIG[] = "stack usage is too big";
inline constexpr char MSG_BYTECODE_LIMIT_FORMAT[] = "%s: maximum bytecode limit reached";
inline constexpr char MSG_DUPLICATE_CASE[] = "duplicate case value";
inline constexpr char MSG_RANGE_INTERSECTION[] = "intersection of ranges";

// ---- Opcodes ----------------------------------------------------------------------------------

enum Opcode : uint8_t {
    OP_POP = 0, OP_POPN = 1, OP_LOADN = 2, OP_STOREN = 3,
    OP_ADD = 4, OP_SUB = 5, OP_MUL = 6, OP_ADD_MOD = 7, OP_SUB_MOD = 8, OP_MUL_MOD = 9,
    OP_DIV = 10, OP_REM = 11, OP_SHL = 12, OP_SHR = 13, OP_USHR = 14,
    OP_AND = 15, OP_OR = 16, OP_XOR = 17,
    OP_LT = 18, OP_LE = 19, OP_GT = 20, OP_GE = 21,
    OP_EQ = 22, OP_NE = 23, OP_EQ_VALUE = 24, OP_NE_VALUE = 25,
    OP_BITNOT = 26, OP_LOGNOT = 27, OP_INC = 28, OP_DEC = 29,
    OP_FLOAT_ADD = 30, OP_FLOAT_SUB = 31, OP_FLOAT_MUL = 32, OP_FLOAT_DIV = 33,
    OP_FLOAT_LT = 34, OP_FLOAT_LE = 35, OP_FLOAT_GT = 36, OP_FLOAT_GE = 37,
    OP_FLOAT_EQ = 38, OP_FLOAT_NE = 39,
    OP_RETURN = 40, OP_RETURN2 = 41,
    OP_CALL_DIRECT = 42, OP_CALL_DYNAMIC = 43, OP_CALL_NATIVE = 44,
    OP_CALL2_DIRECT = 45, OP_CALL2_DYNAMIC = 46, OP_CALL2_NATIVE = 47, OP_CLEAN_CALL2 = 48,
    OP_CREATE_ARRAY = 49, OP_CREATE_HASH = 50,
    OP_ARRAY_GET = 51, OP_ARRAY_SET = 52, OP_ARRAY_APPEND = 53, OP_HASH_GET = 54, OP_HASH_SET = 55,
    OP_CONST_P8 = 56, OP_CONST_N8 = 57, OP_CONST_P16 = 58, OP_CONST_N16 = 59,
    OP_CONST_I32 = 60, OP_CONST_F32 = 61,
    OP_CONST_MINUS_1 = 62,  // 62..95 push opcode - 63 (-1..32)
    OP_CONST_32 = 95,
    OP_BRANCH = 96,         // 96..103: distance bits 8..10 in the opcode
    OP_JUMP = 104,          // 104..111
    OP_BRANCH_LONG = 112, OP_JUMP_LONG = 113,
    OP_LOOP_I8 = 114, OP_LOOP_I16 = 115, OP_LOOP_I32 = 116,
    OP_LOAD_LOCAL = 117, OP_STORE_LOCAL = 118, OP_SWITCH = 119, OP_LENGTH = 120,
    OP_CONST_STRING = 121, OP_STRING_CONCAT = 122,
    OP_UNASSIGNED = 123,
    OP_CHECK_STACK = 124, OP_EXTENDED = 125,
    OP_CONST_63 = 126, OP_CONST_64 = 127,
    OP_STORE = 128,  // 128..191 store into slot opcode - 192 (-64..-1)
    OP_LOAD = 192,   // 192..255 load slot opcode - 256 (-64..-1)
};

// Extended operations, the byte after OP_EXTENDED.
enum ExtendedOp : uint8_t {
    EXT_MIN = 0, EXT_MAX, EXT_CLAMP, EXT_ABS, EXT_ADD32, EXT_SUB32, EXT_ADD64, EXT_SUB64,
    EXT_MUL64, EXT_UMUL64, EXT_MUL64_LONG, EXT_DIV64, EXT_UDIV64, EXT_REM64, EXT_UREM64,
    EXT_FLOAT, EXT_INT, EXT_FABS, EXT_FMIN, EXT_FMAX, EXT_FCLAMP, EXT_FLOOR, EXT_CEIL, EXT_ROUND,
    EXT_POW, EXT_SQRT, EXT_CBRT, EXT_EXP, EXT_LN, EXT_LOG2, EXT_LOG10, EXT_SIN, EXT_COS,
    EXT_ASIN, EXT_ACOS, EXT_TAN, EXT_ATAN, EXT_ATAN2,
    EXT_DBL_FLOAT, EXT_DBL_INT, EXT_DBL_CONV_DOWN, EXT_DBL_CONV_UP,
    EXT_DBL_ADD, EXT_DBL_SUB, EXT_DBL_MUL, EXT_DBL_DIV,
    EXT_DBL_CMP_LT, EXT_DBL_CMP_LE, EXT_DBL_CMP_GT, EXT_DBL_CMP_GE, EXT_DBL_CMP_EQ,
    EXT_DBL_CMP_NE, EXT_DBL_FABS, EXT_DBL_FMIN, EXT_DBL_FMAX, EXT_DBL_FCLAMP,
    EXT_DBL_FCLAMP_SHORT, EXT_DBL_FLOOR, EXT_DBL_CEIL, EXT_DBL_ROUND, EXT_DBL_POW,
    EXT_DBL_SQRT, EXT_DBL_CBRT, EXT_DBL_EXP, EXT_DBL_LN, EXT_DBL_LOG2, EXT_DBL_LOG10,
    EXT_DBL_SIN, EXT_DBL_COS, EXT_DBL_ASIN, EXT_DBL_ACOS, EXT_DBL_TAN, EXT_DBL_ATAN,
    EXT_DBL_ATAN2,
    EXT_IS_INT, EXT_IS_FLOAT, EXT_IS_ARRAY, EXT_IS_STRING, EXT_IS_HASH, EXT_IS_SHARED,
    EXT_IS_CONST, EXT_IS_FUNCREF, EXT_IS_WEAKREF, EXT_IS_HANDLE,
    EXT_CHECK_TIME_LIMIT,
    EXT_COUNT  // 85: bytes from here on are unassigned
};

// What an instruction's operand bytes mean (and so how wide they are).
enum class Operand : uint8_t {
    NONE,
    SLOT_I8,      // inc, dec: signed byte slot offset
    CONST_P8,     // byte b, pushes b + 1
    CONST_N8,     // byte b, pushes -(b + 1)
    CONST_P16,    // u16 w, pushes w + 1
    CONST_N16,    // u16 w, pushes -(w + 1)
    I32,          // const_i32 value, load_local / store_local index
    F32,          // 32-bit payload of a float or function reference
    SHORT_JUMP,   // one byte, three more distance bits in the opcode
    LONG_JUMP,    // i32 distance from the opcode position + 5
    LOOP_U8,      // backward distance m: target = opcode position + 1 - m
    LOOP_U16,
    LOOP_U32,
    SWITCH,       // i32 word index of the table's first pair
    STACK_U16,    // check_stack slot count
    EXTENDED,     // the extended operation byte
};

// Stack effect of a variable-arity instruction is known only to the compiler (argument or
// element counts); VARIABLE marks those.
constexpr int8_t VARIABLE = -1;

enum OpFlags : uint8_t {
    OPF_LINE_ENTRY = 1,  // can raise an error or call out: a line entry follows it
    OPF_ENDS_FLOW = 2,   // control never falls through (return, jumps, loops)
    OPF_BRANCHES = 4,    // conditional or computed jump (branch, branch_long, switch)
    OPF_ASSIGNED = 8,    // a real instruction (clear for opcode 123 and unused extended bytes)
};

struct OpInfo {
    const char* name;  // listing name; ranges share one ("const", "load", "store", "branch")
    Operand operand;
    int8_t pops;       // values taken, or VARIABLE
    int8_t pushes;
    uint8_t flags;
};

// The entry of every opcode byte, and of every extended operation byte.
const OpInfo& opcode_info(uint8_t opcode);
const OpInfo& extended_info(uint8_t extended);

// Operand width in bytes.
int operand_size(Operand operand);

// Integer pushed by a one-byte constant opcode (62..95, 126, 127).
inline bool is_small_const(uint8_t op) { return (op >= 62 && op <= 95) || op == 126 || op == 127; }
inline int32_t small_const_value(uint8_t op) { return int32_t(op) - 63; }

// ---- Little-endian operands -------------------------------------------------------------------

inline uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t read_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t read_i32(const uint8_t* p) { return int32_t(read_u32(p)); }
inline void write_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void write_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void write_i32(uint8_t* p, int32_t v) { write_u32(p, uint32_t(v)); }

// ---- Decoding ---------------------------------------------------------------------------------

// One decoded instruction. `operand` is the meaning, not the raw bytes: the pushed value of a
// constant, the slot of load/store/inc/dec, the distance of a jump or loop, the table word
// index of a switch, the extended operation byte.
struct Instruction {
    uint8_t opcode = 0;
    int length = 0;
    int64_t operand = 0;
};

// Decodes the instruction at `code`; false when its operand runs past `available` bytes.
[[nodiscard]] bool decode_instruction(const uint8_t* code, size_t available, Instruction* out);

// Jump destination of a branch, jump, long jump or loop at code position `position`.
int64_t jump_target(uint32_t position, const Instruction& instruction);

// A switch table as it sits in the code store (see write_switch_table).
struct SwitchTable {
    uint32_t start = 0;  // position of the count word
    uint32_t end = 0;    // position after the last pair
    int32_t count = 0;   // pairs
    int32_t default_target = 0;
    const uint8_t* pairs = nullptr;  // count × (value, target), little-endian
};

// Locates the table of a switch whose operand is `word_index`; false unless the whole table
// lies inside the code.
[[nodiscard]] bool read_switch_table(const uint8_t* code, size_t code_size, int64_t word_index,
                                     SwitchTable* out);

// ---- The per-script code buffer ---------------------------------------------------------------

// A line-table entry as the compiler records it: the same pair the heap's line table holds,
// kept as its own type so the front end's building blocks stand without the runtime headers.
struct CodeLine {
    uint32_t position;  // code position of the byte after the instruction
    int32_t line;
};

enum class BufferStatus : uint8_t { OK, OUT_OF_MEMORY, LIMIT_REACHED };

// Growable code bytes (1024 at first, doubled when full) with their line entries. A failed
// growth sets `status` and drops every later write, so the compiler checks once at the end.
// Never larger than CODE_STORE_LIMIT: such a script could not be appended anyway.
struct CodeBuffer {
    uint32_t base = 0;  // code-store position of data[0]
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;
    CodeLine* lines = nullptr;
    uint32_t line_count = 0;
    uint32_t line_capacity = 0;
    BufferStatus status = BufferStatus::OK;

    CodeBuffer() = default;
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;
    ~CodeBuffer();

    uint32_t position() const { return base + size; }
    bool ok() const { return status == BufferStatus::OK; }
};

// Empties the buffer (keeping its memory) for code that will be appended at `base`.
void code_buffer_reset(CodeBuffer* buffer, uint32_t base);

// Room for `count` more bytes at the end; nullptr once the buffer has failed.
[[nodiscard]] uint8_t* code_buffer_grow(CodeBuffer* buffer, uint32_t count);

void emit_op(CodeBuffer* buffer, uint8_t opcode);
void emit_op_u8(CodeBuffer* buffer, uint8_t opcode, uint8_t operand);
void emit_op_u16(CodeBuffer* buffer, uint8_t opcode, uint16_t operand);
void emit_op_i32(CodeBuffer* buffer, uint8_t opcode, int32_t operand);
void emit_extended(CodeBuffer* buffer, uint8_t extended);

// Records a line entry at the current position (right after an instruction whose table
// entry has OPF_LINE_ENTRY).
void emit_line(CodeBuffer* buffer, int32_t line);

// An opcode without operand, followed by its line entry when the table asks for one.
void emit_simple(CodeBuffer* buffer, uint8_t opcode, int32_t line);

// An integer constant in its shortest form: one byte for -1..32, 63 and 64, then const_p8,
// const_n8, const_p16, const_n16, const_i32.
void emit_int_constant(CodeBuffer* buffer, int32_t value);

// Length in bytes of the form emit_int_constant chooses.
int int_constant_size(int32_t value);

// A const_i32 or const_f32 whose payload is patched later; returns the payload's offset in
// the buffer (for calls and function references completed after parsing).
uint32_t emit_patchable_i32(CodeBuffer* buffer, int32_t value);
uint32_t emit_f32(CodeBuffer* buffer, uint32_t payload);

// Reads slot r (r < 0): `load`, or the constant r - 1 and `loadn`.
void emit_load_slot(CodeBuffer* buffer, int32_t slot);
// Stores the top value into slot r (counted with the value still on the stack).
void emit_store_slot(CodeBuffer* buffer, int32_t slot);
// Drops n values: nothing, one or two `pop`, or the count and `popn`.
void emit_drop(CodeBuffer* buffer, int32_t count);

enum class JumpKind : uint8_t { BRANCH, JUMP };
enum class PatchResult : uint8_t { OK, TOO_FAR, NEGATIVE };

// A forward jump with distance 0, short or long; returns the opcode's buffer offset.
uint32_t emit_forward_jump(CodeBuffer* buffer, JumpKind kind, bool long_form);

// Points the forward jump at `offset` to buffer offset `target`. TOO_FAR means a short jump
// cannot reach (restart the script with long jumps); NEGATIVE is MSG_NEGATIVE_JUMP.
[[nodiscard]] PatchResult patch_forward_jump(CodeBuffer* buffer, uint32_t offset, uint32_t target);

// A backward jump to buffer offset `target`, in the smallest loop form that reaches.
void emit_loop(CodeBuffer* buffer, uint32_t target);

// check_stack with a zero operand; returns its offset for patch_check_stack.
uint32_t emit_check_stack(CodeBuffer* buffer);
void patch_check_stack(CodeBuffer* buffer, uint32_t offset, uint16_t slots);

// The function's stack need once its implicit return is compiled: the depth must be
// parameters + 3 (result slot, parameters, value, count), and the growth above the frame
// must fit 16 bits. Returns nullptr with *usage set, or the message.
[[nodiscard]] const char* function_stack_usage(int32_t depth, int32_t max_depth,
                                               int32_t parameters, uint16_t* usage);

// Overwrites a 32-bit payload at a buffer offset.
void patch_i32(CodeBuffer* buffer, uint32_t offset, int32_t value);

// ---- Switch tables ----------------------------------------------------------------------------

// One case label: a single value (low == high, is_range false) or a range low..high.
struct SwitchCase {
    int32_t low = 0;
    int32_t high = 0;
    bool is_range = false;
    uint32_t target = 0;  // code-store position of the label
};

// Sorts the labels by value and rejects equal values (MSG_DUPLICATE_CASE) and anything that
// overlaps a range (MSG_RANGE_INTERSECTION). Returns nullptr when the set is sound.
[[nodiscard]] const char* sort_switch_cases(SwitchCase* cases, size_t count);

// `switch` with an operand to be filled by write_switch_table; returns the opcode's offset.
uint32_t emit_switch(CodeBuffer* buffer);

// Pads with zero bytes to a code-store multiple of 4, writes the table (pair count, default
// target, then (value, target) pairs, a range as (low, -target), (high, 0)), and points the
// switch at `switch_offset` at it. `cases` must be sorted.
void write_switch_table(CodeBuffer* buffer, uint32_t switch_offset, const SwitchCase* cases,
                        size_t count, uint32_t default_target);
