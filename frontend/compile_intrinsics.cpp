// Built-in functions compiled inline: integer helpers, float maths, 64-bit and double
// arithmetic on (low, high) pairs, type tests. A name of this table followed by "(" is
// always the intrinsic, so scripts cannot call their own functions by these names.

#include <string>

#include "frontend/compiler_state.h"

namespace {

// One form of an intrinsic: its argument count and what it compiles to. Most forms are one
// instruction; some convert a float argument first (`convert_last`) or finish with a second
// operation (`then`).
struct IntrinsicForm {
    const char* name;
    // Arguments as written in the call, which can be fewer than `pops`: a carry filled in or a
    // float widened to two words adds one.
    int8_t arguments;
    // Part of the lookup key, so one name can have different meanings in the two contexts.
    bool two_results;     // usable only as the right side of a two-result form
    bool is_opcode;       // `op` is a plain opcode, not an extended operation
    // Its meaning depends on is_opcode; the two kinds are emitted by different calls in emit_form.
    uint8_t op;
    // Counted after a default carry or a conversion has been added. fadd with 3 arguments pops 4,
    // since its last argument has become two words. Not read for plain opcodes.
    int8_t pops;
    // Results of `op` itself, before pop_after: the one-result add32 with 3 arguments pushes 2 and
    // ends with 1.
    int8_t pushes;
    // Wider than an opcode byte so that -1 stays distinct from any operation. It must take and
    // leave `pushes` values, as emit_form passes that number for both.
    int16_t then = -1;    // a second extended operation, or -1
    bool convert_last = false;  // dbl_conv_up on the last argument first
    bool pop_after = false;     // drop the second result (one-result add32/sub32 with carry)
    bool default_carry = false; // a missing carry-in is 0
};

// Fills the place of `then` in rows that go on to set one of the later flags.
constexpr int NONE = -1;

// A row is found by name, result mode and argument count together, and the first match is used, so
// that combination must stay unique. fconv shows the scheme: with two results it takes 1 argument
// and yields 2 words, with one result it takes 2 words and yields 1 value. A new row needs pops
// and pushes that match the operation, because they are what emit_ext is told about the stack.
const IntrinsicForm FORMS[] = {
    // One result.
    {"min", 2, false, false, EXT_MIN, 2, 1},
    {"max", 2, false, false, EXT_MAX, 2, 1},
    {"clamp", 3, false, false, EXT_CLAMP, 3, 1},
    {"abs", 1, false, false, EXT_ABS, 1, 1},
    {"add32", 2, false, true, OP_ADD_MOD, 2, 1},
    {"sub32", 2, false, true, OP_SUB_MOD, 2, 1},
    {"mul32", 2, false, true, OP_MUL_MOD, 2, 1},
    {"add32", 3, false, false, EXT_ADD32, 3, 2, NONE, false, true},
    {"sub32", 3, false, false, EXT_SUB32, 3, 2, NONE, false, true},
    {"float", 1, false, false, EXT_FLOAT, 1, 1},
    {"int", 1, false, false, EXT_INT, 1, 1},
    {"fabs", 1, false, false, EXT_FABS, 1, 1},
    {"ceil", 1, false, false, EXT_CEIL, 1, 1},
    {"floor", 1, false, false, EXT_FLOOR, 1, 1},
    {"round", 1, false, false, EXT_ROUND, 1, 1},
    {"sqrt", 1, false, false, EXT_SQRT, 1, 1},
    {"cbrt", 1, false, false, EXT_CBRT, 1, 1},
    {"exp", 1, false, false, EXT_EXP, 1, 1},
    {"ln", 1, false, false, EXT_LN, 1, 1},
    {"log2", 1, false, false, EXT_LOG2, 1, 1},
    {"log10", 1, false, false, EXT_LOG10, 1, 1},
    {"sin", 1, false, false, EXT_SIN, 1, 1},
    {"cos", 1, false, false, EXT_COS, 1, 1},
    {"tan", 1, false, false, EXT_TAN, 1, 1},
    {"asin", 1, false, false, EXT_ASIN, 1, 1},
    {"acos", 1, false, false, EXT_ACOS, 1, 1},
    {"atan", 1, false, false, EXT_ATAN, 1, 1},
    {"fmin", 2, false, false, EXT_FMIN, 2, 1},
    {"fmax", 2, false, false, EXT_FMAX, 2, 1},
    {"pow", 2, false, false, EXT_POW, 2, 1},
    {"atan2", 2, false, false, EXT_ATAN2, 2, 1},
    {"fclamp", 3, false, false, EXT_FCLAMP, 3, 1},
    {"iceil", 1, false, false, EXT_CEIL, 1, 1, EXT_INT},
    {"ifloor", 1, false, false, EXT_FLOOR, 1, 1, EXT_INT},
    {"iround", 1, false, false, EXT_ROUND, 1, 1, EXT_INT},
    {"fconv", 2, false, false, EXT_DBL_CONV_DOWN, 2, 1},
    {"fcmp_lt", 4, false, false, EXT_DBL_CMP_LT, 4, 1},
    {"fcmp_le", 4, false, false, EXT_DBL_CMP_LE, 4, 1},
    {"fcmp_gt", 4, false, false, EXT_DBL_CMP_GT, 4, 1},
    {"fcmp_ge", 4, false, false, EXT_DBL_CMP_GE, 4, 1},
    {"fcmp_eq", 4, false, false, EXT_DBL_CMP_EQ, 4, 1},
    {"fcmp_ne", 4, false, false, EXT_DBL_CMP_NE, 4, 1},
    {"fcmp_lt", 3, false, false, EXT_DBL_CMP_LT, 4, 1, NONE, true},
    {"fcmp_le", 3, false, false, EXT_DBL_CMP_LE, 4, 1, NONE, true},
    {"fcmp_gt", 3, false, false, EXT_DBL_CMP_GT, 4, 1, NONE, true},
    {"fcmp_ge", 3, false, false, EXT_DBL_CMP_GE, 4, 1, NONE, true},
    {"fcmp_eq", 3, false, false, EXT_DBL_CMP_EQ, 4, 1, NONE, true},
    {"fcmp_ne", 3, false, false, EXT_DBL_CMP_NE, 4, 1, NONE, true},
    {"length", 1, false, true, OP_LENGTH, 1, 1},
    {"is_int", 1, false, false, EXT_IS_INT, 1, 1},
    {"is_float", 1, false, false, EXT_IS_FLOAT, 1, 1},
    {"is_array", 1, false, false, EXT_IS_ARRAY, 1, 1},
    {"is_string", 1, false, false, EXT_IS_STRING, 1, 1},
    {"is_hash", 1, false, false, EXT_IS_HASH, 1, 1},
    {"is_shared", 1, false, false, EXT_IS_SHARED, 1, 1},
    {"is_const", 1, false, false, EXT_IS_CONST, 1, 1},
    {"is_funcref", 1, false, false, EXT_IS_FUNCREF, 1, 1},
    {"is_weakref", 1, false, false, EXT_IS_WEAKREF, 1, 1},
    {"is_handle", 1, false, false, EXT_IS_HANDLE, 1, 1},
    // Two results: 64-bit integers (l) and doubles (d) travel as low and high words.
    {"add32", 2, true, false, EXT_ADD32, 3, 2, NONE, false, false, true},
    {"sub32", 2, true, false, EXT_SUB32, 3, 2, NONE, false, false, true},
    {"add32", 3, true, false, EXT_ADD32, 3, 2},
    {"sub32", 3, true, false, EXT_SUB32, 3, 2},
    {"add64", 4, true, false, EXT_ADD64, 4, 2},
    {"sub64", 4, true, false, EXT_SUB64, 4, 2},
    {"mul64", 2, true, false, EXT_MUL64, 2, 2},
    {"mul64", 4, true, false, EXT_MUL64_LONG, 4, 2},
    {"umul64", 2, true, false, EXT_UMUL64, 2, 2},
    {"div64", 4, true, false, EXT_DIV64, 4, 2},
    {"rem64", 4, true, false, EXT_REM64, 4, 2},
    {"udiv64", 4, true, false, EXT_UDIV64, 4, 2},
    {"urem64", 4, true, false, EXT_UREM64, 4, 2},
    {"float", 2, true, false, EXT_DBL_FLOAT, 2, 2},
    {"int", 2, true, false, EXT_DBL_INT, 2, 2},
    {"fconv", 1, true, false, EXT_DBL_CONV_UP, 1, 2},
    {"fadd", 4, true, false, EXT_DBL_ADD, 4, 2},
    {"fsub", 4, true, false, EXT_DBL_SUB, 4, 2},
    {"fmul", 4, true, false, EXT_DBL_MUL, 4, 2},
    {"fdiv", 4, true, false, EXT_DBL_DIV, 4, 2},
    {"fmin", 4, true, false, EXT_DBL_FMIN, 4, 2},
    {"fmax", 4, true, false, EXT_DBL_FMAX, 4, 2},
    {"pow", 4, true, false, EXT_DBL_POW, 4, 2},
    {"fadd", 3, true, false, EXT_DBL_ADD, 4, 2, NONE, true},
    {"fsub", 3, true, false, EXT_DBL_SUB, 4, 2, NONE, true},
    {"fmul", 3, true, false, EXT_DBL_MUL, 4, 2, NONE, true},
    {"fdiv", 3, true, false, EXT_DBL_DIV, 4, 2, NONE, true},
    {"fmin", 3, true, false, EXT_DBL_FMIN, 4, 2, NONE, true},
    {"fmax", 3, true, false, EXT_DBL_FMAX, 4, 2, NONE, true},
    {"pow", 3, true, false, EXT_DBL_POW, 4, 2, NONE, true},
    {"fabs", 2, true, false, EXT_DBL_FABS, 2, 2},
    {"floor", 2, true, false, EXT_DBL_FLOOR, 2, 2},
    {"ceil", 2, true, false, EXT_DBL_CEIL, 2, 2},
    {"round", 2, true, false, EXT_DBL_ROUND, 2, 2},
    {"sqrt", 2, true, false, EXT_DBL_SQRT, 2, 2},
    {"cbrt", 2, true, false, EXT_DBL_CBRT, 2, 2},
    {"exp", 2, true, false, EXT_DBL_EXP, 2, 2},
    {"ln", 2, true, false, EXT_DBL_LN, 2, 2},
    {"log2", 2, true, false, EXT_DBL_LOG2, 2, 2},
    {"log10", 2, true, false, EXT_DBL_LOG10, 2, 2},
    {"sin", 2, true, false, EXT_DBL_SIN, 2, 2},
    {"cos", 2, true, false, EXT_DBL_COS, 2, 2},
    {"asin", 2, true, false, EXT_DBL_ASIN, 2, 2},
    {"acos", 2, true, false, EXT_DBL_ACOS, 2, 2},
    {"tan", 2, true, false, EXT_DBL_TAN, 2, 2},
    {"atan", 2, true, false, EXT_DBL_ATAN, 2, 2},
    {"atan2", 4, true, false, EXT_DBL_ATAN2, 4, 2},
    {"fclamp", 6, true, false, EXT_DBL_FCLAMP, 6, 2},
    {"fclamp", 4, true, false, EXT_DBL_FCLAMP_SHORT, 4, 2},
    {"ifloor", 2, true, false, EXT_DBL_FLOOR, 2, 2, EXT_DBL_INT},
    {"iceil", 2, true, false, EXT_DBL_CEIL, 2, 2, EXT_DBL_INT},
    {"iround", 2, true, false, EXT_DBL_ROUND, 2, 2, EXT_DBL_INT},
};

// Leaves the argument count out on purpose of the lookup: a name with any form in this mode is
// claimed as an intrinsic, and a wrong count becomes an error later instead of a call to a script
// function.
bool has_form(const std::string& name, bool two_results) {
    for (const IntrinsicForm& form : FORMS) {
        if (form.two_results == two_results && name == form.name) return true;
    }
    return false;
}

// Null means that the name has no form with this number of arguments in this mode.
const IntrinsicForm* find_form(const std::string& name, bool two_results, int32_t arguments) {
    for (const IntrinsicForm& form : FORMS) {
        if (form.two_results == two_results && form.arguments == arguments && name == form.name) {
            return &form;
        }
    }
    return nullptr;
}

void emit_form(Compiler* c, const IntrinsicForm& form) {
    // The missing carry is the third and topmost operand, so it is pushed after the arguments:
    // add32(7, 5) with two results becomes 7, 5, 0 and then EXT_ADD32, which turns three values
    // into two.
    if (form.default_carry) emit_int(c, 0);
    // Works on the top of the stack, so it reaches just the last argument and has to run before
    // the operation. For fadd(low, high, f) it turns 3 values into the 4 that EXT_DBL_ADD pops.
    if (form.convert_last) emit_ext(c, EXT_DBL_CONV_UP, 1, 2);
    if (form.is_opcode) {
        emit_plain_line(c, form.op);
    } else {
        emit_ext(c, form.op, form.pops, form.pushes);
    }
    // iround rounds first and converts afterwards. The one-result form does this on 1 value, the
    // two-result form on 2, so the stack height does not change.
    if (form.then >= 0) emit_ext(c, uint8_t(form.then), form.pushes, form.pushes);
    // The second result is on top, so one pop leaves the first as the value of the call.
    if (form.pop_after) emit_plain(c, OP_POP);
}

}  // namespace

// Looks at one-result forms alone, so min is reported and add64, which exists only with two
// results, is not.
bool is_intrinsic_name(const std::string& name) { return has_form(name, false); }

// Called with the name and "(" already consumed. On true with handled set, the call is compiled up
// to its ")"; on true without it nothing was read or emitted. False means that an error was
// reported.
bool compile_intrinsic(Compiler* c, const std::string& name, bool* handled) {
    // In a two-result right side, names with two-result forms take those; otherwise the
    // one-result table decides.
    bool two_results = c->two_result_mode && has_form(name, true);
    *handled = two_results || has_form(name, false);
    // Also reached by two-result names outside a two-result right side: add64(...) there is left
    // to the caller, which compiles it as a call to a function of that name.
    if (!*handled) return true;
    int32_t count = 0;
    // Arguments are compiled before the form is chosen, because their number is part of the
    // choice. They use one-result mode even if this call does not.
    if (!compile_call_arguments(c, &count)) return false;
    const IntrinsicForm* form = find_form(name, two_results, count);
    // For example fconv(x) where one result is wanted: the name has a one-result form, but that
    // one takes 2 arguments.
    if (!form) return fail(c, "improper number of function parameters");
    emit_form(c, *form);
    if (two_results) {
        // Records that two values now lie on the stack. The empty range at the current end marks
        // the record as fresh, and take_assignment_target refuses this kind as a destination.
        c->last = {LastKind::TWO_RESULT, c->code.size, c->code.size, c->code.line_count, 0, 0};
    } else {
        // The result is a plain value, so abs(x) = 1 must not find a read of x to take back.
        forget_last(c);
    }
    return true;
}
