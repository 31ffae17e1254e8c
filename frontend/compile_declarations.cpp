// The top level of a script: imports and constants, script variables, then functions, in
// that order; and the layout of each compiled function around its body.

#include <memory>
#include <string>

#include "frontend/compiler_state.h"
#include "runtime/globals.h"
#include "runtime/heap.h"
#include "runtime/native.h"

namespace {

constexpr char MSG_EXPECTED_IDENTIFIER[] = "expected identifier";
constexpr char MSG_EXPECTED_SEMICOLON[] = "expected ';'";
constexpr char MSG_EXPECTED_INTEGER_CONSTANT[] = "expected integer constant";

// The order of the values matters: compile_declarations compares them to decide whether a variable
// may still be declared, and the section only moves forward.
enum Section { IMPORTS_AND_CONSTANTS, VARIABLES, FUNCTIONS };

// Reads an optionally private name: "@"? identifier.
bool read_declared_name(Compiler* c, std::string* name, bool* is_private) {
    *is_private = accept(c, symbol_code("@"));
    if (!expect(c, TOK_IDENT, MSG_EXPECTED_IDENTIFIER)) return false;
    *name = token_string(c);
    return true;
}

constexpr char MSG_NO_CALLBACK[] = "can't import scripts with no load script callback defined";
constexpr char MSG_BAD_SCRIPT_NAME[] = "invalid import script name";

// The script name of an `import` or `use`: a string literal, decoded.
bool read_script_name(Compiler* c, std::string* name, int32_t* line) {
    // The text, length and line all come from the current token, so they are read before the
    // scanner moves on.
    if (!expect(c, TOK_STRING, "expected script name")) return false;
    const uint8_t* text = token_text(*c->scanner);
    int32_t length = c->scanner->token.len;
    *line = c->scanner->token.line;
    LiteralStats stats;
    // Measuring comes first because the decoded size can differ from the source length; it sizes
    // the buffer and rejects malformed text before anything is written. The name then takes its
    // length from the decoder's count.
    if (!measure_literal(text, length, &stats)) return fail(c, MSG_ILLEGAL_UTF8);
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[size_t(stats.utf8_length) + 1]);
    int32_t decoded_length = 0;
    if (!decode_literal(text, length, decoded.get(), stats.utf8_length + 1, &decoded_length)) {
        return fail(c, MSG_ILLEGAL_UTF8);
    }
    name->assign(reinterpret_cast<char*>(decoded.get()), size_t(decoded_length));
    return true;
}

// Takes what a loader step reported; false when it failed.
bool apply_use_outcome(Compiler* c, const UseOutcome& outcome) {
    switch (outcome.status) {
        case CompileStatus::OK: return true;
        case CompileStatus::FAILED:
            // A plain failure becomes an ordinary compile error with the loader's message and
            // line. The remaining statuses pass through unchanged with their error value, and only
            // the line goes to the scanner.
            set_scanner_error(c->scanner, outcome.message, outcome.line);
            c->status = CompileStatus::FAILED;
            return false;
        default:
            c->status = outcome.status;
            c->import_error = outcome.error;
            c->scanner->error_line = outcome.line;
            return false;
    }
}

// `use "name";`: the loader runs the processor and the rest of the script comes from the
// processed token array, which begins with this statement's ";".
bool compile_use(Compiler* c) {
    std::string name;
    int32_t line = 0;
    if (!read_script_name(c, &name, &line)) return false;
    if (!c->imports.load || !c->imports.use) return fail(c, MSG_NO_CALLBACK);
    // The byte 0xFF never occurs in valid UTF-8, so a name containing it is refused before the
    // loader sees it.
    if (name.find('\xFF') != std::string::npos) return fail(c, MSG_BAD_SCRIPT_NAME);
    if (!apply_use_outcome(c, c->imports.use(c->imports.context, name.c_str(), line, c->scanner))) {
        return false;
    }
    // Read only after the callback, because the semicolon comes from the replaced input.
    // compile_import does the reverse and finishes its whole statement before it loads anything.
    return expect(c, symbol_code(";"), MSG_EXPECTED_SEMICOLON);
}

bool compile_import(Compiler* c) {
    std::string name;
    int32_t statement_line = 0;
    if (!read_script_name(c, &name, &statement_line)) return false;
    if (name.find('\xFF') != std::string::npos) return fail(c, MSG_BAD_SCRIPT_NAME);
    if (!c->imports.load) return fail(c, MSG_NO_CALLBACK);
    std::string alias;
    if (accept(c, symbol_code(":"))) {
        if (!expect(c, TOK_IDENT, MSG_EXPECTED_IDENTIFIER)) return false;
        alias = token_string(c);
    }
    if (!expect(c, symbol_code(";"), MSG_EXPECTED_SEMICOLON)) return false;

    Value error;
    // Loading waits until the statement has parsed completely, so a syntax error in it never
    // triggers a load.
    Script* imported = c->imports.load(c->imports.context, name.c_str(), &error);
    if (!imported) {
        // The loader's error value is kept as it is, and the line is that of the script name in
        // this script, not a line inside the imported one.
        c->status = CompileStatus::IMPORT_FAILED;
        c->import_error = error;
        c->scanner->error_line = statement_line;
        return false;
    }
    // Duplicates are found by script object, not by name, so two different names that load the
    // same script are refused too.
    for (Script* existing : c->script->imports) {
        if (existing == imported) return fail(c, "duplicate import");
    }
    c->script->imports.push_back(imported);
    // The alias is an addition: the script is in the import list with or without one.
    if (!alias.empty()) c->script->aliases[alias] = imported;
    return true;
}


// Names are stored without their "@", so a private and a public constant can't share a name. The
// duplicate check comes before the declaration index is taken, and constant_order keeps the order
// of declaration beside the map.
bool add_constant(Compiler* c, const std::string& name, bool is_private, ConstantRecord record) {
    if (c->script->constants.count(name)) return fail(c, "duplicate constant");
    record.is_private = is_private;
    record.declaration_index = c->declaration_index++;
    c->script->constants.emplace(name, std::move(record));
    c->script->constant_order.push_back(name);
    return true;
}

// The value of one constant declaration: a literal or a copy of another constant.
bool read_constant_value(Compiler* c, ConstantRecord* record) {
    Value value;
    // There are three outcomes: a literal is the value, an error ends the declaration, and
    // anything that isn't a literal is tried as the name of another constant.
    switch (parse_literal_constant(c, false, &value)) {
        case ConstParse::OK: record->value = value; return true;
        case ConstParse::ERROR: return false;
        case ConstParse::NOT_CONSTANT: break;
    }
    if (!expect(c, TOK_IDENT, "expected integer, float or string constant")) return false;
    const ConstantRecord* source = nullptr;
    Script* owner = nullptr;
    std::string source_name;
    if (!read_named_constant(c, MSG_EXPECTED_IDENTIFIER, &source, &owner, &source_name)) return false;
    record->value = source->value;
    // A value copied from another script also records where it came from, with "@" put back for a
    // private source: a private LIMIT is recorded as "@LIMIT". A copy within the same script
    // leaves these fields unset.
    if (owner != c->script) {
        record->source_script = owner;
        record->source_name = (source->is_private ? "@" : "") + source_name;
    }
    return true;
}

// The integer after "=" in an enumeration: a decimal, hexadecimal or char literal, or the
// name of an integer constant.
bool read_enumeration_value(Compiler* c, int32_t* value) {
    Value literal;
    switch (parse_literal_constant(c, true, &literal)) {
        case ConstParse::OK: *value = literal.value; return true;
        case ConstParse::ERROR: return false;
        case ConstParse::NOT_CONSTANT: break;
    }
    if (!expect(c, TOK_IDENT, MSG_EXPECTED_INTEGER_CONSTANT)) return false;
    const ConstantRecord* source = nullptr;
    Script* owner = nullptr;
    std::string name;
    if (!read_named_constant(c, MSG_EXPECTED_IDENTIFIER, &source, &owner, &name)) return false;
    // A value held by reference, such as a string, has no integer to count from.
    if (source->value.is_ref) return fail(c, MSG_EXPECTED_INTEGER_CONSTANT);
    *value = source->value.value;
    return true;
}

bool compile_enumeration(Compiler* c) {
    // Starting at -1 makes the first member 0 when it has no value of its own. For {A, B = 10, C}
    // the counter gives 0, 10 and 11.
    int64_t counter = -1;
    do {
        std::string name;
        bool is_private = false;
        if (!read_declared_name(c, &name, &is_private)) return false;
        if (accept(c, symbol_code("="))) {
            int32_t value = 0;
            if (!read_enumeration_value(c, &value)) return false;
            counter = value;
        } else {
            // Checked before the increment, so INT32_MAX itself is a valid member and only an
            // implicit one after it fails. The counter therefore always fits the 32-bit cast
            // below.
            if (counter == INT32_MAX) return fail(c, "integer overflow in autoincrement constant");
            ++counter;
        }
        ConstantRecord record;
        record.value = int_value(int32_t(counter));
        if (!add_constant(c, name, is_private, std::move(record))) return false;
    } while (accept(c, symbol_code(",")));
    if (!expect(c, symbol_code("}"), "expected ',' or '}'")) return false;
    return expect(c, symbol_code(";"), MSG_EXPECTED_SEMICOLON);
}

bool compile_const(Compiler* c) {
    if (accept(c, symbol_code("{"))) return compile_enumeration(c);
    std::string name;
    bool is_private = false;
    if (!read_declared_name(c, &name, &is_private)) return false;
    if (!expect(c, symbol_code("="), "expected '='")) return false;
    ConstantRecord record;
    if (!read_constant_value(c, &record)) return false;
    // The name is added only after its value has been read, so a declaration can't take its value
    // from itself.
    if (!add_constant(c, name, is_private, std::move(record))) return false;
    return expect(c, symbol_code(";"), MSG_EXPECTED_SEMICOLON);
}

// The index the old version of a reloaded script gave the variable, or 0.
int32_t kept_variable_index(const Compiler* c, const std::string& name) {
    if (!c->options.kept_variables) return 0;
    auto found = c->options.kept_variables->find(name);
    if (found == c->options.kept_variables->end()) return 0;
    // The sign only marks a private variable, so it is removed here: a stored -5 yields index 5,
    // and the new declaration decides on privacy again. Since 0 means that nothing was kept, it
    // can't serve as a variable's index.
    return found->second < 0 ? -found->second : found->second;
}

bool compile_var(Compiler* c) {
    do {
        std::string name;
        bool is_private = false;
        if (!read_declared_name(c, &name, &is_private)) return false;
        if (c->script->variables.count(name)) return fail(c, "duplicate local variable");
        int32_t index = kept_variable_index(c, name);
        // A variable kept across a reload reuses its old index; only a new one takes a fresh
        // global.
        if (index == 0) {
            int32_t before = c->heap->global_length;
            index = alloc_global(c->heap);
            if (index < 0) return fail(c, "internal error: locals index assign");
            // Remembers the global length from before the first new allocation of this script.
            // Later allocations and kept variables leave it alone, so it stays negative when no
            // new global was needed.
            if (c->first_global < 0) c->first_global = before;
        }
        // Privacy is stored as the sign of the index, which is how kept_variable_index expects to
        // find it after a reload.
        c->script->variables.emplace(name, is_private ? -index : index);
    } while (accept(c, symbol_code(",")));
    return expect(c, symbol_code(";"), MSG_EXPECTED_SEMICOLON);
}

// Parameters after "(", through ")".
bool read_parameters(Compiler* c, std::vector<std::string>* names) {
    if (accept(c, symbol_code(")"))) return true;
    if (!expect(c, TOK_IDENT, "expected ')' or parameter name")) return false;
    // Each pass starts with an identifier as the current token. A comma must be followed by
    // another name, so a trailing comma is an error.
    for (;;) {
        std::string name = token_string(c);
        for (const std::string& other : *names) {
            if (other == name) return fail(c, "duplicate parameter name");
        }
        // Tested before the name is added, so 255 parameters are accepted and the next one fails.
        if (names->size() == size_t(MAX_PARAMETERS)) return fail(c, "more than 255 parameters");
        names->push_back(name);
        if (accept(c, symbol_code(")"))) return true;
        if (!expect(c, symbol_code(","), "expected ')', ',' or parameter name")) return false;
        if (!expect(c, TOK_IDENT, "expected parameter name")) return false;
    }
}

FunctionRecord* new_function(Compiler* c, const std::string& key, int32_t params,
                             bool is_private) {
    Program& program = *c->program;
    // SIZE_MAX means that this script has no function yet, so this block runs once, at its first
    // function with a body. Code positions in the buffer start from the base set here.
    if (c->first_function_id == SIZE_MAX) {
        // Imports are loaded by now: this script's code starts at the current end of the store.
        c->first_function_id = program.functions.size();
        code_buffer_reset(&c->code, uint32_t(program.code.size()));
    }
    auto* record = new FunctionRecord;
    // The id is the record's position in program.functions, so it has to be taken before the
    // record is appended.
    record->id = int32_t(program.functions.size());
    record->param_count = params;
    record->is_private = is_private;
    record->script = c->script;
    record->key = key;
    program.owned_functions.push_back(record);
    program.functions.push_back(record);
    // Registered before the body is compiled, which lets a recursive call find its own function as
    // a fixed target instead of going through completion.
    c->script->functions.emplace(key, record->id);
    c->script->function_order.push_back(record->id);
    return record;
}

bool compile_function_body(Compiler* c, FunctionRecord* function,
                           const std::vector<std::string>& params, int32_t header_line) {
    c->function = function;
    c->locals.clear();
    c->scope_names.clear();
    for (size_t i = 0; i < params.size(); ++i) {
        c->locals.emplace(params[i], int32_t(i + 1));  // frame slot 0 holds the result
        c->scope_names.push_back(params[i]);
    }
    int32_t param_count = int32_t(params.size());
    // The frame begins with the result slot and the parameters: two parameters give a depth of 3.
    // The maximum starts equal to it and can only be judged after the body.
    c->depth = c->max_depth = param_count + 1;
    c->loop = nullptr;
    c->literal_chunk = 256;
    c->two_result_mode = false;
    c->statement_depth = -1;
    forget_last(c);

    function->code_start = c->code.position();
    function->line_first = c->code.line_count;
    // The stack need isn't known until the body has been compiled, so the check is emitted first
    // and its operand is patched at the end.
    uint32_t check = emit_check_stack(&c->code);
    emit_line(&c->code, header_line);
    if (!compile_block_body(c, "expected statement or '}'")) return false;

    // The implicit `return 0`: value, slot count below it, return.
    emit_int(c, 0);
    // The argument is computed after the 0 was pushed, hence the - 1. With two parameters and a
    // body that leaves the depth at 3, pushing the value makes it 4, and 3 is emitted as the
    // number of slots below it.
    emit_int(c, c->depth - 1);
    uint16_t usage = 0;
    // Must follow the last pushes, since they can raise the maximum depth. A returned message
    // means that the function can't be given a valid stack size; null means that usage was filled
    // in.
    if (const char* message = function_stack_usage(c->depth, c->max_depth, param_count, &usage)) {
        return fail(c, message);
    }
    emit_plain(c, OP_RETURN);
    patch_check_stack(&c->code, check, usage);
    function->max_stack = usage;
    // Taken after the return opcode, so code_start to code_end covers the function's whole code
    // with the end excluded. The line range is closed in the same way.
    function->code_end = c->code.position();
    function->line_end = c->code.line_count;
    c->function = nullptr;
    return true;
}

bool compile_function(Compiler* c) {
    std::string name;
    bool is_private = false;
    if (!read_declared_name(c, &name, &is_private)) return false;
    // Saved at the function's name, before the parameter list moves the scanner to later lines.
    int32_t header_line = current_line(c);
    if (!expect(c, symbol_code("("), "expected '('")) return false;
    std::vector<std::string> params;
    if (!read_parameters(c, &params)) return false;
    // The parameter count is part of the key, so f#1 and f#2 are separate functions that can exist
    // side by side.
    std::string key = name + "#" + std::to_string(params.size());
    // A declaration without a body only asserts that a native with this key exists. It creates no
    // record and uses up no function id.
    if (accept(c, symbol_code(";"))) {
        if (!find_native(c->heap, key)) return fail(c, "native function not present");
        return true;
    }
    if (!expect(c, symbol_code("{"), "expected '{' or ';'")) return false;
    if (c->script->functions.count(key)) return fail(c, "duplicate function name");
    if (c->program->functions.size() >= size_t(MAX_FUNCTIONS)) {
        return fail(c, "maximum function limit reached");
    }
    FunctionRecord* function = new_function(c, key, int32_t(params.size()), is_private);
    return compile_function_body(c, function, params, header_line);
}

}  // namespace

// Reads one statement per pass and hands it to the matching compile function, while the section
// limits which keywords are still allowed. Calls and references queued in c->pending are still
// open on return; complete_pending_calls settles them.
bool compile_declarations(Compiler* c) {
    Section section = IMPORTS_AND_CONSTANTS;
    bool use_section = true;
    for (;;) {
        bool more = next_token(c->scanner);
        if (!more && c->scanner->error) return false;
        if (use_section && (!more || c->scanner->token.type != KW_USE)) {
            // The `use` section ends here: postprocessors may still replace the input.
            use_section = false;
            // The token is put back before end_use runs, because that callback may swap the
            // scanner's input, and the loop then reads the next token from whatever input is
            // current. An empty script comes through here too, so the callback also runs when
            // there are no statements.
            if (more) push_back_token(c->scanner);
            if (c->imports.end_use &&
                !apply_use_outcome(c, c->imports.end_use(c->imports.context, c->scanner))) {
                return false;
            }
            continue;
        }
        if (!more) return true;  // the end of the script
        int32_t kind = c->scanner->token.type;
        bool ok;
        // Once another statement has ended the use section, a later `use` falls through to the
        // keyword error.
        if (kind == KW_USE && use_section) {
            ok = compile_use(c);
        } else if ((kind == KW_IMPORT || kind == KW_CONST) && section == IMPORTS_AND_CONSTANTS) {
            // Imports and constants may be mixed freely, but the first variable or function closes
            // the section for both.
            ok = kind == KW_IMPORT ? compile_import(c) : compile_const(c);
        } else if (kind == KW_VAR && section <= VARIABLES) {
            section = VARIABLES;
            ok = compile_var(c);
        } else if (kind == KW_FUNCTION) {
            // Functions may start in any section, since the earlier ones can be empty; from then
            // on only functions are accepted.
            section = FUNCTIONS;
            ok = compile_function(c);
        } else {
            return fail(c, section == FUNCTIONS ? "expected 'function' keyword"
                                                : "expected 'function' or 'import' keyword");
        }
        // The status is tested as well as the result, so a failure recorded in the compiler state
        // stops the loop even when the statement returned true.
        if (!ok || failed(c)) return false;
    }
}
