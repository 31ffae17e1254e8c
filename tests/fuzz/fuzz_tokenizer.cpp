// Fuzz target for the scanner and the bytecode helpers. Arbitrary bytes are scanned as text
// (strict and lenient) from an exact-size buffer, so any read past the limit is caught; every
// literal is decoded and every number converted; the strict token stream, turned into a token
// array, must re-scan to itself; and the same bytes, taken as code, must list without
// reading past their end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytecode.h"
#include "frontend/listing.h"
#include "frontend/tokenizer.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_literal(const Scanner& s) {
    const uint8_t* text = token_text(s);
    LiteralStats stats;
    check(measure_literal(text, s.token.len, &stats));
    check(stats.chars == s.literal.chars && stats.utf8_length == s.literal.utf8_length &&
          stats.max_code_point == s.literal.max_code_point);
    std::vector<uint8_t> out(size_t(stats.utf8_length) + 1);
    int32_t length = -1;
    check(decode_literal(text, s.token.len, out.data(), int32_t(out.size()), &length));
    check(length == stats.utf8_length && out[size_t(length)] == 0);
    check(memchr(out.data(), 0, size_t(length)) == nullptr);  // character 0 became 0xFF
    if (s.token.type == TOK_CHAR) {
        int32_t value;
        check(char_literal_value(text, s.token.len, &value));
    }
}

void check_number(const Scanner& s) {
    NumberConstant constant;
    for (bool negative : {false, true}) {
        const char* error = convert_number(s.token.type, token_text(s), s.token.len, negative,
                                           &constant);
        check(error == nullptr || s.token.type != TOK_FLOAT_NUMBER);
    }
}

// Scans everything; returns the records of the tokens scanned before the end or the error.
std::vector<int32_t> scan_all(const std::vector<uint8_t>& text, bool lenient) {
    Scanner s;
    scanner_init_bytes(&s, reinterpret_cast<const char*>(text.data()), text.size(), 1, lenient);
    std::vector<int32_t> records;
    int32_t last_end = 0, last_line = 1;
    while (next_token(&s)) {
        const Token& t = s.token;
        check(t.len > 0 && t.off >= last_end && int64_t(t.off) + t.len <= int64_t(text.size()));
        check(t.line >= last_line);
        last_end = t.off + t.len;
        last_line = t.line;
        if (t.type == TOK_STRING || t.type == TOK_CHAR) check_literal(s);
        if (t.type >= TOK_NUMBER && t.type <= TOK_FLOAT_NUMBER) check_number(s);
        records.insert(records.end(), {t.type, t.off, t.len, t.line});
    }
    check(s.error != nullptr || s.push_back == PushBack::END);
    return records;
}

// The strict stream as a token array re-scans to itself, with no error.
void rescan(const std::vector<uint8_t>& text, const std::vector<int32_t>& records) {
    TokenArrayView view{records.data(), int32_t(records.size() / TOK_SIZE), text.data(),
                        int32_t(text.size())};
    check(check_token_array(view) == nullptr);
    Scanner s;
    scanner_init_tokens(&s, view);
    size_t i = 0;
    while (next_token(&s)) {
        const int32_t* r = &records[i];
        check(s.token.type == r[0] && s.token.off == r[1] && s.token.len == r[2] &&
              s.token.line == r[3]);
        i += TOK_SIZE;
    }
    check(s.error == nullptr && i == records.size());
}

// A record shifted by the input's first bytes either re-scans or fails with a message.
void rescan_shifted(const std::vector<uint8_t>& text, std::vector<int32_t> records,
                    const uint8_t* data, size_t size) {
    if (records.empty() || size < 2) return;
    size_t k = (data[0] % (records.size() / TOK_SIZE)) * TOK_SIZE;
    records[k + 1] += int8_t(data[1]) % 4;
    records[k + 2] += int8_t(data[1]) / 64;
    TokenArrayView view{records.data(), int32_t(records.size() / TOK_SIZE), text.data(),
                        int32_t(text.size())};
    Scanner s;
    scanner_init_tokens(&s, view);
    while (next_token(&s)) {
    }
    check(s.error != nullptr || s.push_back == PushBack::END);
}

void list_as_code(const uint8_t* data, size_t size) {
    std::vector<uint8_t> code(data, data + size);
    ListingFunction f{"fuzz#0", 0, uint32_t(size), 0, 0};
    ListingSource source{code.data(), uint32_t(code.size()), nullptr, 0, "fuzz.orl", &f, 1};
    std::string out;
    check(render_listing(source, nullptr, &out));
}

void constant_round_trip(const uint8_t* data, size_t size) {
    CodeBuffer b;
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        int32_t value = read_i32(data + i);
        uint32_t at = b.size;
        emit_int_constant(&b, value);
        Instruction in;
        check(decode_instruction(b.data + at, b.size - at, &in) && in.operand == value &&
              in.length == int(b.size - at));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copy: the scanner must stop at its limit, not at a terminator.
    std::vector<uint8_t> text(data, data + size);
    std::vector<int32_t> records = scan_all(text, false);
    rescan(text, records);
    rescan_shifted(text, records, data, size);
    scan_all(text, true);
    list_as_code(data, size);
    constant_round_trip(data, size);
    return 0;
}
