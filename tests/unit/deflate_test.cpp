// The DEFLATE, zlib and gzip codecs and the checksums on hand-made streams: check values,
// the encoder's documented shapes, every refusal of the decoder, and damaged input that must
// fail cleanly. Python's zlib checks both directions in tests/integration.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/checksums.h"
#include "io/deflate.h"
#include "io/deflate_encoder.h"
#include "io/gzip_stream.h"
#include "io/inflate_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Composes streams bit by bit, least significant first, as DEFLATE packs them.
struct BitWriter {
    Bytes out;
    int used = 0;
    // Appends the low count bits of value, opening a new zero byte whenever used reaches a
    // multiple of 8, so unused high bits of the last byte stay zero. For example put(1, 1) then
    // put(1, 2) sets bits 0 and 1 and gives 0x03.
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; i++) {
            if (used % 8 == 0) out.push_back(0);
            out.back() |= uint8_t(((value >> i) & 1) << (used % 8));
            used++;
        }
    }
    // A Huffman code, most significant bit first.
    void code(uint32_t value, int length) {
        // Each bit goes through put on its own, which reverses the order against a plain put:
        // code(2, 5) emits 0, 0, 0, 1, 0.
        for (int i = length - 1; i >= 0; i--) put((value >> i) & 1, 1);
    }
};

// Folds a refusal into the text "FAIL" so that a test can compare one string. No test stream may
// therefore decode to that word itself.
std::string inflate_text(const Bytes& stream) {
    Bytes out;
    if (!deflate_decompress(stream.data(), stream.size(), &out)) return "FAIL";
    return std::string(out.begin(), out.end());
}

TEST(Checksums, CheckValues) {
    struct Case {
        std::string text;
        uint32_t crc;
        uint32_t adler;
    };
    // Empty input leaves the starting values: 0 for the CRC and 1 for Adler-32. For "abc" the low
    // Adler half is 1 + 97 + 98 + 99 = 295 = 0x0127, and the high half sums the running values 98
    // + 196 + 295 = 589 = 0x024D.
    const Case cases[] = {
        {"", 0, 1},
        {"abc", 0x352441C2u, 0x024D0127u},
        {"123456789", 0xCBF43926u, 0x091E01DEu},
        {"Wikipedia", 0xADAAC02Eu, 0x11E60398u},
    };
    for (const Case& c : cases) {
        Bytes data = bytes_of(c.text);
        EXPECT_EQ(crc32_of(data.data(), data.size()), c.crc) << c.text;
        EXPECT_EQ(adler32_update(1, data.data(), data.size()), c.adler) << c.text;
    }
}

TEST(Checksums, RunningValuesChainAcrossPieces) {
    Bytes data(100000);
    std::mt19937 rng(5);
    for (auto& b : data) b = uint8_t(rng());
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t adler = 1;
    // The piece size does not divide the data: twelve pieces of 7777 bytes cover 93324, and the
    // last one has 6676. The running values must not depend on where the cuts fall.
    for (size_t at = 0; at < data.size(); at += 7777) {
        size_t n = std::min<size_t>(7777, data.size() - at);
        crc = crc32_update(crc, data.data() + at, n);
        adler = adler32_update(adler, data.data() + at, n);
    }
    // The running CRC starts at all ones and needs a final inversion, which crc32_of does on its
    // own; the Adler value needs neither step.
    EXPECT_EQ(~crc, crc32_of(data.data(), data.size()));
    EXPECT_EQ(adler, adler32_update(1, data.data(), data.size()));
}

TEST(DeflateCompress, DocumentedShapes) {
    Bytes out;
    ASSERT_TRUE(deflate_compress(nullptr, 0, &out));
    // Empty input is one final block with fixed codes: 3 header bits and the 7 zero bits of the
    // end-of-block code, 10 bits in two bytes.
    EXPECT_EQ(out, (Bytes{0x03, 0x00}));
    EXPECT_EQ(inflate_text(out), "");

    Bytes data = bytes_of("hello hello hello");
    ASSERT_TRUE(gzip_compress(data.data(), data.size(), &out));
    // A 10-byte header and an 8-byte trailer are the least a member can have, and the slices below
    // rely on both being there.
    ASSERT_GE(out.size(), 18u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10),
              (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03}));
    uint32_t crc = crc32_of(data.data(), data.size());
    Bytes trailer(out.end() - 8, out.end());
    // The CRC and then the uncompressed length, each in four bytes with the lowest first. The text
    // has 17 bytes, so the upper three length bytes are zero.
    EXPECT_EQ(trailer, (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                              uint8_t(crc >> 24), uint8_t(data.size()), 0, 0, 0}));

    ASSERT_TRUE(zlib_compress(data.data(), data.size(), &out));
    // The two header bytes read as one big-endian number must be a multiple of 31: 0x785E is 30814
    // = 31 * 994.
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x5E);
    Bytes back;
    ASSERT_TRUE(zlib_decompress(out.data(), out.size(), &back));
    EXPECT_EQ(back, data);
}

TEST(DeflateCompress, RepeatsBecomeMatchesOfAtLeastThreeBack) {
    // "aaaa..." cannot use distances 1 and 2: the first match starts 3 bytes back.
    Bytes data(1000, 'a');
    Bytes out;
    ASSERT_TRUE(deflate_compress(data.data(), data.size(), &out));
    // After three literals 997 bytes remain, and a DEFLATE match covers at most 258, so at least
    // four matches are needed. A size under 20 bytes shows that the run was not written as
    // literals.
    EXPECT_LT(out.size(), 20u);
    Bytes back;
    ASSERT_TRUE(deflate_decompress(out.data(), out.size(), &back));
    EXPECT_EQ(back, data);
}

TEST(Inflate, HandMadeBlocks) {
    BitWriter stored;  // a non-final stored block "ab", then a final fixed block "c"
    stored.put(0, 1);
    stored.put(0, 2);
    // Stored data begins on a byte boundary, so the 3 header bits are followed by 5 bits of
    // padding. The length 2 and its 16-bit complement 0xFFFD come next.
    stored.put(0, 5);
    stored.put(2, 16);
    stored.put(0xFFFD, 16);
    stored.put('a', 8);
    stored.put('b', 8);
    stored.put(1, 1);
    stored.put(1, 2);
    // Fixed codes give literals 0 to 143 eight bits counting from 0x30, so 'c' (0x63) becomes
    // 0x93. The seven zero bits after it are symbol 256, the end of the block.
    stored.code(0x30 + 'c', 8);
    stored.code(0, 7);
    EXPECT_EQ(inflate_text(stored.out), "abc");

    BitWriter match;  // fixed block: "xyz", then length 6 at distance 3
    match.put(1, 1);
    match.put(1, 2);
    for (char ch : std::string("xyz")) match.code(0x30 + ch, 8);
    // Symbols 256 to 279 have 7-bit codes counting from 0, hence the subtraction. Length symbols
    // start at 257 for length 3, so 260 stands for 6.
    match.code(260 - 256, 7);  // length 6
    // Distance codes start at 0 for distance 1. The length exceeds the distance, so the copy must
    // go forward and read bytes it has just written: "xyz" is repeated twice.
    match.code(2, 5);          // distance 3
    match.code(0, 7);
    EXPECT_EQ(inflate_text(match.out), "xyzxyzxyz");
}

TEST(Inflate, RefusesInvalidStreams) {
    struct Case {
        const char* what;
        Bytes stream;
    };
    BitWriter too_far;  // a match before any output
    too_far.put(1, 1);
    too_far.put(1, 2);
    too_far.code(0x30 + 'a', 8);
    too_far.code(257 - 256, 7);  // length 3
    too_far.code(1, 5);          // distance 2: one byte of history only
    too_far.code(0, 7);

    BitWriter code_30;  // distance code 30 does not exist
    code_30.put(1, 1);
    code_30.put(1, 2);
    // Four bytes of history come first, so the length 3 match that follows has output to copy from
    // and the distance code itself is what is wrong.
    for (int i = 0; i < 4; i++) code_30.code(0x30 + 'a', 8);
    code_30.code(1, 7);
    code_30.code(30, 5);

    BitWriter literal_286;  // nor does literal/length code 286
    literal_286.put(1, 1);
    literal_286.put(1, 2);
    // Symbols 280 to 287 have 8-bit codes counting from 0xC0, so 286 is 0xC6. The fixed code has a
    // pattern for it although the format gives it no meaning.
    literal_286.code(0xC0 + 6, 8);

    BitWriter many_literals;  // HLIT above 286
    many_literals.put(1, 1);
    many_literals.put(2, 2);
    // The field holds the count less 257, so 30 announces 287 literal/length codes, one above the
    // limit. Zero bits follow, so the input does not end right after the counts.
    many_literals.put(30, 5);
    many_literals.put(0, 5);
    many_literals.put(0, 4);
    many_literals.put(0, 24);

    BitWriter oversubscribed;  // four code-length codes of 1 bit
    oversubscribed.put(1, 1);
    oversubscribed.put(2, 2);
    oversubscribed.put(0, 5);
    oversubscribed.put(0, 5);
    oversubscribed.put(0, 4);
    // Only two codes of 1 bit can exist; four would fill the code space twice over (4 * 1/2 = 2).
    for (int i = 0; i < 4; i++) oversubscribed.put(1, 3);
    oversubscribed.put(0, 32);

    BitWriter repeat_first;  // code 16 (repeat previous) as the very first length
    repeat_first.put(1, 1);
    repeat_first.put(2, 2);
    repeat_first.put(0, 5);
    repeat_first.put(0, 5);
    repeat_first.put(0, 4);  // 4 code-length codes: 16, 17, 18, 0 with 2 bits each
    // Four codes of 2 bits fill the code space exactly (4 * 1/4 = 1), so this table is valid and
    // the decoder gets as far as the repeat that has nothing to repeat.
    for (int i = 0; i < 4; i++) repeat_first.put(2, 3);
    repeat_first.code(1, 2);  // codes in symbol order: 0 is 00, 16 is 01
    repeat_first.put(0, 32);

    // The literal entries isolate one defect each where they can. In the complement case the
    // length is 0x0002 and the field beside it 0xFEFD, where 0xFFFD would match; the case cut
    // short has a correct complement but promises 5 bytes and carries 2.
    const Case cases[] = {
        {"empty input", {}},
        {"block type 3", {0x07, 0x00}},
        {"stored length complement", {0x01, 0x02, 0x00, 0xFD, 0xFE, 'a', 'b'}},
        {"stored block cut short", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}},
        {"fixed block without end", {0x4B, 0x4C}},
        {"distance beyond the output", too_far.out},
        {"distance code 30", code_30.out},
        {"literal code 286", literal_286.out},
        {"too many literal codes", many_literals.out},
        {"over-subscribed code", oversubscribed.out},
        {"repeat without a previous length", repeat_first.out},
    };
    for (const Case& c : cases) EXPECT_EQ(inflate_text(c.stream), "FAIL") << c.what;
}

// Valid streams of each block type, damaged byte by byte and cut at every length: the
// decoders fail or succeed, never read or write out of bounds (the sanitizer build checks).
TEST(Inflate, DamagedStreamsFailCleanly) {
    std::string text;
    // 37 and 101 share no factor, so the number takes 101 different values before it repeats. The
    // text thus mixes new digits with phrases that can be matched.
    for (int i = 0; i < 200; i++) text += "line " + std::to_string(i * 37 % 101) + " of text\n";
    Bytes data = bytes_of(text);
    Bytes fixed;
    ASSERT_TRUE(deflate_compress(data.data(), data.size(), &fixed));
    Bytes member;
    ASSERT_TRUE(gzip_compress(data.data(), data.size(), &member));
    std::mt19937 rng(9);
    Bytes out;
    for (size_t cut = 0; cut < fixed.size(); cut++) {
        // Every proper prefix, the empty one included, lacks the end of the stream and must be
        // refused rather than accepted as shorter output.
        EXPECT_FALSE(deflate_decompress(fixed.data(), cut, &out)) << cut;
    }
    for (size_t cut = 0; cut < member.size(); cut++) {
        EXPECT_FALSE(gzip_decompress(member.data(), cut, &out)) << cut;
    }
    for (int round = 0; round < 1000; round++) {
        // Odd rounds damage the raw stream and even rounds the gzip member. The raw decoder is run
        // on both, so in even rounds it also meets a gzip header as if it were a block.
        Bytes damaged = round % 2 ? fixed : member;
        // The mask lies between 1 and 255, so the chosen byte is certain to change.
        damaged[rng() % damaged.size()] ^= uint8_t(1 + rng() % 255);
        (void)deflate_decompress(damaged.data(), damaged.size(), &out);
        // Whatever a damaged member decodes to, the CRC lets only the true content through.
        if (round % 2 == 0 && gzip_decompress(damaged.data(), damaged.size(), &out)) {
            EXPECT_EQ(out, data) << round;
        }
    }
}

TEST(ZlibDecompress, ChecksHeaderLimitAndAdler) {
    Bytes data = bytes_of(std::string(5000, 'q') + "tail");
    Bytes wrapped;
    ASSERT_TRUE(zlib_compress(data.data(), data.size(), &wrapped));
    Bytes out;
    // The limit is inclusive: 5004 bytes of output pass with a limit of 5004 and are refused with
    // 5003.
    EXPECT_TRUE(zlib_decompress(wrapped.data(), wrapped.size(), &out, data.size()));
    EXPECT_EQ(out, data);
    EXPECT_FALSE(zlib_decompress(wrapped.data(), wrapped.size(), &out, data.size() - 1));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each entry overwrites one header byte, and value 0 marks the case that damages the checksum
    // instead. For the header check, 0x785F is 30815, one more than a multiple of 31.
    const Case cases[] = {
        {"method 7", 0, 0x77},
        {"window field 8", 0, 0x88},
        {"preset dictionary", 1, 0x7E},
        {"header check", 1, 0x5F},
        {"adler", 0, 0},
    };
    for (const Case& c : cases) {
        Bytes bad = wrapped;
        if (c.value) {
            bad[c.at] = c.value;
        } else {
            // The Adler-32 value is the last thing in the stream, so flipping a bit of the last
            // byte leaves header and compressed data intact.
            bad.back() ^= 1;
        }
        EXPECT_FALSE(zlib_decompress(bad.data(), bad.size(), &out)) << c.what;
    }
    EXPECT_FALSE(zlib_decompress(wrapped.data(), wrapped.size() - 1, &out)) << "short adler";
}

// Owns an encoder state that lives across steps, so a test can feed input and output room in
// pieces and look at the status after each one.
struct Encoder {
    std::unique_ptr<DeflateEncoder> state = std::make_unique<DeflateEncoder>();
    explicit Encoder(bool multi_block) { deflate_encoder_init(state.get(), multi_block); }
    // One step with the whole input and room for `room` bytes; appends what was written.
    int step(const Bytes& input, size_t* read, Bytes* out, size_t room, int mode) {
        Bytes buffer(room);
        const uint8_t* in = input.data();
        uint8_t* cursor = buffer.data();
        // The call moves in and cursor forward. The distance each has gone tells how much input
        // was taken and how much of the buffer is valid; input that was not taken must be offered
        // again.
        int status = deflate_encode(state.get(), &in, input.data() + input.size(), &cursor,
                                    buffer.data() + room, mode);
        *read = size_t(in - input.data());
        out->insert(out->end(), buffer.data(), cursor);
        return status;
    }
};

TEST(DeflateStream, WaitsForLookAheadUnlessFinishing) {
    Encoder encoder(false);
    // One byte short of 258, the longest DEFLATE match. In normal mode the encoder takes nothing,
    // since more input could still lengthen the match; in finish mode the same bytes are all
    // taken.
    Bytes input(257, 'z');
    Bytes out;
    size_t read = 0;
    EXPECT_EQ(encoder.step(input, &read, &out, 100, DEFLATE_MODE_NORMAL), DEFLATE_STEP_NEED_INPUT);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(out.empty());  // the 3 header bits stay in the bit buffer
    // Taking the last input is not yet the end: this step asks for another call, and only the next
    // one, with no input left, reports that the stream is done.
    EXPECT_EQ(encoder.step(input, &read, &out, 100, DEFLATE_MODE_FINISH), DEFLATE_STEP_CALL_AGAIN);
    EXPECT_EQ(read, 257u);
    EXPECT_EQ(encoder.step({}, &read, &out, 100, DEFLATE_MODE_FINISH), DEFLATE_STEP_DONE);
    Bytes back;
    ASSERT_TRUE(deflate_decompress(out.data(), out.size(), &back));
    EXPECT_EQ(back, input);
}

TEST(DeflateStream, FlushNeedsMultiBlockStream) {
    Bytes input = bytes_of("flush me please");
    size_t read = 0;
    Bytes out;
    // A stream set up for a single block cannot be flushed, so the request fails instead of being
    // ignored.
    Encoder single(false);
    EXPECT_EQ(single.step(input, &read, &out, 100, DEFLATE_MODE_FLUSH), DEFLATE_STEP_FAILED);

    Encoder multi(true);
    out.clear();
    EXPECT_EQ(multi.step(input, &read, &out, 100, DEFLATE_MODE_FLUSH), DEFLATE_STEP_CALL_AGAIN);
    ASSERT_GE(out.size(), 4u);
    // A flush ends with an empty stored block, whose length 0 and complement 0xFFFF bring the
    // stream to a byte boundary.
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    // What was flushed inflates completely with a streaming decoder before the end comes.
    auto decoder = std::make_unique<InflateDecoder>();
    inflate_decoder_init(decoder.get());
    Bytes text(100);
    const uint8_t* in = out.data();
    uint8_t* cursor = text.data();
    // No final block has been written, so the decoder delivers the whole text and then asks for
    // more input instead of reporting the end.
    EXPECT_EQ(inflate_decode(decoder.get(), &in, out.data() + out.size(), &cursor,
                             text.data() + text.size()),
              INFLATE_STEP_NEED_INPUT);
    EXPECT_EQ(std::string(text.data(), cursor), "flush me please");
}

TEST(DeflateStream, OneByteOfOutputRoomGivesTheSameStream) {
    Bytes input;
    // A pattern of 8 letters that moves up by one letter every 500 bytes, so long matches are
    // broken off and have to start again.
    for (int i = 0; i < 3000; i++) input.push_back(uint8_t("abcdefgh"[i % 8] + i / 500));
    Bytes expected;
    ASSERT_TRUE(deflate_compress(input.data(), input.size(), &expected));
    Encoder encoder(false);
    Bytes out;
    size_t offset = 0;
    // The bound turns an encoder that makes no progress into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 100000; guard++) {
        // Each step gets only the input that earlier steps did not take, so offset has to grow by
        // exactly what was read.
        Bytes rest(input.begin() + offset, input.end());
        size_t read = 0;
        int status = encoder.step(rest, &read, &out, 1, DEFLATE_MODE_FINISH);
        offset += read;
        if (status == DEFLATE_STEP_DONE) break;
        ASSERT_EQ(status, DEFLATE_STEP_CALL_AGAIN);
    }
    EXPECT_EQ(out, expected);
}

TEST(GzipStream, TrailerThenDone) {
    Bytes data = bytes_of("gzip stream body");
    Bytes member;
    ASSERT_TRUE(gzip_compress(data.data(), data.size(), &member));
    auto reader = std::make_unique<GzipReader>();
    gzip_reader_init(reader.get());
    Bytes out(100);
    const uint8_t* in = member.data();
    uint8_t* cursor = out.data();
    // One call decodes the body, consumes the trailer as well and returns 1. A further call on the
    // finished reader returns 0.
    EXPECT_EQ(gzip_read(reader.get(), &in, member.data() + member.size(), &cursor,
                        out.data() + out.size()),
              1);
    EXPECT_EQ(in, member.data() + member.size());
    EXPECT_EQ(std::string(out.data(), cursor), "gzip stream body");
    EXPECT_EQ(gzip_read(reader.get(), &in, member.data() + member.size(), &cursor,
                        out.data() + out.size()),
              0);
}

}  // namespace
