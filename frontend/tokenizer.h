// The scanner of Oriel source text. One scanner serves the compiler (pulling tokens from text
// or from a token array a token processor produced, re-scanning every supplied token) and the
// token natives (scanning leniently). It works in place: no allocation, no copy, and it never
// reads at or past its limit; bytes beyond the limit read as 0, the end-of-text mark.
//
// Token kinds, keyword codes and symbol packing are visible to scripts through token arrays.
#pragma once

#include <cstddef>
#include <cstdint>

// Token kinds. Symbols have no enumerator: their code is their characters packed
// little-endian (see symbol_code), always 33 or above.
enum TokenKind : int32_t {
    TOK_IDENT = 0,
    TOK_FUNC_REF = 1,      // name#digits as one token
    TOK_NUMBER = 2,
    TOK_HEX_NUMBER = 3,
    TOK_FLOAT_NUMBER = 4,
    TOK_CHAR = 5,
    TOK_STRING = 6,
    TOK_UNKNOWN = 7,       // a run of bytes that form no token
    KW_DO = 8,
    KW_IF = 9,
    KW_FOR = 10,
    KW_USE = 11,
    KW_VAR = 12,
    KW_CASE = 13,
    KW_ELSE = 14,
    KW_BREAK = 15,
    KW_CONST = 16,
    KW_WHILE = 17,
    KW_IMPORT = 18,
    KW_RETURN = 19,
    KW_SWITCH = 20,
    KW_DEFAULT = 21,
    KW_CONTINUE = 22,
    KW_FUNCTION = 23,
};

// The four-integer token record of token arrays, field by field.
constexpr int TOK_type = 0;
constexpr int TOK_off = 1;
constexpr int TOK_len = 2;
constexpr int TOK_line = 3;
constexpr int TOK_SIZE = 4;

// Packs up to four characters, first in the lowest byte: the code of a symbol token and the
// value of a packed char literal alike, so scripts compare kinds with literals like '>>>='.
constexpr int32_t symbol_code(const char* text) {
    uint32_t code = 0;
    for (int i = 0; i < 4 && text[i]; i++) code |= uint32_t(uint8_t(text[i])) << (8 * i);
    return int32_t(code);
}

// Keyword text by code (KW_DO .. KW_FUNCTION), for listings and messages.
const char* keyword_text(int32_t kind);

// Every symbol of more than one character, longest first; single-character symbols are the
// bytes for which is_symbol_char holds.
extern const char* const MULTI_CHAR_SYMBOLS[];
extern const int MULTI_CHAR_SYMBOL_COUNT;
bool is_symbol_char(uint8_t c);

// Messages of the scanner and of constant conversion, exactly as scripts see them.
inline constexpr char MSG_INVALID_HEX[] = "invalid hexadecimal constant";
inline constexpr char MSG_INVALID_FLOAT[] = "invalid float constant";
inline constexpr char MSG_UNCLOSED_STRING[] = "unclosed string literal";
inline constexpr char MSG_UNCLOSED_CHAR[] = "unclosed char literal";
inline constexpr char MSG_ILLEGAL_UTF8[] = "illegal UTF-8 sequence";
inline constexpr char MSG_BAD_ESCAPE[] = "bad escape sequence";
inline constexpr char MSG_ILLEGAL_CODE_POINT[] = "illegal code point";
inline constexpr char MSG_EMPTY_CHAR[] = "empty char literal";
inline constexpr char MSG_MULTIPLE_CHARS[] = "multiple characters in char literal";
inline constexpr char MSG_TOO_MANY_CHARS[] = "more than 4 characters in packed char literal";
inline constexpr char MSG_TOKEN_TYPE_MISMATCH[] = "token type mismatch";
inline constexpr char MSG_TOKEN_LENGTH_MISMATCH[] = "token length mismatch";
inline constexpr char MSG_INVALID_TOKEN_RANGE[] = "invalid token offset or length";
inline constexpr char MSG_INTEGER_RANGE[] = "integer constant out of range";
inline constexpr char MSG_HEX_RANGE[] = "hexadecimal constant out of range";
inline constexpr char MSG_CHAR_INTERNAL[] = "internal error while parsing char";

// One token as the scanner reports it, the same four fields as a token-array record.
struct Token {
    int32_t type = 0;
    int32_t off = 0;   // byte offset from the scanner's text base
    int32_t len = 0;   // bytes, quotes and "0x" and "#digits" included
    int32_t line = 0;  // line of the first byte, counted from 1
};

// Statistics of the last char or string literal scanned: enough to size the decoded text
// (utf8_length + 1 bytes) and to choose a string's element width (max_code_point).
struct LiteralStats {
    int32_t chars = 0;
    int32_t utf8_length = 0;       // character 0 counts one byte: it decodes to 0xFF
    int32_t max_code_point = 255;  // starts at 255, so narrow text reports 255
};

// Token-array input: records of TOK_SIZE integers and the text their offsets point into.
// This is a plain view so that heap arrays (or any buffer) can feed the scanner unchanged.
// The text needs no terminator; a 0 byte inside it reads as the end of the text.
struct TokenArrayView {
    const int32_t* records = nullptr;
    int32_t count = 0;  // tokens, not integers
    const uint8_t* text = nullptr;
    int32_t text_length = 0;
};

enum class PushBack : uint8_t {
    NONE,
    PUSHED,  // the current token will be returned again by the next call
    END,     // the end of the input was reached; every further call reports it
};

// Scanner state. It is a plain value: copying it saves the position, assigning the copy back
// rewinds (the compiler scans ahead over brace expressions and for-loop updates this way).
struct Scanner {
    const uint8_t* text = nullptr;   // base of token offsets
    const uint8_t* pos = nullptr;    // next byte to scan
    const uint8_t* limit = nullptr;  // scanning never reads here or beyond
    int32_t line = 1;
    Token token;
    PushBack push_back = PushBack::NONE;
    const char* error = nullptr;  // first error message; never replaced once set
    int32_t error_line = 0;
    LiteralStats literal;
    bool lenient = false;
    // Token-array input only.
    bool from_tokens = false;
    const int32_t* record = nullptr;
    const int32_t* records_end = nullptr;
    int32_t text_length = 0;
};

// Source-text input over `length` bytes at `text` (a 0 byte ends the text earlier). Token
// offsets count from `text`; lines start at `first_line`.
void scanner_init_bytes(Scanner* scanner, const char* text, size_t length, int32_t first_line = 1,
                        bool lenient = false);

// Source-text input over a NUL-terminated text.
void scanner_init_text(Scanner* scanner, const char* text, int32_t first_line = 1,
                       bool lenient = false);

// Token-array input: every record is re-scanned against its text.
void scanner_init_tokens(Scanner* scanner, const TokenArrayView& tokens);

// Scans one token. True with scanner->token filled in; false at the end of input (push_back
// becomes END, no message) or on an error (scanner->error set). A pushed-back token is
// returned again first.
[[nodiscard]] bool next_token(Scanner* scanner);

// Takes the next token and tests its kind. On a mismatch the token stays pushed back and,
// when `message` is given, it becomes the error (unless an earlier error exists). Without a
// message this is a plain test that records nothing.
[[nodiscard]] bool expect_token(Scanner* scanner, int32_t kind, const char* message = nullptr);

// Makes the current token the next one returned (one token of push-back).
void push_back_token(Scanner* scanner);

// Records `message` at `line` unless an error was recorded before: the first error wins.
void set_scanner_error(Scanner* scanner, const char* message, int32_t line);

// Records `message` at the line of the current token (or the current line at the end).
void set_scanner_error(Scanner* scanner, const char* message);

// Bytes of the current token.
inline const uint8_t* token_text(const Scanner& scanner) { return scanner.text + scanner.token.off; }

// Validates a whole token array before it feeds a scanner: offsets, lengths and the text
// range. Returns nullptr or MSG_INVALID_TOKEN_RANGE.
[[nodiscard]] const char* check_token_array(const TokenArrayView& tokens);

// Literal decoding. `literal` points at a literal token's text, quotes included.

// Recomputes the statistics of a literal; false when the text is not a well-formed literal.
[[nodiscard]] bool measure_literal(const uint8_t* literal, int32_t length, LiteralStats* stats);

// Writes the literal's characters as UTF-8 with escapes replaced and the character 0 written
// as the byte 0xFF (never part of UTF-8), then a terminating 0. `capacity` must be at least
// the counted utf8_length + 1. False when the text is malformed or does not fit.
[[nodiscard]] bool decode_literal(const uint8_t* literal, int32_t length, uint8_t* out,
                                  int32_t capacity, int32_t* out_length);

// Value of a char literal: the code point of one character, or two to four characters of
// at most 255 packed first-lowest. False (MSG_CHAR_INTERNAL) for anything else.
[[nodiscard]] bool char_literal_value(const uint8_t* literal, int32_t length, int32_t* value);

// A numeric constant: an integer, or the 32-bit pattern of a float.
struct NumberConstant {
    int32_t value = 0;
    bool is_float = false;
};

// Converts a TOK_NUMBER, TOK_HEX_NUMBER or TOK_FLOAT_NUMBER token's text, with a preceding
// "-" sign when `negative`. Returns nullptr or the range message of the kind.
[[nodiscard]] const char* convert_number(int32_t kind, const uint8_t* text, int32_t length,
                                         bool negative, NumberConstant* out);
