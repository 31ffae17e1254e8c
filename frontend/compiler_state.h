// Internal state of the compiler, shared by its parts: declarations, statements,
// expressions, brace expressions and intrinsics. One Compiler lives for one attempt at one
// script; a restart builds a fresh one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/bytecode.h"
#include "frontend/compiler.h"
#include "frontend/tokenizer.h"
#include "runtime/program.h"

// A call or function reference whose target a later declaration of the script may change;
// completed when the whole script is parsed.
struct PendingCall {
    uint32_t payload = 0;      // buffer offset of the const_i32 or const_f32 payload
    uint32_t call = UINT32_MAX;  // buffer offset of the call opcode; UINT32_MAX for references
    int32_t line = 0;
    std::string key;
    bool had_target = false;   // it already resolved to an import or a native
    bool patchable = false;    // its id sits in a 4-byte payload
    bool is_reference = false;
};

// The instruction a following assignment can take back to turn a read into a store.
enum class LastKind : uint8_t {
    NONE, SLOT, SCRIPT_VAR, ARRAY_GET, HASH_GET, APPEND,
    CALL,        // a call whose opcode can become its two-result form
    TWO_RESULT,  // a two-result intrinsic or missing native: two values are on the stack
};

struct LastInstruction {
    LastKind kind = LastKind::NONE;
    uint32_t start = 0;       // buffer offset where it begins
    uint32_t end = 0;         // buffer offset after it (valid only while nothing follows)
    uint32_t line_count = 0;  // line entries before it
    int32_t operand = 0;      // frame slot (SLOT) or variable index (SCRIPT_VAR)
    uint8_t opcode = 0;       // CALL: the call opcode
};

struct LoopContext {
    bool allows_continue = false;  // loops; a switch allows only break
    int32_t break_depth = 0;       // depth to pop down to before leaving
    int32_t continue_depth = 0;
    int64_t continue_target = -1;  // buffer offset when already known (while loops)
    std::vector<uint32_t> breaks;
    std::vector<uint32_t> continues;
    LoopContext* outer = nullptr;
};

// What a brace expression holds, decided by reading ahead to its first telling token.
enum class BraceKind : uint8_t { EMPTY_HASH, HASH, CONCAT, EXTENDED, STATEMENT };

struct Compiler {
    Heap* heap = nullptr;
    Program* program = nullptr;
    Script* script = nullptr;
    Scanner* scanner = nullptr;
    ImportLoader imports;
    CompileOptions options;
    CodeBuffer code;
    CompileStatus status = CompileStatus::OK;
    Value import_error;

    // Undo records for a failed attempt. Imports load before this script's own functions
    // and variables, so everything from these marks on belongs to this script.
    size_t first_function_id = SIZE_MAX;  // set when the first function starts
    int32_t first_global = -1;            // set when the first variable is declared
    std::vector<uint32_t> literals_made_static;

    // The function being compiled.
    FunctionRecord* function = nullptr;
    std::unordered_map<std::string, int32_t> locals;  // name -> frame slot
    std::vector<std::string> scope_names;            // in declaration order, for scope ends
    int32_t depth = 0;
    int32_t max_depth = 0;
    LoopContext* loop = nullptr;
    int32_t literal_chunk = 256;
    bool two_result_mode = false;
    LastInstruction last;
    // Statement context: the depth at which an expression statement began (-1 inside any
    // value), and whether an increment there compiled to a lone inc/dec with no value.
    int32_t statement_depth = -1;
    bool value_suppressed = false;

    std::vector<PendingCall> pending;
    int32_t declaration_index = 0;

    // Nested constructs being compiled now, against MAX_NESTING (see NestingLevel).
    int32_t nesting = 0;
    // Kinds of brace expressions decided while an enclosing one was read ahead, by the place
    // of their "{" (token_place): each brace is read ahead once, however deep it sits.
    std::unordered_map<int64_t, BraceKind> brace_kinds;
    uint64_t tokens_read_ahead = 0;
};

// ---- the nesting budget (compiler.cpp) ----

// The compiler is a recursive descent, so every construct nested in another holds native
// stack frames until it ends: a deep enough nest would overflow the stack of the thread that
// compiles (tasks and heap handles compile on their own threads, with their default stacks).
// Each construct that can contain itself takes one level while it compiles: an expression,
// a statement (a block, or the body of if, else, while, do and for), a prefix operator and
// an operand of an extended operator. A script nested deeper fails to load with
// "maximum nesting limit reached". The shipped scripts nest 16 levels deep at most. At the
// limit the costliest construct (calls in arguments) holds about 0.5 MB of native stack in a
// release build and 2 MB in the sanitizer build, whose frames are four times larger: well
// inside the 8 MB of a task thread, with room for the nested host calls beneath it.
constexpr int32_t MAX_NESTING = 500;

// Holds one level of the nesting budget for the lifetime of a construct's compilation;
// `entered` is false (and the error recorded) when the budget is spent.
class NestingLevel {
public:
    explicit NestingLevel(Compiler* c);
    ~NestingLevel() { --c_->nesting; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool entered;

private:
    Compiler* c_;
};

// ---- compiler.cpp: errors, tokens, emission with depth tracking ----

// Records an error at the current token (the first error wins) and returns false.
bool fail(Compiler* c, const char* message);
bool failed(const Compiler* c);

// The next token without consuming it: its kind, or -1 at the end or on a scan error.
int32_t peek_kind(Compiler* c);
// Consumes the next token when it has this kind.
bool accept(Compiler* c, int32_t kind);
// Consumes the next token, which must have this kind, else fails with the message.
bool expect(Compiler* c, int32_t kind, const char* message);
// Consumes any next token; false at the end (with `message` as the error) or on an error.
bool take(Compiler* c, const char* message);
std::string token_string(const Compiler* c);

// Depth bookkeeping: every emission states how many values it takes and leaves.
void adjust_depth(Compiler* c, int32_t delta);
void emit_plain(Compiler* c, uint8_t opcode);       // operand-less; depth from the table
void emit_plain_line(Compiler* c, uint8_t opcode);  // the same, with its line entry if any
void emit_ext(Compiler* c, uint8_t extended, int32_t pops, int32_t pushes);
void emit_int(Compiler* c, int32_t value);
void emit_const_value(Compiler* c, Value value);  // integer, float or string constant
void emit_drop_values(Compiler* c, int32_t count);
void emit_load_frame_slot(Compiler* c, int32_t frame_slot);
void emit_store_frame_slot(Compiler* c, int32_t frame_slot);  // value on top, popped
void emit_dup(Compiler* c);
void emit_time_check(Compiler* c);
void emit_backward_jump(Compiler* c, uint32_t target);
uint32_t emit_forward(Compiler* c, JumpKind kind);
void patch_forward(Compiler* c, uint32_t offset);  // to the current position
int32_t current_line(const Compiler* c);
void forget_last(Compiler* c);
void take_back_last(Compiler* c);

// ---- names (compile_names.cpp) ----

enum class NameKind : uint8_t { NONE, LOCAL, SCRIPT_VAR, CONSTANT };
struct NameLookup {
    NameKind kind = NameKind::NONE;
    int32_t index = 0;                // frame slot or variable index
    const ConstantRecord* constant = nullptr;
};
// Finds an identifier as local, variable or constant (own, then imported); fails with the
// multiple-imports messages. `script` non-null restricts to that alias's public names.
bool lookup_name(Compiler* c, const std::string& name, Script* alias, NameLookup* out);
// Finds a constant by name, own or imported (or through an alias).
bool lookup_constant(Compiler* c, const std::string& name, Script* alias,
                     const ConstantRecord** out, Script** owner = nullptr);
// Finds a function for a call or reference: own (id), imported (id) or native (index).
enum class CallTarget : uint8_t { NONE, OWN, IMPORTED, NATIVE };
bool lookup_function(Compiler* c, const std::string& key, Script* alias, bool natives,
                     CallTarget* target, int32_t* id);
// With an identifier just read: NAME or alias ":" NAME (`after_alias` is the message when the
// name after ":" is missing), found as a constant of the script, its imports or the alias;
// fails with "unknown constant name" when there is none.
bool read_named_constant(Compiler* c, const char* after_alias, const ConstantRecord** constant,
                         Script** owner = nullptr, std::string* name = nullptr);
// The Script an identifier names as an import alias, or nullptr.
Script* find_alias(Compiler* c, const std::string& name);
// Interns a literal's decoded UTF-8 (0xFF standing for character 0) as a constant string.
bool intern_literal_string(Compiler* c, const uint8_t* bytes, int32_t length, Value* out);
// Reads a signed literal constant at the current position (integer, hex, float, char or
// string). `integer_only` limits it to decimal, hexadecimal and char literals.
enum class ConstParse : uint8_t { NOT_CONSTANT, OK, ERROR };
ConstParse parse_literal_constant(Compiler* c, bool integer_only, Value* out);

// ---- expressions (compile_expressions.cpp) ----
bool compile_expression(Compiler* c, bool want_value);
bool compile_expression_value(Compiler* c);  // a whole expression leaving one value
bool can_start_expression(int32_t kind);
bool compile_call_arguments(Compiler* c, int32_t* count);
bool compile_unary_postfix_operand(Compiler* c);  // primary + postfix (extended operators)
bool compile_primary_with_postfix(Compiler* c);

// ---- brace expressions (compile_braces.cpp) ----
bool compile_brace_expression(Compiler* c);
bool compile_array_literal(Compiler* c);

// ---- intrinsics (compile_intrinsics.cpp) ----
// Compiles name(...) when `name` is an intrinsic (the "(" is already consumed); *handled is
// false when it is not one.
bool compile_intrinsic(Compiler* c, const std::string& name, bool* handled);
bool is_intrinsic_name(const std::string& name);

// ---- statements (compile_statements.cpp) ----
bool compile_block_body(Compiler* c, const char* message);  // after "{", through "}"
bool compile_statement(Compiler* c, const char* message);
bool compile_statement_expression(Compiler* c);  // after "{", through "}"
void close_scope(Compiler* c, size_t local_count);
// Fails when the name is already a local of an enclosing scope.
bool check_new_local(Compiler* c, const std::string& name);
// Binds the name to the top stack slot.
void bind_local(Compiler* c, const std::string& name);
// Emits a counted instruction (create_array, create_hash, string_concat, call_dynamic
// count): `values` values and the count below it are taken, one result is left.
void emit_counted(Compiler* c, uint8_t opcode, int32_t values);

// ---- calls (compile_calls.cpp) ----
bool compile_named_call(Compiler* c, const std::string& name, Script* alias);
bool compile_native_call(Compiler* c);  // after "@"
bool compile_function_reference(Compiler* c, const std::string& key, Script* alias);
bool compile_dynamic_call(Compiler* c);  // value on the stack, after "("
bool make_two_result_call(Compiler* c);
bool complete_pending_calls(Compiler* c);

// ---- declarations (compile_declarations.cpp) ----
bool compile_declarations(Compiler* c);
