// The LZ4 block decoder on hand-made blocks (valid shapes and every refusal), and round trips
// through our encoder. The independent decoder's view is in tests/integration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "loader/lz4.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes and returns the output, or "FAIL".
std::string decode(const Bytes& block, uint32_t size) {
    // The decoder hands over a malloc'd buffer of at least size + 1 bytes, which is freed here
    // once the text is copied.
    uint8_t* out = decompress_block(uint32_t(block.size()), size, block.data());
    if (!out) return "FAIL";
    EXPECT_EQ(out[size], 0) << "missing terminator";
    std::string text(reinterpret_cast<char*>(out), size);
    std::free(out);
    return text;
}

TEST(Lz4Decode, ValidBlocks) {
    struct Case {
        const char* what;
        Bytes block;
        uint32_t size;
        std::string expected;
    };
    // A token's high four bits count literals and its low four bits give the match length less 4.
    // So 0x23 means two literals and a match of 3 + 4 = 7 bytes at offset 2, which reads bytes it
    // has just written: 2 + 7 = 9.
    const Case cases[] = {
        {"empty block", {}, 0, ""},
        {"empty last sequence", {0x00}, 0, ""},
        {"literals only", {0x30, 'a', 'b', 'c'}, 3, "abc"},
        // Token 0x16: one literal, then a match of 6 + 4 = 10 bytes at offset 1.
        {"offset 1 repeats one byte", {0x16, 'x', 0x01, 0x00, 0x00}, 11, std::string(11, 'x')},
        {"overlapping two-byte pattern", {0x23, 'a', 'b', 0x02, 0x00, 0x00}, 9, "abababab" "a"},
        {"match then trailing literals", {0x40, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x10, 'z'}, 9,
         "abcdabcdz"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.block, c.size), c.expected) << c.what;
}

TEST(Lz4Decode, LongLengthsWithContinuationBytes) {
    // 15 + 255 + 10 = 280 literals, then a match of 4 + 15 + 255 + 1 = 275 bytes at offset 1,
    // then an empty last sequence.
    Bytes block = {0xFF, 255, 10};
    std::string literals(280, 'q');
    // A last literal unlike the others shows where the match reads from: at offset 1 it must
    // repeat 'r', not 'q'.
    literals[279] = 'r';
    block.insert(block.end(), literals.begin(), literals.end());
    // The two-byte offset, low byte first, comes before the extra match length bytes. A 255 says
    // that another length byte follows, so the 1 ends the sum.
    block.insert(block.end(), {0x01, 0x00, 255, 1, 0x00});
    EXPECT_EQ(decode(block, 280 + 275), literals + std::string(275, 'r'));
}

TEST(Lz4Decode, RefusesMalformedBlocks) {
    struct Case {
        const char* what;
        Bytes block;
        uint32_t size;
    };
    // 0x1F asks for one literal and a match of at least 15 + 4 = 19 bytes, too much for a size of
    // 10. With a declared size of 1 the literal fills the output, and even the shortest match, 4
    // bytes, has no room.
    const Case cases[] = {
        {"decoded size smaller than declared", {0x30, 'a', 'b', 'c'}, 4},
        {"decoded size larger than declared", {0x30, 'a', 'b', 'c'}, 2},
        {"match offset 0", {0x10, 'a', 0x00, 0x00, 0x00}, 5},
        {"match offset before output start", {0x10, 'a', 0x02, 0x00, 0x00}, 5},
        {"literals past end of input", {0x50, 'a', 'b'}, 5},
        {"literal length continuation missing", {0xF0}, 20},
        {"literal length past declared size", {0xF0, 0x05, 'a'}, 10},
        {"match past declared size", {0x1F, 'a', 0x01, 0x00, 0x00, 0x00}, 10},
        {"match offset truncated", {0x10, 'a', 0x01}, 5},
        {"match length continuation missing", {0x1F, 'a', 0x01, 0x00}, 100},
        {"match without declared room", {0x10, 'a', 0x01, 0x00, 0x00}, 1},
        {"output size no input could fill", {0x00}, 100000},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.block, c.size), "FAIL") << c.what;
}

TEST(Lz4Decode, StoredEntryMustCoverItsBlock) {
    Bytes stored = make_stored_entry(reinterpret_cast<const uint8_t*>("hello hello hello"), 17);
    uint32_t length = 0;
    uint8_t* text = decompress_stored_entry(stored.data(), uint32_t(stored.size()), &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), "hello hello hello");
    std::free(text);
    // One stored byte short of what the header's C claims.
    EXPECT_EQ(decompress_stored_entry(stored.data(), uint32_t(stored.size() - 1), &length),
              nullptr);
    EXPECT_EQ(decompress_stored_entry(stored.data(), 8, &length), nullptr);
}

// The same kind, size and seed give the same bytes on each run, so a failure can be repeated. An
// unknown kind falls through to the text branch.
Bytes sample(const std::string& kind, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    const std::string words[] = {"function ", "var ", "return ", "(x, y)", " {\n", "}\n",
                                 "array_create", "    ", "// comment\n", "0x7C0000"};
    if (kind == "random") {
        for (auto& b : data) b = uint8_t(random());
    } else if (kind == "repetitive") {
        // Indexing modulo 5 leaves out the literal's closing zero byte and gives a pattern with
        // period five.
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t("abcab"[i % 5]);
    } else if (kind == "zeros") {
        // all zero already
    } else {
        // The vector was created full of zeros, which must go before words are appended. The last
        // word may overshoot, so resize cuts the result to length.
        data.clear();
        while (data.size() < size) {
            const std::string& w = words[random() % 10];
            data.insert(data.end(), w.begin(), w.end());
        }
        data.resize(size);
    }
    return data;
}

TEST(Lz4Encode, RoundTripsThroughDecoder) {
    for (const char* kind : {"random", "repetitive", "zeros", "text"}) {
        // Sizes 11 to 13 sit around the format's end rules, which keep a match from starting in
        // the last 12 bytes; 70000 and 300000 exceed the 65535 bytes an offset can reach.
        for (size_t size : {0, 1, 4, 11, 12, 13, 17, 100, 4096, 70000, 300000}) {
            Bytes data = sample(kind, size, uint32_t(size));
            Bytes block = compress_block(data.data(), data.size());
            uint8_t* out = decompress_block(uint32_t(block.size()), uint32_t(size), block.data());
            // Stops here on null, because the comparison below reads through out. Size 0 must give
            // a buffer too.
            ASSERT_NE(out, nullptr) << kind << " " << size;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out)) << kind << " " << size;
            std::free(out);
            // Random bytes have no repeats worth coding, and in small inputs the overhead can
            // outweigh the gain, so neither is held to this bound.
            if (std::string(kind) != "random" && size >= 4096) {
                EXPECT_LT(block.size(), size / 2) << kind << " " << size << " did not compress";
            }
        }
    }
}

}  // namespace
