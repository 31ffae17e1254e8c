// The scanner: a dispatch on the class of a token's first byte, then one routine per token
// shape. Every byte is read through `at`, which returns 0 at and beyond the scanner's limit,
// so no routine can run past its input whatever the text holds.
#include "frontend/tokenizer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Cuts source text into tokens one at a time, or re-checks the records of an already cut token
// array, and converts literal and number texts to values. After one of the scanner_init functions,
// next_token drives everything: source text goes through skip_space and records through
// next_record, and both end in scan_token, which picks a routine by the first byte's class. The
// routines report through finish, which stores the token and moves pos, or through malformed. The
// Scanner holds the current token, one push-back state and the first error. The scanner and the
// decoders read literals through the same literal_char, so they agree on what a character is.
enum CharClass : uint8_t { C_END, C_SPACE, C_LETTER, C_DIGIT, C_QUOTE, C_SYMBOL, C_OTHER };

// The quotes and the underscore are left out because they have classes of their own.
constexpr char SINGLE_SYMBOLS[] = "!#$%&()*+,-./:;<=>?@[\\]^`{|}~";

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> classes{};
    // Byte 0 is skipped and keeps the zero value, C_END, which is also what reads at the limit
    // give. Control characters and bytes from 0x80 up stay C_OTHER unless a later line reassigns
    // them.
    for (int c = 1; c < 256; c++) classes[c] = C_OTHER;
    for (uint8_t c : {' ', '\t', '\n', '\r'}) classes[c] = C_SPACE;
    for (int c = 'a'; c <= 'z'; c++) classes[c] = C_LETTER;
    for (int c = 'A'; c <= 'Z'; c++) classes[c] = C_LETTER;
    classes['_'] = C_LETTER;
    for (int c = '0'; c <= '9'; c++) classes[c] = C_DIGIT;
    classes['"'] = C_QUOTE;
    classes['\''] = C_QUOTE;
    for (const char* s = SINGLE_SYMBOLS; *s; s++) classes[uint8_t(*s)] = C_SYMBOL;
    return classes;
}
constexpr std::array<uint8_t, 256> CLASSES = make_classes();

// The sixteen keywords in code order (KW_DO first); within one length they are alphabetical,
// and KEYWORDS_BY_LENGTH gives the index range of each length.
constexpr const char* KEYWORDS[] = {"do",     "if",     "for",    "use",     "var",     "case",
                                    "else",   "break",  "const",  "while",   "import",  "return",
                                    "switch", "default", "continue", "function"};
// Each pair is a first index and an index after the last: length 5 gives {7, 10}, which is break,
// const and while. Adding or moving a keyword means updating these ranges and the KW_ codes
// together.
constexpr uint8_t KEYWORDS_BY_LENGTH[10][2] = {{0, 0}, {0, 0}, {0, 2},   {2, 5},   {5, 7},
                                               {7, 10}, {10, 13}, {13, 14}, {14, 16}, {0, 0}};

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(uint8_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a hexadecimal digit. Setting bit 0x20 lowers a letter's case, so 'B' becomes 'b' and
// gives 11.
int hex_value(uint8_t c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
bool is_ident_char(uint8_t c) { return CLASSES[c] == C_LETTER || CLASSES[c] == C_DIGIT; }

// A byte of the text, or 0 at and beyond `limit`.
inline uint8_t byte_at(const uint8_t* p, const uint8_t* limit) { return p < limit ? *p : 0; }
inline uint8_t at(const Scanner* s, const uint8_t* p) { return byte_at(p, s->limit); }

// ---- Literal characters, shared by the scanner and the decoders -------------------------------

enum class CharStep : uint8_t { OK, CLOSED, UNCLOSED, BAD_UTF8, BAD_ESCAPE, BAD_CODE_POINT };

// Reads `digits` hexadecimal digits at p; false if any is missing (p is left at the first
// byte that is not a digit).
bool read_hex(const uint8_t*& p, const uint8_t* limit, int digits, int32_t* value) {
    // Callers ask for at most six digits, so the value stays within 0xFFFFFF and cannot overflow.
    int32_t v = 0;
    for (int i = 0; i < digits; i++, p++) {
        uint8_t c = byte_at(p, limit);
        if (!is_hex_digit(c)) return false;
        v = v * 16 + hex_value(c);
    }
    *value = v;
    return true;
}

// These code points are reserved for UTF-16 pairs and are not characters, so both escapes and raw
// UTF-8 reject them.
bool is_surrogate(int32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The escape after a backslash at p[-1]; p is advanced over what it reads.
CharStep read_escape(const uint8_t*& p, const uint8_t* limit, int32_t* cp) {
    uint8_t c = byte_at(p, limit);
    switch (c) {
    case '"': case '\'': case '\\': *cp = c; p++; return CharStep::OK;
    case 'n': *cp = '\n'; p++; return CharStep::OK;
    case 'r': *cp = '\r'; p++; return CharStep::OK;
    case 't': *cp = '\t'; p++; return CharStep::OK;
    case 'u':
    case 'U': {
        p++;
        // A small u takes exactly four digits and a capital U exactly six, so further digits
        // belong to the text after the escape.
        if (!read_hex(p, limit, c == 'u' ? 4 : 6, cp)) return CharStep::BAD_ESCAPE;
        if (is_surrogate(*cp) || *cp > 0x10FFFF) return CharStep::BAD_CODE_POINT;
        return CharStep::OK;
    }
    default:
        // Any other escape is two hexadecimal digits with no prefix: \41 is 'A'. The letters
        // handled above are not hexadecimal digits, so the two forms cannot clash. At the end of
        // the input the byte read is 0, which fails here.
        if (!read_hex(p, limit, 2, cp)) return CharStep::BAD_ESCAPE;
        return CharStep::OK;
    }
}

// One raw UTF-8 character whose lead byte is at p; rejects overlong forms, surrogates and
// anything above U+10FFFF.
CharStep read_utf8(const uint8_t*& p, const uint8_t* limit, int32_t* cp) {
    uint8_t lead = *p;
    int extra;
    int32_t minimum;
    if (lead < 0x80) { *cp = lead; p++; return CharStep::OK; }
    // 0x80 to 0xBF can only continue a character, and no valid character starts with 0xF8 or
    // above.
    if (lead < 0xC0 || lead >= 0xF8) return CharStep::BAD_UTF8;
    // The minimum is the smallest code point that needs this many bytes. The bytes C0 AF decode to
    // 0x2F, which is below 0x80 and so is rejected as overlong.
    if (lead < 0xE0) { extra = 1; minimum = 0x80; *cp = lead & 0x1F; }
    else if (lead < 0xF0) { extra = 2; minimum = 0x800; *cp = lead & 0x0F; }
    else { extra = 3; minimum = 0x10000; *cp = lead & 0x07; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. A character
    // cut off by the limit reads 0 and fails the test, and p moves only once the whole character
    // is accepted.
    for (int i = 1; i <= extra; i++) {
        uint8_t c = byte_at(p + i, limit);
        if ((c & 0xC0) != 0x80) return CharStep::BAD_UTF8;
        *cp = (*cp << 6) | (c & 0x3F);
    }
    if (*cp < minimum || *cp > 0x10FFFF || is_surrogate(*cp)) return CharStep::BAD_UTF8;
    p += extra + 1;
    return CharStep::OK;
}

// One character of a literal closed by `quote`, or the closing quote itself (CLOSED, p moved
// past it). On failure p stays where reading stopped.
CharStep literal_char(const uint8_t*& p, const uint8_t* limit, uint8_t quote, int32_t* cp) {
    uint8_t c = byte_at(p, limit);
    // Only the quote that opened the literal closes it; the other kind is an ordinary character.
    if (c == quote) { p++; return CharStep::CLOSED; }
    // Raw line breaks end the attempt, so a literal stays on one line and the scanner need not
    // count lines inside it.
    if (c == 0 || c == '\n' || c == '\r') return CharStep::UNCLOSED;
    if (c == '\\') {
        p++;
        return read_escape(p, limit, cp);
    }
    return read_utf8(p, limit, cp);
}

int32_t utf8_length(int32_t cp) {
    if (cp < 0x80) return 1;  // includes 0, written as the single byte 0xFF
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

// Writes one character as UTF-8, the character 0 as the byte 0xFF (which UTF-8 never uses),
// so decoded text stays NUL-terminated; consumers turn 0xFF back into 0.
int32_t encode_utf8(int32_t cp, uint8_t* out) {
    if (cp == 0) {
        out[0] = 0xFF;
        return 1;
    }
    int32_t size = utf8_length(cp);
    static constexpr uint8_t LEAD[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    if (size == 1) {
        out[0] = uint8_t(cp);
        return 1;
    }
    // Fills from the last byte back, taking six bits each time. For 0xE9 the size is 2: out[1]
    // becomes 0xA9, cp shrinks to 3 and the lead byte is 0xC3.
    for (int32_t i = size - 1; i > 0; i--, cp >>= 6) out[i] = uint8_t(0x80 | (cp & 0x3F));
    out[0] = uint8_t(LEAD[size] | cp);
    return size;
}

// The length counted leaves out the terminator, so a buffer for decode_literal needs one byte
// more.
void count_char(LiteralStats* stats, int32_t cp) {
    stats->chars++;
    stats->utf8_length += utf8_length(cp);
    if (cp > stats->max_code_point) stats->max_code_point = cp;
}

// One character may have any code point; two to four are accepted only when all are at most 255,
// since they are packed one byte each. char_literal_value applies the same limits and must change
// along with this.
const char* char_count_error(const LiteralStats& stats) {
    if (stats.chars == 0) return MSG_EMPTY_CHAR;
    if (stats.chars >= 2 && stats.max_code_point > 255) return MSG_MULTIPLE_CHARS;
    if (stats.chars >= 5) return MSG_TOO_MANY_CHARS;
    return nullptr;
}

// Walks a whole literal token (quotes included), calling `each` per character. False unless
// the text is exactly one closed literal.
template <typename Each>
bool walk_literal(const uint8_t* literal, int32_t length, Each each) {
    if (length < 2 || (literal[0] != '"' && literal[0] != '\'')) return false;
    const uint8_t* limit = literal + length;
    const uint8_t* p = literal + 1;
    for (;;) {
        int32_t cp = 0;
        CharStep step = literal_char(p, limit, literal[0], &cp);
        // The closing quote has to be the last byte, so text after it makes the walk fail.
        if (step == CharStep::CLOSED) return p == limit;
        if (step != CharStep::OK) return false;
        if (!each(cp)) return false;
    }
}

// ---- Token routines ---------------------------------------------------------------------------

bool finish(Scanner* s, const uint8_t* start, const uint8_t* end, int32_t type) {
    s->token.type = type;
    s->token.off = int32_t(start - s->text);
    // Offsets count from the start of the whole text, also when scanning a single record of a
    // token array.
    s->token.len = int32_t(end - start);
    s->token.line = s->line;
    s->pos = end;
    return true;
}

// A malformed number or literal: in lenient mode a TOK_UNKNOWN over what was scanned, else
// the error.
bool malformed(Scanner* s, const uint8_t* start, const uint8_t* end, const char* message) {
    if (s->lenient && end > start) return finish(s, start, end, TOK_UNKNOWN);
    s->token.off = int32_t(start - s->text);
    s->token.len = 0;
    s->token.line = s->line;
    set_scanner_error(s, message, s->line);
    return false;
}

int32_t keyword_kind(const uint8_t* p, size_t length) {
    // Keeps the length inside the table; no keyword is longer than eight characters.
    if (length >= 9) return -1;
    for (int i = KEYWORDS_BY_LENGTH[length][0]; i < KEYWORDS_BY_LENGTH[length][1]; i++)
        if (memcmp(p, KEYWORDS[i], length) == 0) return KW_DO + i;
    return -1;
}

bool scan_identifier(Scanner* s, const uint8_t* start) {
    const uint8_t* p = start + 1;
    while (is_ident_char(at(s, p))) p++;
    // Keywords are tried before the '#' form, so "if#2" starts with the keyword and not with a
    // function reference.
    int32_t keyword = keyword_kind(start, size_t(p - start));
    if (keyword >= 0) return finish(s, start, p, keyword);
    // "add#2" becomes one TOK_FUNC_REF token. Without a digit after it, '#' is left to be scanned
    // as a symbol.
    if (at(s, p) == '#' && is_digit(at(s, p + 1))) {
        p += 2;
        while (is_digit(at(s, p))) p++;
        return finish(s, start, p, TOK_FUNC_REF);
    }
    return finish(s, start, p, TOK_IDENT);
}

bool scan_hex_number(Scanner* s, const uint8_t* start) {
    const uint8_t* p = start + 2;
    // Only the shape is checked here; whether the digits fit 32 bits is decided by convert_hex.
    if (!is_hex_digit(at(s, p))) return malformed(s, start, p, MSG_INVALID_HEX);
    while (is_hex_digit(at(s, p))) p++;
    return finish(s, start, p, TOK_HEX_NUMBER);
}

// Digits, then an optional fraction, then an optional exponent. "1..5" keeps the dots for
// the range symbol.
bool scan_number(Scanner* s, const uint8_t* start) {
    // Only a small x is recognised: "0X1F" gives the number 0 followed by an identifier.
    if (*start == '0' && at(s, start + 1) == 'x') return scan_hex_number(s, start);
    const uint8_t* p = start;
    while (is_digit(at(s, p))) p++;
    int32_t type = TOK_NUMBER;
    if (at(s, p) == '.') {
        uint8_t next = at(s, p + 1);
        if (next == '.') return finish(s, start, p, TOK_NUMBER);
        // A point needs a digit after it, so "1." is malformed, and in lenient mode the unknown
        // token includes the point.
        if (!is_digit(next)) return malformed(s, start, p + 1, MSG_INVALID_FLOAT);
        p++;
        while (is_digit(at(s, p))) p++;
        type = TOK_FLOAT_NUMBER;
    }
    // An exponent alone makes the number a float: "2e5" is a TOK_FLOAT_NUMBER, while "2e" and
    // "2e+" are malformed.
    if (at(s, p) == 'e' || at(s, p) == 'E') {
        p++;
        if (at(s, p) == '+' || at(s, p) == '-') p++;
        if (!is_digit(at(s, p))) return malformed(s, start, p, MSG_INVALID_FLOAT);
        while (is_digit(at(s, p))) p++;
        type = TOK_FLOAT_NUMBER;
    }
    return finish(s, start, p, type);
}

// Expects a failing step; whatever is not named in the switch is taken as a bad code point.
const char* literal_step_message(CharStep step, bool is_char) {
    switch (step) {
    case CharStep::UNCLOSED: return is_char ? MSG_UNCLOSED_CHAR : MSG_UNCLOSED_STRING;
    case CharStep::BAD_UTF8: return MSG_ILLEGAL_UTF8;
    case CharStep::BAD_ESCAPE: return MSG_BAD_ESCAPE;
    default: return MSG_ILLEGAL_CODE_POINT;
    }
}

bool scan_literal(Scanner* s, const uint8_t* start) {
    bool is_char = *start == '\'';
    const uint8_t* p = start + 1;
    LiteralStats stats;
    for (;;) {
        int32_t cp = 0;
        CharStep step = literal_char(p, s->limit, *start, &cp);
        if (step == CharStep::CLOSED) break;
        if (step == CharStep::BAD_UTF8) {  // never softened by lenient mode
            set_scanner_error(s, MSG_ILLEGAL_UTF8, s->line);
            return false;
        }
        if (step != CharStep::OK) return malformed(s, start, p, literal_step_message(step, is_char));
        count_char(&stats, cp);
    }
    // Statistics reach the scanner only once the literal is closed, so a broken one leaves the
    // previous values in place.
    s->literal = stats;
    if (is_char) {
        const char* message = char_count_error(stats);
        // The closing quote is already consumed, so in lenient mode the unknown token covers the
        // whole literal.
        if (message) return malformed(s, start, p, message);
    }
    return finish(s, start, p, is_char ? TOK_CHAR : TOK_STRING);
}

// A quick filter for symbol_length. A new entry in MULTI_CHAR_SYMBOLS whose first byte is missing
// here would be cut into single characters.
constexpr std::array<bool, 256> make_multi_starts() {
    std::array<bool, 256> starts{};
    for (const char* c = "!%&*+-./<=>^|"; *c; c++) starts[uint8_t(*c)] = true;
    return starts;
}
constexpr std::array<bool, 256> MULTI_STARTS = make_multi_starts();

int32_t symbol_length(const Scanner* s, const uint8_t* start) {
    if (!MULTI_STARTS[*start]) return 1;
    // The first match wins, so the result depends on the table listing longer symbols ahead of
    // their prefixes. Reads at the limit give 0, which matches no symbol byte.
    for (int i = 0; i < MULTI_CHAR_SYMBOL_COUNT; i++) {
        const char* symbol = MULTI_CHAR_SYMBOLS[i];
        int32_t n = 0;
        while (symbol[n] && at(s, start + n) == uint8_t(symbol[n])) n++;
        if (!symbol[n]) return n;
    }
    return 1;
}

bool scan_symbol(Scanner* s, const uint8_t* start) {
    int32_t length = symbol_length(s, start);
    uint32_t code = 0;
    // The kind is the symbol's own text with the first byte lowest: "+=" gives 0x3D2B, and a
    // single character gives its ASCII code. Four bytes are the most that fit.
    for (int32_t i = 0; i < length; i++) code |= uint32_t(start[i]) << (8 * i);
    return finish(s, start, start + length, int32_t(code));
}

// A run of unclassifiable bytes becomes one token and is not a scan error; refusing it is left to
// whoever reads the tokens.
bool scan_unknown(Scanner* s, const uint8_t* start) {
    const uint8_t* p = start + 1;
    while (CLASSES[at(s, p)] == C_OTHER) p++;
    return finish(s, start, p, TOK_UNKNOWN);
}

// Scans the token at s->pos, which the caller has positioned (no white space is skipped).
bool scan_token(Scanner* s) {
    const uint8_t* start = s->pos;
    switch (CLASSES[at(s, start)]) {
    case C_LETTER: return scan_identifier(s, start);
    case C_DIGIT: return scan_number(s, start);
    case C_QUOTE: return scan_literal(s, start);
    case C_SYMBOL: return scan_symbol(s, start);
    case C_OTHER: return scan_unknown(s, start);
    default:  // white space or the end: only a token record can point here, and no kind fits
        set_scanner_error(s, MSG_TOKEN_TYPE_MISMATCH, s->line);
        return false;
    }
}

const uint8_t* skip_block_comment(Scanner* s, const uint8_t* p) {
    for (;;) {
        uint8_t c = at(s, p);
        if (c == 0) return p;  // never closed: the comment runs to the end of the text
        if (c == '*' && at(s, p + 1) == '/') return p + 2;
        if (c == '\n') s->line++;
        p++;
    }
}

void skip_space(Scanner* s) {
    const uint8_t* p = s->pos;
    for (;;) {
        uint8_t c = at(s, p);
        if (c == '\n') {
            s->line++;
            p++;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            p++;
        } else if (c == '/' && at(s, p + 1) == '/') {
            p += 2;
            while ((c = at(s, p)) != 0 && c != '\n') p++;  // the line feed is counted above
        } else if (c == '/' && at(s, p + 1) == '*') {
            p = skip_block_comment(s, p + 2);
        } else {
            break;
        }
    }
    s->pos = p;
}

// Re-scans the next record: its text must be exactly one token of the claimed kind.
bool next_record(Scanner* s) {
    if (s->record >= s->records_end) {
        s->push_back = PushBack::END;
        return false;
    }
    const int32_t* r = s->record;
    // 64-bit copies keep off + len from overflowing when a record holds large values.
    int64_t off = r[TOK_off], len = r[TOK_len];
    s->line = r[TOK_line];
    if (off < 0 || len < 1 || off + len > s->text_length) {
        set_scanner_error(s, MSG_INVALID_TOKEN_RANGE, s->line);
        return false;
    }
    s->pos = s->text + off;
    // Narrowing the limit to the record stops the scan at its end even when the text continues: a
    // record of length 1 over "abc" yields just "a".
    s->limit = s->pos + len;
    if (!scan_token(s)) return false;
    if (s->token.type != r[TOK_type]) {
        set_scanner_error(s, MSG_TOKEN_TYPE_MISMATCH, s->line);
        return false;
    }
    // Catches a record longer than its first token: over "a b" the scan stops after "a", short of
    // the limit.
    if (s->pos != s->limit) {
        set_scanner_error(s, MSG_TOKEN_LENGTH_MISMATCH, s->line);
        return false;
    }
    // The record is passed only after all checks succeed.
    s->record += TOK_SIZE;
    return true;
}

// Magnitude class of a float text that overflowed or underflowed a double: true when its
// leading digit stands at a positive decimal exponent (so the result is an infinity).
bool float_text_is_large(const uint8_t* p, const uint8_t* end) {
    int64_t int_digits = 0, fraction_zeros = 0;
    bool seen_nonzero = false;
    for (; p < end && is_digit(*p); p++) {
        // Leading zeros say nothing about the magnitude, so digits count only from the first one
        // that is not zero.
        if (*p == '0' && !seen_nonzero) continue;
        seen_nonzero = true;
        int_digits++;
    }
    if (p < end && *p == '.') {
        for (p++; p < end && is_digit(*p); p++)
            if (!seen_nonzero) {
                if (*p == '0') fraction_zeros++;
                else seen_nonzero = true;
            }
    }
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        bool minus = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) p++;
        for (; p < end && is_digit(*p); p++)
            if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
        if (minus) exponent = -exponent;
    }
    // Gives the decimal position of the first nonzero digit. "123e400" has 2, and 2 + 400 is
    // positive, so it is large; "0.001e-400" has -3, and -403 means it underflowed.
    int64_t leading = int_digits > 0 ? int_digits - 1 : -(fraction_zeros + 1);
    return seen_nonzero && leading + exponent > 0;
}

// Rounds a double to the 32-bit float pattern; denormals become zeros of the same sign.
int32_t float_bits(double value) {
    float f;
    // The bound lies halfway between the largest float and 2^128, where rounding to nearest goes
    // to infinity. It is handled apart because converting a double outside the float range is
    // undefined.
    if (std::fabs(value) >= 0x1.ffffffp+127)  // rounds past the largest float
        f = value < 0 ? -std::numeric_limits<float>::infinity()
                      : std::numeric_limits<float>::infinity();
    else
        f = float(value);
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    // All exponent bits zero means a zero or a denormal, so only the sign bit is kept.
    if ((bits & 0x7F800000u) == 0) bits &= 0x80000000u;
    return int32_t(bits);
}

const char* convert_decimal(const uint8_t* p, const uint8_t* end, bool negative,
                            NumberConstant* out) {
    if (p == end) return MSG_INTEGER_RANGE;
    // The negative range reaches one further: 2147483648 is accepted only with a minus sign.
    uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t value = 0;
    for (; p < end; p++) {
        if (!is_digit(*p)) return MSG_INTEGER_RANGE;
        value = value * 10 + (*p - '0');
        // Checking after each digit also keeps the 64-bit value from overflowing, however long the
        // text is.
        if (value > limit) return MSG_INTEGER_RANGE;
    }
    // Negating as unsigned avoids signed overflow for 2147483648, whose bits stay 0x80000000.
    uint32_t bits = negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
    out->value = int32_t(bits);
    return nullptr;
}

const char* convert_hex(const uint8_t* p, const uint8_t* end, bool negative, NumberConstant* out) {
    if (end - p < 3 || p[0] != '0' || p[1] != 'x') return MSG_HEX_RANGE;
    uint64_t value = 0;
    for (p += 2; p < end; p++) {
        if (!is_hex_digit(*p)) return MSG_HEX_RANGE;
        value = value * 16 + uint64_t(hex_value(*p));
        // All 32-bit patterns are allowed, so 0xFFFFFFFF gives -1.
        if (value > 0xFFFFFFFFu) return MSG_HEX_RANGE;
    }
    // Negating this pattern would give the same bits back, so the minus sign would have no effect.
    if (negative && value == 0x80000000u) return MSG_HEX_RANGE;
    uint32_t bits = negative ? 0u - uint32_t(value) : uint32_t(value);
    out->value = int32_t(bits);
    return nullptr;
}

const char* convert_float(const uint8_t* p, const uint8_t* end, bool negative,
                          NumberConstant* out) {
    double value = 0;
    auto first = reinterpret_cast<const char*>(p), last = reinterpret_cast<const char*>(end);
    if (p == end || !is_digit(*p)) return MSG_INVALID_FLOAT;  // no sign, no "inf", no "nan"
    auto [stop, code] = std::from_chars(first, last, value, std::chars_format::general);
    // The whole text must be used up; a valid number followed by anything else is refused.
    if (stop != last) return MSG_INVALID_FLOAT;
    // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
    // the text itself has to decide between infinity and zero.
    if (code == std::errc::result_out_of_range)
        value = float_text_is_large(p, end) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (code != std::errc()) return MSG_INVALID_FLOAT;
    out->value = float_bits(negative ? -value : value);
    out->is_float = true;
    return nullptr;
}

}  // namespace

// Order matters: a symbol must stand before any shorter one it starts with, as ">>>=" does before
// ">>>" and ">>". Otherwise symbol_length would stop at the shorter one.
const char* const MULTI_CHAR_SYMBOLS[] = {
    ">>>=", "!==", "===", "<<=", ">>=", ">>>", "!=", "%=", "&=", "&&", "*=", "++", "+=", "--",
    "-=",   "->",  "..",  "/=",  "<<",  "<=",  "==", ">=", ">>", "^=", "|=", "||"};
const int MULTI_CHAR_SYMBOL_COUNT = int(sizeof MULTI_CHAR_SYMBOLS / sizeof *MULTI_CHAR_SYMBOLS);

bool is_symbol_char(uint8_t c) { return CLASSES[c] == C_SYMBOL; }

// Relies on the KW_ codes being consecutive and in the order of KEYWORDS. Kinds outside that range
// give nullptr.
const char* keyword_text(int32_t kind) {
    if (kind < KW_DO || kind > KW_FUNCTION) return nullptr;
    return KEYWORDS[kind - KW_DO];
}

void scanner_init_bytes(Scanner* scanner, const char* text, size_t length, int32_t first_line,
                        bool lenient) {
    *scanner = Scanner{};
    // Offsets are 32-bit; bytes past the first 2 GiB are treated as beyond the end.
    if (length > size_t(std::numeric_limits<int32_t>::max()))
        length = size_t(std::numeric_limits<int32_t>::max());
    // The scanner keeps a pointer and no copy, so the text must outlive it.
    scanner->text = reinterpret_cast<const uint8_t*>(text);
    scanner->pos = scanner->text;
    scanner->limit = scanner->text + length;
    scanner->text_length = int32_t(length);
    scanner->line = first_line;
    scanner->lenient = lenient;
}

// Needs a non-null, NUL-terminated text, since strlen measures it.
void scanner_init_text(Scanner* scanner, const char* text, int32_t first_line, bool lenient) {
    scanner_init_bytes(scanner, text, strlen(text), first_line, lenient);
}

void scanner_init_tokens(Scanner* scanner, const TokenArrayView& tokens) {
    *scanner = Scanner{};
    scanner->text = tokens.text;
    scanner->pos = tokens.text;
    // Nothing is readable yet; next_record opens a window over the text for each record.
    scanner->limit = tokens.text;
    scanner->text_length = tokens.text_length;
    scanner->from_tokens = true;
    scanner->record = tokens.records;
    // The product is taken in 64 bits because a large count times TOK_SIZE could overflow 32.
    scanner->records_end = tokens.records + int64_t(tokens.count) * TOK_SIZE;
}

bool next_token(Scanner* s) {
    // A pushed-back token is handed out even after an error was recorded, with s->token still
    // holding it. The end and an error are final: later calls keep returning false.
    if (s->push_back == PushBack::PUSHED) {
        s->push_back = PushBack::NONE;
        return true;
    }
    if (s->push_back == PushBack::END || s->error) return false;
    if (s->from_tokens) return next_record(s);
    skip_space(s);
    // A 0 byte inside the text ends the input just as the limit does.
    if (at(s, s->pos) == 0) {
        s->push_back = PushBack::END;
        return false;
    }
    return scan_token(s);
}

// On a wrong kind the token is pushed back, so the caller can read it again. A null message lets
// the caller test for a kind without recording an error.
bool expect_token(Scanner* s, int32_t kind, const char* message) {
    if (!next_token(s)) {
        if (message) set_scanner_error(s, message);
        return false;
    }
    if (s->token.type == kind) return true;
    s->push_back = PushBack::PUSHED;
    if (message) set_scanner_error(s, message, s->token.line);
    return false;
}

void push_back_token(Scanner* s) {
    // The end state is kept, because there is no token to give back once the input has ended.
    if (s->push_back == PushBack::NONE) s->push_back = PushBack::PUSHED;
}

void set_scanner_error(Scanner* s, const char* message, int32_t line) {
    // Later errors are often consequences of the first, so the first one and its line are kept.
    if (s->error) return;
    s->error = message;
    s->error_line = line;
}

void set_scanner_error(Scanner* s, const char* message) {
    // The token's own line is preferred because skipping white space may already have moved
    // s->line beyond it. After the end, or with an empty token, only the scanner's line is left to
    // use.
    bool has_token = s->push_back != PushBack::END && s->token.len > 0;
    set_scanner_error(s, message, has_token ? s->token.line : s->line);
}

// Checks only that the records lie inside the text; their kinds and exact lengths are verified
// when next_record scans them again.
const char* check_token_array(const TokenArrayView& tokens) {
    if (tokens.count < 0 || tokens.text_length < 0) return MSG_INVALID_TOKEN_RANGE;
    for (int64_t i = 0; i < tokens.count; i++) {
        const int32_t* r = tokens.records + i * TOK_SIZE;
        int64_t off = r[TOK_off], len = r[TOK_len];
        if (off < 0 || len < 1 || off + len > tokens.text_length) return MSG_INVALID_TOKEN_RANGE;
    }
    return nullptr;
}

bool measure_literal(const uint8_t* literal, int32_t length, LiteralStats* stats) {
    LiteralStats counted;
    bool ok = walk_literal(literal, length, [&](int32_t cp) {
        count_char(&counted, cp);
        return true;
    });
    // On failure the caller's statistics stay untouched.
    if (ok) *stats = counted;
    return ok;
}

bool decode_literal(const uint8_t* literal, int32_t length, uint8_t* out, int32_t capacity,
                    int32_t* out_length) {
    int32_t n = 0;
    bool ok = walk_literal(literal, length, [&](int32_t cp) {
        // One byte is held back for the terminator: a capacity of 4 takes "abc" but refuses a
        // fourth character.
        if (capacity - 1 - n < utf8_length(cp)) return false;
        n += encode_utf8(cp, out + n);
        return true;
    });
    // An empty literal never runs the check above, so the capacity is tested here before the
    // terminator is written.
    if (!ok || capacity < 1) return false;
    out[n] = 0;
    *out_length = n;
    return true;
}

bool char_literal_value(const uint8_t* literal, int32_t length, int32_t* value) {
    int32_t count = 0, first = 0;
    uint32_t packed = 0;
    bool ok = walk_literal(literal, length, [&](int32_t cp) {
        if (count == 0) first = cp;
        // A lone character may have any code point, but as soon as a second one follows, both must
        // fit a byte. A fifth is refused.
        if (count >= 4 || (count >= 1 && (cp > 255 || first > 255))) return false;
        // The first character goes into the lowest byte: 'ab' gives 0x6261. A single character is
        // returned from first instead, because packed keeps just its low eight bits.
        packed |= uint32_t(cp & 0xFF) << (8 * count);
        count++;
        return true;
    });
    if (!ok || count == 0) return false;
    *value = count == 1 ? first : int32_t(packed);
    return true;
}

const char* convert_number(int32_t kind, const uint8_t* text, int32_t length, bool negative,
                           NumberConstant* out) {
    *out = NumberConstant{};
    // A negative length counts as empty, which each converter answers with its error message.
    const uint8_t* end = text + (length > 0 ? length : 0);
    switch (kind) {
    case TOK_NUMBER: return convert_decimal(text, end, negative, out);
    case TOK_HEX_NUMBER: return convert_hex(text, end, negative, out);
    default: return convert_float(text, end, negative, out);
    }
}
