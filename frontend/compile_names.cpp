// Name resolution for the compiler: local variables, script variables, constants and
// functions of the script itself, of its imports and through import aliases; and the
// literal constants that declarations and expressions share.

#include <cstdlib>
#include <memory>
#include <vector>

#include "frontend/compiler_state.h"
#include "runtime/heap.h"
#include "runtime/native.h"
#include "runtime/oriel.h"

namespace {

// Resolves names by searching a fixed series of scopes, in which a script's own declarations hide
// those of its imports, while two imports that both offer a name are an error. The lookups
// separate two outcomes: false means that an error was reported, and true with an empty result
// means not found, leaving the message to the caller. Private declarations are filtered by the
// public_ helpers, which serve imports and aliases but not the script itself. Literals go from
// tokens through parse_literal_constant to a Value, with strings turned into shared heap objects
// on the way.
constexpr char MSG_VARIABLE_IN_IMPORTS[] = "declaration of local variable in multiple imports";
constexpr char MSG_CONSTANT_IN_IMPORTS[] = "declaration of constant in multiple imports";
constexpr char MSG_FUNCTION_IN_IMPORTS[] = "declaration of function in multiple imports";

// The pointer refers into the script's own map, so it holds as long as that entry does. Absent and
// private look the same to the caller.
const ConstantRecord* public_constant(const Script* script, const std::string& name) {
    auto found = script->constants.find(name);
    if (found == script->constants.end() || found->second.is_private) return nullptr;
    return &found->second;
}

// A negative index marks a private variable and 0 means none, so real indices start at 1. A
// variable stored as -5 gives 0 here, while lookup_name gives 5 to the script that owns it.
int32_t public_variable(const Script* script, const std::string& name) {
    auto found = script->variables.find(name);
    return found == script->variables.end() || found->second < 0 ? 0 : found->second;
}

// The map holds an index into program.functions, where the private flag is kept. 0 stands for not
// found, so no callable function may have index 0.
int32_t public_function(const Program& program, const Script* script, const std::string& key) {
    auto found = script->functions.find(key);
    if (found == script->functions.end()) return 0;
    return program.functions[found->second]->is_private ? 0 : found->second;
}

}  // namespace

// Expects the first identifier to be the current token already. An alias counts as one only if ":"
// follows; otherwise the same word is looked up as a constant. name_out receives the name without
// its alias.
bool read_named_constant(Compiler* c, const char* after_alias, const ConstantRecord** constant,
                         Script** owner, std::string* name_out) {
    std::string name = token_string(c);
    Script* alias = find_alias(c, name);
    if (alias && accept(c, symbol_code(":"))) {
        if (!expect(c, TOK_IDENT, after_alias)) return false;
        name = token_string(c);
    } else {
        alias = nullptr;
    }
    if (!lookup_constant(c, name, alias, constant, owner)) return false;
    if (!*constant) return fail(c, "unknown constant name");
    if (name_out) *name_out = name;
    return true;
}

Script* find_alias(Compiler* c, const std::string& name) {
    auto found = c->script->aliases.find(name);
    return found == c->script->aliases.end() ? nullptr : found->second;
}

// Owner is the script that declares the constant, or null if none was found. An own constant ends
// the search, so it hides imported ones without an ambiguity error.
bool lookup_constant(Compiler* c, const std::string& name, Script* alias,
                     const ConstantRecord** out, Script** owner) {
    *out = nullptr;
    Script* found_in = nullptr;
    if (alias) {
        *out = public_constant(alias, name);
        found_in = alias;
    } else if (auto own = c->script->constants.find(name); own != c->script->constants.end()) {
        *out = &own->second;
        found_in = c->script;
    } else {
        for (Script* import : c->script->imports) {
            const ConstantRecord* found = public_constant(import, name);
            if (!found) continue;
            // The loop goes on after a match just to notice a second one; stopping early would
            // make the result depend on import order.
            if (*out) return fail(c, MSG_CONSTANT_IN_IMPORTS);
            *out = found;
            found_in = import;
        }
    }
    if (owner) *owner = *out ? found_in : nullptr;
    return true;
}

// Without an alias the order is locals, own variables, imported variables, then constants, so an
// imported variable is found before an own constant. With an alias just that script's public
// variables and constants count. A name found nowhere leaves the kind NONE and still returns true.
bool lookup_name(Compiler* c, const std::string& name, Script* alias, NameLookup* out) {
    *out = NameLookup{};
    if (alias) {
        if (int32_t index = public_variable(alias, name)) {
            *out = {NameKind::SCRIPT_VAR, index, nullptr};
            return true;
        }
        if (const ConstantRecord* constant = public_constant(alias, name)) {
            *out = {NameKind::CONSTANT, 0, constant};
        }
        return true;
    }
    auto local = c->locals.find(name);
    if (local != c->locals.end()) {
        *out = {NameKind::LOCAL, local->second, nullptr};
        return true;
    }
    auto own = c->script->variables.find(name);
    if (own != c->script->variables.end()) {
        *out = {NameKind::SCRIPT_VAR, std::abs(own->second), nullptr};
        return true;
    }
    for (Script* import : c->script->imports) {
        int32_t index = public_variable(import, name);
        if (!index) continue;
        if (out->kind != NameKind::NONE) return fail(c, MSG_VARIABLE_IN_IMPORTS);
        *out = {NameKind::SCRIPT_VAR, index, nullptr};
    }
    if (out->kind != NameKind::NONE) return true;
    const ConstantRecord* constant = nullptr;
    if (!lookup_constant(c, name, nullptr, &constant)) return false;
    if (constant) *out = {NameKind::CONSTANT, 0, constant};
    return true;
}

// The id belongs to the table that target names: a function index for OWN and IMPORTED, a native
// index for NATIVE. Natives come last and only if the caller allows them, so script functions of
// the same key hide them; an alias does not reach them.
bool lookup_function(Compiler* c, const std::string& key, Script* alias, bool natives,
                     CallTarget* target, int32_t* id) {
    *target = CallTarget::NONE;
    *id = 0;
    const Program& program = *c->program;
    if (alias) {
        // The assignment doubles as the test: 0 leaves target at NONE.
        if ((*id = public_function(program, alias, key))) *target = CallTarget::IMPORTED;
        return true;
    }
    auto own = c->script->functions.find(key);
    if (own != c->script->functions.end()) {
        *target = CallTarget::OWN;
        *id = own->second;
        return true;
    }
    for (Script* import : c->script->imports) {
        int32_t found = public_function(program, import, key);
        if (!found) continue;
        if (*target != CallTarget::NONE) return fail(c, MSG_FUNCTION_IN_IMPORTS);
        *target = CallTarget::IMPORTED;
        *id = found;
    }
    if (*target != CallTarget::NONE || !natives) return true;
    if (const NativeRecord* native = find_native(c->heap, key)) {
        *target = CallTarget::NATIVE;
        *id = native->index;
    }
    return true;
}

bool intern_literal_string(Compiler* c, const uint8_t* bytes, int32_t length, Value* out) {
    static constexpr char MSG_NO_MEMORY[] = "not enough memory for constant string";
    // The decoded literal is well-formed UTF-8 except that 0xFF stands for the character 0.
    std::vector<Value> code_points;
    // There are at most as many characters as bytes, so the vector does not grow in the loop.
    code_points.reserve(size_t(length));
    for (int32_t i = 0; i < length;) {
        uint8_t b = bytes[i];
        // The lead byte gives the number of continuation bytes, and the mask then keeps its
        // payload bits. E2 82 AC has 2 more bytes: E2 & 0F is 2, adding 02 gives 82 and adding 2C
        // gives 20AC, all in hex. FF is kept out of the ranges so that it counts as a single byte.
        int32_t extra = b < 0x80 ? 0 : b >= 0xF0 && b != 0xFF ? 3 : b >= 0xE0 && b != 0xFF ? 2
                                                                  : b >= 0xC0 && b != 0xFF ? 1 : 0;
        int32_t cp = b == 0xFF ? 0 : extra == 0 ? b : b & (0x3F >> extra);
        for (int32_t k = 1; k <= extra && i + k < length; ++k) cp = cp << 6 | (bytes[i + k] & 0x3F);
        code_points.push_back(int_value(cp));
        i += 1 + extra;
    }
    Heap* heap = c->heap;
    Value text = create_array(heap, int32_t(code_points.size()));
    if (!text.value) return fail(c, MSG_NO_MEMORY);
    // An empty literal has nothing to copy and keeps its array of length 0.
    if (!code_points.empty() &&
        set_array_range(heap, text, 0, int32_t(code_points.size()), code_points.data()) != 0) {
        return fail(c, MSG_NO_MEMORY);
    }
    heap->slots[text.value].flags |= SLOT_STRING;
    if (get_const_string(heap, heap, text, 0, -1, out) != 0) return fail(c, MSG_NO_MEMORY);
    ObjectSlot& slot = heap->slots[out->value];
    // A slot that is static already is left alone and not listed, so literals_made_static names
    // just the slots changed here.
    if (!(slot.flags & SLOT_STATIC)) {
        slot.flags |= SLOT_STATIC;  // referenced by code: never collected
        c->literals_made_static.push_back(uint32_t(out->value));
    }
    return true;
}

// NOT_CONSTANT puts the scanner back, sign included, so that the caller can try another reading;
// ERROR has reported a message. Floats and strings count as constants only without integer_only.
ConstParse parse_literal_constant(Compiler* c, bool integer_only, Value* out) {
    Scanner saved = *c->scanner;
    bool negative = false;
    int32_t kind = peek_kind(c);
    if (kind == symbol_code("-") || kind == symbol_code("+")) {
        if (!take(c, "")) return ConstParse::ERROR;
        negative = kind == symbol_code("-");
        kind = peek_kind(c);
    }
    bool allowed = kind == TOK_NUMBER || kind == TOK_HEX_NUMBER || kind == TOK_CHAR ||
                   (!integer_only && (kind == TOK_FLOAT_NUMBER || kind == TOK_STRING));
    if (!allowed) {
        *c->scanner = saved;
        return ConstParse::NOT_CONSTANT;
    }
    if (!take(c, "")) return ConstParse::ERROR;
    const uint8_t* text = token_text(*c->scanner);
    int32_t length = c->scanner->token.len;
    // A sign works on characters too: -'a' is -97. The negation is done unsigned, where overflow
    // is defined.
    if (kind == TOK_CHAR) {
        int32_t value = 0;
        if (!char_literal_value(text, length, &value)) {
            fail(c, MSG_CHAR_INTERNAL);
            return ConstParse::ERROR;
        }
        *out = int_value(negative ? int32_t(0u - uint32_t(value)) : value);
        return ConstParse::OK;
    }
    if (kind == TOK_STRING) {
        // A minus sign has no meaning for a string, so both tokens are handed back.
        if (negative) {
            *c->scanner = saved;
            return ConstParse::NOT_CONSTANT;
        }
        LiteralStats stats;
        if (!measure_literal(text, length, &stats)) {
            fail(c, MSG_ILLEGAL_UTF8);
            return ConstParse::ERROR;
        }
        // Sized by the measuring pass, with one byte to spare; the same size is passed to
        // decode_literal as its limit, so the two must change together.
        std::unique_ptr<uint8_t[]> decoded(new uint8_t[size_t(stats.utf8_length) + 1]);
        int32_t decoded_length = 0;
        if (!decode_literal(text, length, decoded.get(), stats.utf8_length + 1, &decoded_length)) {
            fail(c, MSG_ILLEGAL_UTF8);
            return ConstParse::ERROR;
        }
        return intern_literal_string(c, decoded.get(), decoded_length, out) ? ConstParse::OK
                                                                           : ConstParse::ERROR;
    }
    NumberConstant number;
    // The sign is passed in and not applied afterwards, because 2147483648 fits a 32-bit integer
    // only when negative. A null message means success.
    if (const char* message = convert_number(kind, text, length, negative, &number)) {
        fail(c, message);
        return ConstParse::ERROR;
    }
    *out = number.is_float ? Value{number.value, 1} : int_value(number.value);
    return ConstParse::OK;
}
