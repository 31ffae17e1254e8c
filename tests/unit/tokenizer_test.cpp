// The scanner through its outputs: token streams rendered as compact text ("id:a sym:>>>="),
// literal decoding, constant conversion, token-array re-scanning and lenient mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/tokenizer.h"

namespace {

// Bytes outside 32..126 become \xNN with upper-case digits, so expected strings can be written in
// plain ASCII: the three bytes of a euro sign come out as the twelve characters \xE2\x82\xAC. A
// backslash in the source is copied unchanged, not doubled.
std::string printable(const uint8_t* p, int32_t n) {
    std::string s;
    for (int32_t i = 0; i < n; i++) {
        if (p[i] >= 32 && p[i] < 127) {
            s += char(p[i]);
        } else {
            // One escape needs four characters and the terminator, which fit in the eight bytes.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            s += hex;
        }
    }
    return s;
}

// Renders the current token by its type: 0 to 7 index the kind names, then keywords are looked up,
// then symbols. A symbol counts only if its type equals the packed code of its own text, so a
// token whose type and text disagree shows up as bad(type) and fails the string comparison.
std::string describe_token(const Scanner& s, bool with_line) {
    static const char* const KIND_NAMES[] = {"id", "fn", "num", "hex", "flt", "chr", "str", "unk"};
    const Token& t = s.token;
    std::string text = printable(token_text(s), t.len);
    std::string out;
    // The order of KIND_NAMES has to follow the numeric token kinds, because the type is used
    // directly as the index.
    if (t.type >= 0 && t.type < 8) out = std::string(KIND_NAMES[t.type]) + ":" + text;
    else if (keyword_text(t.type)) out = "kw:" + text;
    else if (t.len <= 4 && t.type == symbol_code(text.c_str())) out = "sym:" + text;
    else out = "bad(" + std::to_string(t.type) + "):" + text;
    if (with_line) out += "@" + std::to_string(t.line);
    return out;
}

// Every token of a scan, space-separated, then " !message@line" when the scan failed.
std::string describe(Scanner* s, bool with_line = false) {
    std::string out;
    // next_token returns false both at the end of the text and on a failure; s->error tells the
    // two apart after the loop. Tokens read before a failure stay in the output, as in "id:a
    // !invalid hexadecimal constant@2".
    while (next_token(s)) {
        if (!out.empty()) out += ' ';
        out += describe_token(*s, with_line);
    }
    // The error line is appended even when with_line is false, so the strict tables check error
    // positions without giving a line for each token.
    if (s->error) out += std::string(out.empty() ? "!" : " !") + s->error + "@" +
                         std::to_string(s->error_line);
    return out;
}

// Passes only a pointer, so a NUL inside the string would end the scan early. Tests that need an
// explicit byte count call scanner_init_bytes themselves. Lines start at 1.
std::string scan(const std::string& text, bool lenient = false, bool with_line = false) {
    Scanner s;
    scanner_init_text(&s, text.c_str(), 1, lenient);
    return describe(&s, with_line);
}

// expected is the whole rendered stream, including any error suffix, and is compared exactly. The
// strict and the lenient tables share this type.
struct StreamCase {
    const char* text;
    const char* expected;
};

// Symbols take the longest match, so "x-->0" gives -- and then >. A number followed by two dots
// stays an integer, as in "1..10", while "1.x" fails. Only a lower-case 0x starts a hexadecimal
// constant. Literals such as "\xC3" "a" are split because C++ would otherwise read the a as
// another hex digit. The UTF-8 errors cover overlong forms, surrogates, values above 0x10FFFF,
// stray continuation bytes and cut sequences.
const StreamCase STREAM_CASES[] = {
    {"a>>>=b", "id:a sym:>>>= id:b"},
    {"x-->0", "id:x sym:-- sym:> num:0"},
    {"a>>>b>>=c<<=d<<e", "id:a sym:>>> id:b sym:>>= id:c sym:<<= id:d sym:<< id:e"},
    {"a!==b===c!=d==e", "id:a sym:!== id:b sym:=== id:c sym:!= id:d sym:== id:e"},
    {"p->q&&r||s", "id:p sym:-> id:q sym:&& id:r sym:|| id:s"},
    {"1..10", "num:1 sym:.. num:10"},
    {"1.5.x", "flt:1.5 sym:. id:x"},
    {"1e+5 2E3 3.25e-2 7e0", "flt:1e+5 flt:2E3 flt:3.25e-2 flt:7e0"},
    {"0123 0x1F 0xaBc", "num:0123 hex:0x1F hex:0xaBc"},
    {"0X1", "num:0 id:X1"},
    {"12abc", "num:12 id:abc"},
    {"0x1g", "hex:0x1 id:g"},
    {".5", "sym:. num:5"},
    {"foo#3 run#12", "fn:foo#3 fn:run#12"},
    {"foo#", "id:foo sym:#"},
    {"foo#x", "id:foo sym:# id:x"},
    {"if#1", "kw:if sym:# num:1"},
    {"do if for use var case else break const while import return switch default continue "
     "function",
     "kw:do kw:if kw:for kw:use kw:var kw:case kw:else kw:break kw:const kw:while kw:import "
     "kw:return kw:switch kw:default kw:continue kw:function"},
    {"iff functions null true this _x1", "id:iff id:functions id:null id:true id:this id:_x1"},
    {"'a' \"\" 'ab'", "chr:'a' str:\"\" chr:'ab'"},
    {"\"a\\\"b\" '\\''", "str:\"a\\\"b\" chr:'\\''"},
    {"'\xE2\x82\xAC'", "chr:'\\xE2\\x82\\xAC'"},
    {"\xC3", "unk:\\xC3"},
    {"\xC3" "a", "unk:\\xC3 id:a"},
    {"\x01\x7F\x80 \x02", "unk:\\x01\\x7F\\x80 unk:\\x02"},
    {"a/*x*/b//c\nd", "id:a id:b id:d"},
    {"a /* never closed", "id:a"},
    {"a // comment at the end", "id:a"},
    {"", ""},
    {"$ @ ` \\ ~ ?", "sym:$ sym:@ sym:` sym:\\ sym:~ sym:?"},
    // Errors, with the line of the failing token.
    {"1. ", "!invalid float constant@1"},
    {"1.x", "!invalid float constant@1"},
    {"1e ", "!invalid float constant@1"},
    {"2e+", "!invalid float constant@1"},
    {"0xg", "!invalid hexadecimal constant@1"},
    {"a\n0x", "id:a !invalid hexadecimal constant@2"},
    {"\"abc", "!unclosed string literal@1"},
    {"\"ab\ncd\"", "!unclosed string literal@1"},
    {"\"ab\rcd\"", "!unclosed string literal@1"},
    {"'a", "!unclosed char literal@1"},
    {"''", "!empty char literal@1"},
    {"'abcde'", "!more than 4 characters in packed char literal@1"},
    {"'a\xE2\x82\xAC'", "!multiple characters in char literal@1"},
    {"'abcd\xE2\x82\xAC'", "!multiple characters in char literal@1"},
    {"\"\\q\"", "!bad escape sequence@1"},
    {"\"\\4\"", "!bad escape sequence@1"},
    {"\"\\u12\"", "!bad escape sequence@1"},
    {"\"\\U10FFF\"", "!bad escape sequence@1"},
    {"\"\\", "!bad escape sequence@1"},
    {"\"\\uD800\"", "!illegal code point@1"},
    {"\"\\U110000\"", "!illegal code point@1"},
    {"\"\\U00DFFF\"", "!illegal code point@1"},
    {"\"\xC3\"", "!illegal UTF-8 sequence@1"},
    {"\"\xC0\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\xE0\x80\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\xED\xA0\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\xF4\x90\x80\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\xF8\x80\x80\x80\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\x80\"", "!illegal UTF-8 sequence@1"},
    {"\"\xE2\x82", "!illegal UTF-8 sequence@1"},
};

TEST(Tokenizer, TokenStreams) {
    for (const StreamCase& c : STREAM_CASES) EXPECT_EQ(scan(c.text), c.expected) << c.text;
}

// The expected codes are written as plain numbers rather than the TOK_ and KW_ constants, so
// renumbering those constants makes this test fail. A single-character symbol has its character
// code as its type, as with { and 123.
TEST(Tokenizer, KindAndKeywordCodesAreTheDocumentedNumbers) {
    struct Case {
        const char* text;
        int32_t kind;
    } cases[] = {
        {"x", 0},       {"f#1", 1},      {"1", 2},          {"0x1", 3},       {"1.0", 4},
        {"'a'", 5},     {"\"\"", 6},     {"\x01", 7},        {"do", 8},        {"if", 9},
        {"for", 10},    {"use", 11},     {"var", 12},       {"case", 13},     {"else", 14},
        {"break", 15},  {"const", 16},   {"while", 17},     {"import", 18},   {"return", 19},
        {"switch", 20}, {"default", 21}, {"continue", 22},  {"function", 23}, {"{", 123},
    };
    for (const Case& c : cases) {
        Scanner s;
        scanner_init_text(&s, c.text);
        // ASSERT leaves the test on failure, so the token fields below are read only after a
        // successful scan.
        ASSERT_TRUE(next_token(&s)) << c.text;
        EXPECT_EQ(s.token.type, c.kind) << c.text;
        // The reverse lookup is checked for the keyword range only; the other cases have no fixed
        // spelling to compare with.
        if (c.kind >= KW_DO && c.kind <= KW_FUNCTION) {
            EXPECT_STREQ(keyword_text(c.kind), c.text);
        }
    }
}

// The sequences sit on the edges of the valid ranges: U+0080 and U+07FF for two bytes, U+0800 and
// U+FFFF for three, U+10000 and U+10FFFF for four, and U+D7FF just below the surrogates.
TEST(Tokenizer, ValidUtf8InLiteralsIsAccepted) {
    const char* texts[] = {"\"\xC2\x80\"", "\"\xDF\xBF\"", "\"\xE0\xA0\x80\"", "\"\xEF\xBF\xBF\"",
                           "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xED\x9F\xBF\""};
    // Comparing the prefix is enough, because a rejected literal would render with a leading "!"
    // instead of "str:".
    for (const char* text : texts) EXPECT_EQ(scan(text).substr(0, 4), "str:") << text;
}

// Builds its list from the scanner's own symbol predicate and table, so a new symbol is tested
// without adding a case, apart from the total below.
TEST(Tokenizer, EverySymbolScansAsItselfWithItsPackedCode) {
    std::vector<std::string> symbols;
    for (int c = 1; c < 256; c++)
        if (is_symbol_char(uint8_t(c))) symbols.push_back(std::string(1, char(c)));
    for (int i = 0; i < MULTI_CHAR_SYMBOL_COUNT; i++) symbols.push_back(MULTI_CHAR_SYMBOLS[i]);
    // The total is 55, counting single-character and longer symbols together. Adding or removing a
    // symbol means changing this sum.
    EXPECT_EQ(symbols.size(), 29u + 20u + 5u + 1u);
    for (const std::string& sym : symbols) {
        Scanner s;
        // The trailing space stops the longest match at the symbol's end. The string is a named
        // local because the scanner gets a pointer to its characters and has to read them while
        // they are alive.
        std::string text = sym + " ";
        scanner_init_text(&s, text.c_str());
        ASSERT_TRUE(next_token(&s)) << sym;
        EXPECT_EQ(s.token.len, int32_t(sym.size())) << sym;
        EXPECT_EQ(s.token.type, symbol_code(sym.c_str())) << sym;
        // Kinds and keywords use 0 to 23, so codes from 33 up cannot collide with them.
        EXPECT_GE(s.token.type, 33) << sym;
    }
    EXPECT_EQ(symbol_code("{"), 123);
    EXPECT_EQ(symbol_code("=="), 0x3D3D);
    // The first character goes into the lowest byte: - is 0x2D and > is 0x3E, giving 0x2D + 0x3E *
    // 256 = 0x3E2D. The "==" case above cannot show this order, since both of its bytes are equal.
    EXPECT_EQ(symbol_code("->"), 0x3E2D);
    EXPECT_EQ(symbol_code(">>>="), 0x3D3E3E3E);
}

TEST(Tokenizer, TokenRecordsCarryOffsetLengthAndLine) {
    Scanner s;
    scanner_init_text(&s, "  foo#2\n\t\"a\\n\" 0xFF");
    ASSERT_TRUE(next_token(&s));
    EXPECT_EQ(s.token.type, TOK_FUNC_REF);
    EXPECT_EQ(s.token.off, 2);
    EXPECT_EQ(s.token.len, 5);
    EXPECT_EQ(s.token.line, 1);
    ASSERT_TRUE(next_token(&s));
    EXPECT_EQ(s.token.type, TOK_STRING);
    // Offsets count bytes from the start of the text: two spaces, five bytes of foo#2, a line feed
    // and a tab put the quote at 9. The length of 5 includes both quotes and counts the escape as
    // the two bytes written in the source.
    EXPECT_EQ(s.token.off, 9);
    EXPECT_EQ(s.token.len, 5);
    EXPECT_EQ(s.token.line, 2);
    ASSERT_TRUE(next_token(&s));
    EXPECT_EQ(s.token.type, TOK_HEX_NUMBER);
    EXPECT_EQ(s.token.len, 4);
}

// A lone carriage return separates tokens without advancing the line, so CR LF counts once.
TEST(Tokenizer, LinesCountLineFeedsOnly) {
    EXPECT_EQ(scan("a\rb\rc", false, true), "id:a@1 id:b@1 id:c@1");
    EXPECT_EQ(scan("a\r\nb\n\nc", false, true), "id:a@1 id:b@2 id:c@4");
    EXPECT_EQ(scan("a // x\nb /* 1\n2\n */ c", false, true), "id:a@1 id:b@2 id:c@4");
    EXPECT_EQ(scan("a /* \n\n", false, true), "id:a@1");
    Scanner s;
    // The third argument is the number of the first line, so a fragment can report positions
    // within a larger text.
    scanner_init_text(&s, "x\ny", 40);
    EXPECT_EQ(describe(&s, true), "id:x@40 id:y@41");
}

TEST(Tokenizer, NulEndsTheTextAndLengthLimitsIt) {
    const char text[] = "a b\0c";
    Scanner s;
    // sizeof includes the literal's own terminator, hence the minus one. The five bytes passed
    // reach past the embedded NUL to c, yet the scan stops at the NUL.
    scanner_init_bytes(&s, text, sizeof text - 1);
    EXPECT_EQ(describe(&s), "id:a id:b");
    scanner_init_bytes(&s, "abc def", 2);  // the limit cuts the identifier
    EXPECT_EQ(describe(&s), "id:ab");
}

// In lenient mode a malformed token becomes an unknown token covering the bytes read so far, and
// scanning resumes right after them. After a bad escape the rest of the literal is therefore
// scanned as ordinary text, and its closing quote opens a new literal: "a\qb" c gives unk, id:qb
// and another unk. Broken UTF-8 inside a literal is still an error in this mode.
TEST(Tokenizer, LenientModeTurnsMalformedTokensIntoUnknown) {
    const StreamCase cases[] = {
        {"1.x", "unk:1. id:x"},
        {"1e", "unk:1e"},
        {"2e+;", "unk:2e+ sym:;"},
        {"0xg", "unk:0x id:g"},
        {"\"abc\nd", "unk:\"abc id:d"},
        {"'ab", "unk:'ab"},
        {"'' x", "unk:'' id:x"},
        {"'abcde' x", "unk:'abcde' id:x"},
        {"'a\xE2\x82\xAC'", "unk:'a\\xE2\\x82\\xAC'"},
        {"\"a\\qb\" c", "unk:\"a\\ id:qb unk:\" c"},
        {"\"\\uD800\";", "unk:\"\\uD800 unk:\";"},
        {"\"\xC3\"", "!illegal UTF-8 sequence@1"},
        {"a \"ok\" 'c'", "id:a str:\"ok\" chr:'c'"},
    };
    for (const StreamCase& c : cases) EXPECT_EQ(scan(c.text, true), c.expected) << c.text;
}

TEST(Tokenizer, ExpectTokenKeepsMismatchesPushedBackAndTheFirstError) {
    Scanner s;
    scanner_init_text(&s, "a ;\n\n");
    EXPECT_FALSE(expect_token(&s, TOK_NUMBER));  // a plain test records nothing
    EXPECT_EQ(s.error, nullptr);
    EXPECT_TRUE(expect_token(&s, TOK_IDENT, "expected identifier"));
    EXPECT_FALSE(expect_token(&s, ',', "expected ','"));
    EXPECT_STREQ(s.error, "expected ','");
    // The error takes the line of the mismatched semicolon, not of the end of the text two lines
    // further down.
    EXPECT_EQ(s.error_line, 1);
    EXPECT_FALSE(expect_token(&s, '{', "expected '{'"));
    EXPECT_STREQ(s.error, "expected ','");  // the first error wins
    // A recorded mismatch does not stop the scanner, unlike a scan error: the pushed-back token
    // can still be read.
    ASSERT_TRUE(next_token(&s));  // the mismatched token is still there
    EXPECT_EQ(s.token.type, ';');
}

TEST(Tokenizer, ExpectTokenAtTheEndReportsTheLastLine) {
    Scanner s;
    scanner_init_text(&s, "a\n\n");
    ASSERT_TRUE(next_token(&s));
    EXPECT_FALSE(expect_token(&s, ';', "expected ';'"));
    EXPECT_STREQ(s.error, "expected ';'");
    EXPECT_EQ(s.error_line, 3);
    EXPECT_EQ(s.push_back, PushBack::END);
    EXPECT_FALSE(next_token(&s));
}

TEST(Tokenizer, EndOfInputIsNotAnError) {
    Scanner s;
    scanner_init_text(&s, "x");
    ASSERT_TRUE(next_token(&s));
    EXPECT_FALSE(next_token(&s));
    // The end is sticky: asking again returns false and still records no error.
    EXPECT_FALSE(next_token(&s));
    EXPECT_EQ(s.push_back, PushBack::END);
    EXPECT_EQ(s.error, nullptr);
}

TEST(Tokenizer, ScanErrorsComeFirstAndStop) {
    Scanner s;
    scanner_init_text(&s, "a 1. b");
    EXPECT_TRUE(expect_token(&s, TOK_IDENT, "expected identifier"));
    // The malformed number fails inside the scanner before its type can be compared, so the
    // scanner's message is kept and not the caller's.
    EXPECT_FALSE(expect_token(&s, TOK_IDENT, "expected identifier"));
    EXPECT_STREQ(s.error, "invalid float constant");
    // Scanning does not resume at b after the error.
    EXPECT_FALSE(next_token(&s));
}

TEST(Tokenizer, PushBackAndCopyRewind) {
    Scanner s;
    scanner_init_text(&s, "a b c");
    ASSERT_TRUE(next_token(&s));
    push_back_token(&s);
    ASSERT_TRUE(next_token(&s));
    EXPECT_EQ(s.token.off, 0);
    // A plain copy of the Scanner captures the whole reading position. It is taken after a was
    // read for the second time, so both runs start at b.
    Scanner saved = s;
    EXPECT_EQ(describe(&s), "id:b id:c");
    s = saved;
    EXPECT_EQ(describe(&s), "id:b id:c");
}

// ---- Literal decoding -------------------------------------------------------------------------

struct DecodeCase {
    const char* literal;
    std::string bytes;
    int32_t chars;
    int32_t max_code_point;
};

// Code point zero decodes to the byte 0xFF, which does not occur in valid UTF-8, so decoded text
// holds no embedded NUL. Two-digit escapes are code points and not raw bytes: \e9 becomes C3 A9,
// so \41\e9\FF gives 3 characters in 5 bytes. The reported maximum does not drop below 255, even
// for an empty literal.
const DecodeCase DECODE_CASES[] = {
    {"\"abc\"", "abc", 3, 255},
    {"\"\"", "", 0, 255},
    {"\"a\\n\\r\\t\\\\\\\"\\'\"", "a\n\r\t\\\"'", 7, 255},
    {"\"\\00\"", "\xFF", 1, 255},
    {"\"x\\u0000y\"", "x\xFFy", 3, 255},
    {"\"\\41\\e9\\FF\"", "A\xC3\xA9\xC3\xBF", 3, 255},
    {"\"\\u20AC\"", "\xE2\x82\xAC", 1, 0x20AC},
    {"\"\\U01F600\"", "\xF0\x9F\x98\x80", 1, 0x1F600},
    {"\"\xE2\x82\xAC\xC3\xA9\"", "\xE2\x82\xAC\xC3\xA9", 2, 0x20AC},
    {"'a\\00b'", std::string("a\xFF" "b"), 3, 255},
};

TEST(Tokenizer, LiteralDecoding) {
    for (const DecodeCase& c : DECODE_CASES) {
        Scanner s;
        scanner_init_text(&s, c.literal);
        ASSERT_TRUE(next_token(&s)) << c.literal;
        EXPECT_EQ(s.literal.chars, c.chars) << c.literal;
        EXPECT_EQ(s.literal.max_code_point, c.max_code_point) << c.literal;
        EXPECT_EQ(s.literal.utf8_length, int32_t(c.bytes.size())) << c.literal;
        // The scanner fills s.literal while reading the token; measuring the same text separately
        // has to give the same length, as callers size buffers from it.
        LiteralStats measured;
        ASSERT_TRUE(measure_literal(token_text(s), s.token.len, &measured));
        EXPECT_EQ(measured.utf8_length, s.literal.utf8_length);
        // One byte is added for the terminator. The 0xAA fill makes the final zero check
        // meaningful, since the terminator must really have been written.
        std::vector<uint8_t> out(size_t(s.literal.utf8_length) + 1, 0xAA);
        int32_t length = -1;
        ASSERT_TRUE(decode_literal(token_text(s), s.token.len, out.data(), int32_t(out.size()),
                                   &length))
            << c.literal;
        EXPECT_EQ(std::string(out.begin(), out.begin() + length), c.bytes) << c.literal;
        EXPECT_EQ(out[size_t(length)], 0);
    }
}

// The 16-byte buffer is large enough for the malformed inputs, so their refusals come from the
// text itself. They include a lone quote, a missing quote at either end and bytes after the
// closing quote.
TEST(Tokenizer, DecodingRefusesMalformedTextAndShortBuffers) {
    uint8_t out[16];
    int32_t length;
    const char* bad[] = {"\"abc", "abc\"", "\"a\"b", "\"\\q\"", "'", "\"\xC3\""};
    for (const char* text : bad)
        EXPECT_FALSE(decode_literal(reinterpret_cast<const uint8_t*>(text), int32_t(strlen(text)),
                                    out, sizeof out, &length))
            << text;
    const char* ok = "\"abcd\"";
    auto p = reinterpret_cast<const uint8_t*>(ok);
    EXPECT_FALSE(decode_literal(p, 6, out, 4, &length));  // needs 4 bytes plus the terminator
    EXPECT_TRUE(decode_literal(p, 6, out, 5, &length));
}

// A single character gives its code point, which may exceed 255. Two to four characters are packed
// as bytes, the first one lowest, so 'ab' is 97 + 98 * 256 = 25185 and '>>>=' equals the symbol
// code. Four \ff bytes set all 32 bits, which reads as -1.
TEST(Tokenizer, CharLiteralValues) {
    struct Case {
        const char* literal;
        int32_t value;
    } cases[] = {
        {"'a'", 97},
        {"'ab'", 97 + 98 * 256},
        {"'>>>='", symbol_code(">>>=")},
        {"'{'", 123},
        {"'\xE2\x82\xAC'", 0x20AC},
        {"'\\00'", 0},
        {"'\\U10FFFF'", 0x10FFFF},
        {"'\\ff'", 255},
        {"'a\\ff'", 97 + 255 * 256},
        {"'\\ff\\ff\\ff\\ff'", -1},
    };
    for (const Case& c : cases) {
        // The starting value differs from the expected ones, so a conversion that returns true
        // without storing anything is noticed, even for '\00'.
        int32_t value = 12345;
        EXPECT_TRUE(char_literal_value(reinterpret_cast<const uint8_t*>(c.literal),
                                       int32_t(strlen(c.literal)), &value))
            << c.literal;
        EXPECT_EQ(value, c.value) << c.literal;
    }
    const char* bad[] = {"''", "'abcde'", "'a\xE2\x82\xAC'", "\"ab"};
    for (const char* text : bad) {
        int32_t value;
        EXPECT_FALSE(char_literal_value(reinterpret_cast<const uint8_t*>(text),
                                        int32_t(strlen(text)), &value))
            << text;
    }
}

// ---- Numeric constants ------------------------------------------------------------------------

uint32_t float_pattern(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

// text carries no sign; negative is passed separately, which is how 2147483648 can be accepted
// when negated. value is ignored when error is set.
struct NumberCase {
    int32_t kind;
    const char* text;
    bool negative;
    const char* error;  // nullptr: value expected
    uint32_t value;
};

// 1 followed by 400 zeros is beyond even the range of a double. Both strings must stay defined
// before NUMBER_CASES, whose entries keep pointers from c_str().
const std::string HUGE_TEXT = "1" + std::string(400, '0') + ".0";
const std::string TINY_TEXT = "0." + std::string(400, '0') + "1";

// A leading zero does not mean octal. Hexadecimal constants may use all 32 bits and are negated as
// signed values: 0xFFFFFFFF is -1 and becomes 1, while 0x80000000 has no positive counterpart and
// is refused. Floats too large become infinity, and results below the smallest normal value, such
// as 1e-40, become zero with the sign kept.
const NumberCase NUMBER_CASES[] = {
    {TOK_NUMBER, "0", false, nullptr, 0},
    {TOK_NUMBER, "0123", false, nullptr, 123},
    {TOK_NUMBER, "2147483647", false, nullptr, 0x7FFFFFFF},
    {TOK_NUMBER, "2147483648", false, MSG_INTEGER_RANGE, 0},
    {TOK_NUMBER, "2147483648", true, nullptr, 0x80000000},
    {TOK_NUMBER, "2147483649", true, MSG_INTEGER_RANGE, 0},
    {TOK_NUMBER, "99999999999999999999999", false, MSG_INTEGER_RANGE, 0},
    {TOK_NUMBER, "5", true, nullptr, uint32_t(-5)},
    {TOK_HEX_NUMBER, "0xFFFFFFFF", false, nullptr, 0xFFFFFFFF},
    {TOK_HEX_NUMBER, "0x0000000001", false, nullptr, 1},
    {TOK_HEX_NUMBER, "0xabcDEF", false, nullptr, 0xABCDEF},
    {TOK_HEX_NUMBER, "0x100000000", false, MSG_HEX_RANGE, 0},
    {TOK_HEX_NUMBER, "0x80000000", false, nullptr, 0x80000000},
    {TOK_HEX_NUMBER, "0x80000000", true, MSG_HEX_RANGE, 0},
    {TOK_HEX_NUMBER, "0x7FFFFFFF", true, nullptr, 0x80000001},
    {TOK_HEX_NUMBER, "0xFFFFFFFF", true, nullptr, 1},
    {TOK_FLOAT_NUMBER, "1.5", false, nullptr, float_pattern(1.5f)},
    {TOK_FLOAT_NUMBER, "1.5", true, nullptr, float_pattern(-1.5f)},
    {TOK_FLOAT_NUMBER, "0.1", false, nullptr, float_pattern(0.1f)},
    {TOK_FLOAT_NUMBER, "2E3", false, nullptr, float_pattern(2000.0f)},
    {TOK_FLOAT_NUMBER, "0.0", true, nullptr, 0x80000000},
    {TOK_FLOAT_NUMBER, "3.4028234e38", false, nullptr, 0x7F7FFFFF},
    {TOK_FLOAT_NUMBER, "1e39", false, nullptr, 0x7F800000},
    {TOK_FLOAT_NUMBER, "1e39", true, nullptr, 0xFF800000},
    {TOK_FLOAT_NUMBER, "1e999", false, nullptr, 0x7F800000},
    {TOK_FLOAT_NUMBER, "1.17549435e-38", false, nullptr, 0x00800000},
    {TOK_FLOAT_NUMBER, "1e-40", false, nullptr, 0},
    {TOK_FLOAT_NUMBER, "1e-40", true, nullptr, 0x80000000},
    {TOK_FLOAT_NUMBER, "1e-999", false, nullptr, 0},
    {TOK_FLOAT_NUMBER, HUGE_TEXT.c_str(), false, nullptr, 0x7F800000},
    {TOK_FLOAT_NUMBER, TINY_TEXT.c_str(), true, nullptr, 0x80000000},
    {TOK_FLOAT_NUMBER, "1.5x", false, MSG_INVALID_FLOAT, 0},
    {TOK_FLOAT_NUMBER, "inf", false, MSG_INVALID_FLOAT, 0},
};

TEST(Tokenizer, NumericConstantConversion) {
    for (const NumberCase& c : NUMBER_CASES) {
        NumberConstant out;
        // The result is nullptr on success and otherwise the message, so out is looked at only
        // after a success.
        const char* error = convert_number(c.kind, reinterpret_cast<const uint8_t*>(c.text),
                                           int32_t(strlen(c.text)), c.negative, &out);
        std::string label = std::string(c.negative ? "-" : "") + c.text;
        if (c.error) {
            EXPECT_STREQ(error, c.error) << label;
            continue;
        }
        EXPECT_EQ(error, nullptr) << label;
        // The cast allows integers and float bit patterns to be compared through one unsigned
        // field.
        EXPECT_EQ(uint32_t(out.value), c.value) << label;
        EXPECT_EQ(out.is_float, c.kind == TOK_FLOAT_NUMBER) << label;
    }
}

TEST(Tokenizer, NumberConversionReadsOnlyTheTokenLength) {
    const char* text = "1.55";  // a record may cover a prefix of a longer number
    NumberConstant out;
    // Only three of the four characters are passed, so the result is 1.5 and the final 5 must not
    // be read.
    ASSERT_EQ(convert_number(TOK_FLOAT_NUMBER, reinterpret_cast<const uint8_t*>(text), 3, false,
                             &out),
              nullptr);
    EXPECT_EQ(uint32_t(out.value), float_pattern(1.5f));
    ASSERT_EQ(convert_number(TOK_NUMBER, reinterpret_cast<const uint8_t*>("123"), 2, false, &out),
              nullptr);
    EXPECT_EQ(out.value, 12);
}

// ---- Token-array input ------------------------------------------------------------------------

struct TokenArray {
    std::vector<uint8_t> text;  // exactly sized: no terminator to lean on
    std::vector<int32_t> records;

    explicit TokenArray(const std::string& source) : text(source.begin(), source.end()) {}
    // Values are stored unchecked so that tests can build invalid records. Returning the object
    // allows calls to be chained.
    TokenArray& add(int32_t type, int32_t off, int32_t len, int32_t line = 1) {
        records.insert(records.end(), {type, off, len, line});
        return *this;
    }
    // The view only points into the two vectors, so it is used up before this method returns. The
    // record count comes from dividing by TOK_SIZE, which must match the four values written by
    // add.
    std::string scan() const {
        TokenArrayView view{records.data(), int32_t(records.size() / TOK_SIZE), text.data(),
                            int32_t(text.size())};
        Scanner s;
        scanner_init_tokens(&s, view);
        return describe(&s, true);
    }
};

TEST(Tokenizer, TokenArraysAreRescanned) {
    TokenArray var_x("var x = 12.5;");
    // The text is a single line, but the records say 7, 8 and 9: reported lines come from the
    // records, not from counting line feeds.
    var_x.add(KW_VAR, 0, 3, 7).add(TOK_IDENT, 4, 1, 7).add('=', 6, 1, 8);
    var_x.add(TOK_FLOAT_NUMBER, 8, 4, 9).add(';', 12, 1, 9);
    EXPECT_EQ(var_x.scan(), "kw:var@7 id:x@7 sym:=@8 flt:12.5@9 sym:;@9");

    // The text at a record's offset is scanned again, limited to the record's length, and must
    // give the same type and length. Two bytes at 9 scan as >>, so a record typed > is refused,
    // while one byte there is accepted. Four bytes at 12 cut off the closing quote and give the
    // scanner's own error. The text has 19 bytes, so offset 18 with length 2 runs past the end.
    struct Case {
        int32_t type, off, len;
        const char* expected;
    } cases[] = {
        {TOK_IDENT, 0, 2, "id:ab@3"},  // a prefix of a longer identifier
        {TOK_NUMBER, 4, 1, "num:1@3"},
        {TOK_FLOAT_NUMBER, 4, 3, "flt:1.5@3"},
        {TOK_NUMBER, 0, 2, "!token type mismatch@3"},
        {TOK_IDENT, 0, 4, "!token length mismatch@3"},
        {TOK_IDENT, 3, 1, "!token type mismatch@3"},  // white space is no token
        {'>', 9, 1, "sym:>@3"},
        {'>', 9, 2, "!token type mismatch@3"},
        {symbol_code(">>"), 9, 2, "sym:>>@3"},
        {TOK_STRING, 12, 5, "str:\"x\\\"\"@3"},
        {TOK_STRING, 12, 4, "!unclosed string literal@3"},
        {TOK_IDENT, 18, 1, "id:z@3"},  // the last byte of the text
        {TOK_IDENT, 18, 2, "!invalid token offset or length@3"},
        {TOK_IDENT, -1, 1, "!invalid token offset or length@3"},
        {TOK_IDENT, 0, 0, "!invalid token offset or length@3"},
    };
    for (const Case& c : cases) {
        TokenArray a("abc 1.5  >> \"x\\\"\" z");
        a.add(c.type, c.off, c.len, 3);
        EXPECT_EQ(a.scan(), c.expected) << c.off << "+" << c.len;
    }
}

TEST(Tokenizer, TokenArrayValidation) {
    std::vector<uint8_t> text = {'a', 'b'};
    // The second record lies inside the first: overlapping records are accepted as long as each
    // stays within the text.
    std::vector<int32_t> ok = {TOK_IDENT, 0, 2, 1, TOK_IDENT, 1, 1, 1};
    EXPECT_EQ(check_token_array({ok.data(), 2, text.data(), 2}), nullptr);
    // Adding the length to this offset would overflow a 32-bit integer, so the range check has to
    // reject it without relying on that sum. The first record is valid, so the check must go on to
    // the second.
    std::vector<int32_t> bad = {TOK_IDENT, 0, 2, 1, TOK_IDENT, 2147483647, 1, 1};
    EXPECT_STREQ(check_token_array({bad.data(), 2, text.data(), 2}), MSG_INVALID_TOKEN_RANGE);
}

// With no records and no text, the first read must report the end without an error, although both
// vectors may hand out null pointers.
TEST(Tokenizer, EmptyTokenArrayIsAtItsEnd) {
    TokenArray empty("");
    EXPECT_EQ(empty.scan(), "");
}

}  // namespace
