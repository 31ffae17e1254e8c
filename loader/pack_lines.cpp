// The packer's half of `__orllines`. The processor sees the token array that begins with
// the ";" of the `use` statement, so the table counts tokens from there: the first token
// to adjust, the initial adjustment + 32768, (token index, change + 32768) pairs wherever
// the line moves on, and the token count. Every packed token stands on line 1, so the
// adjustment of a token is its old line minus 1.

#include "loader/pack_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/tokenizer.h"

namespace {

// The serialisation of an array of non-negative integers: the narrowest element width
// that holds them all, the count in the tag or in the shortest following form.
std::string serialize_integers(const std::vector<int32_t>& values) {
    uint32_t largest = 0;
    for (int32_t v : values) largest = std::max(largest, uint32_t(v));
    int width = largest <= 0xFF ? 1 : largest <= 0xFFFF ? 2 : 4;
    uint8_t kind = width == 1 ? 9 : width == 2 ? 10 : 11;
    std::string out;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
    };
    size_t count = values.size();
    if (count <= 12) {
        out.push_back(char(kind | count << 4));
    } else if (count <= 0xFF) {
        out.push_back(char(kind | 13 << 4));
        put(uint32_t(count), 1);
    } else if (count <= 0xFFFF) {
        out.push_back(char(kind | 14 << 4));
        put(uint32_t(count), 2);
    } else {
        out.push_back(char(kind | 15 << 4));
        put(uint32_t(count), 4);
    }
    for (int32_t v : values) put(uint32_t(v), width);
    return out;
}

// A string literal whose characters are the bytes: printable ASCII as itself, everything
// else as a backslash and two hexadecimal digits.
std::string byte_literal(const std::string& bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string literal = "\"";
    for (char ch : bytes) {
        auto b = uint8_t(ch);
        if (b >= 32 && b < 127 && b != '"' && b != '\'' && b != '\\') {
            literal.push_back(ch);
        } else {
            literal.push_back('\\');
            literal.push_back(HEX[b >> 4]);
            literal.push_back(HEX[b & 15]);
        }
    }
    literal.push_back('"');
    return literal;
}

}  // namespace

bool pack_script_lines(const std::string& text, std::string* packed) {
    std::vector<Token> tokens;
    Scanner scanner;
    scanner_init_bytes(&scanner, text.data(), text.size());
    while (next_token(&scanner)) tokens.push_back(scanner.token);
    if (scanner.error || tokens.size() < 3) return false;
    auto token_text = [&](const Token& t) { return text.substr(size_t(t.off), size_t(t.len)); };
    if (tokens[0].type != KW_USE || token_text(tokens[1]) != "\"__orllines\"" ||
        tokens[2].type != symbol_code(";")) {
        return false;
    }
    // The processor's array starts at the ";": token j there is tokens[j + 2] here.
    std::vector<int32_t> table{0, tokens[2].line - 1 + 32768};
    for (size_t i = 3; i < tokens.size(); ++i) {
        if (tokens[i].line != tokens[i - 1].line) {
            table.push_back(int32_t(i - 2));
            table.push_back(tokens[i].line - tokens[i - 1].line + 32768);
        }
    }
    table.push_back(int32_t(tokens.size() - 2));

    std::string out;
    for (const Token& token : tokens) {
        out += token_text(token);
        out.push_back(' ');
    }
    out += byte_literal(serialize_integers(table));
    *packed = std::move(out);
    return true;
}
