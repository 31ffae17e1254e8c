// What the console makes of a terminal's input bytes: characters, control keys, escape
// sequences with modifiers, Alt prefixes, sequences that arrive in pieces and bytes that mean
// nothing. The terminal round trip itself is in tests/integration/test_console.py.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/console_keys.h"

namespace {

// Modifiers combine with |: xterm sends one plus a bit mask (Shift 1, Alt 2, Ctrl 4), so the 8 in
// "\x1b[1;8P" is 7 + 1, expected as CTRL | SHIFT | ALT.
constexpr int CTRL = CONSOLE_MOD_CTRL;
constexpr int SHIFT = CONSOLE_MOD_SHIFT;
constexpr int ALT = CONSOLE_MOD_ALT;

// Takes one UTF-16 unit, so a character beyond U+FFFF needs two calls: U+1F600 is expected as
// 0xD83D followed by 0xDE00.
int32_t chr(int32_t unit) { return CONSOLE_EVENT_CHAR + unit; }
int32_t key(int modifiers, int code) { return console_key_event(modifiers, code); }

// All events of the input, decoded front to back as if nothing more were coming.
std::vector<int32_t> events_of(const std::string& bytes) {
    std::vector<int32_t> events;
    size_t at = 0;
    while (at < bytes.size()) {
        auto front = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        // The false says that no more bytes follow, so an unfinished tail is decoded too; with
        // true the decoder may use 0 bytes and wait, which would end this loop early.
        ConsoleInput input = decode_console_input(front, bytes.size() - at, false);
        EXPECT_GT(input.used, 0u) << "no progress at byte " << at;
        // EXPECT_GT records a failure but does not return, so without this break a decoder that
        // uses nothing would loop here forever.
        if (input.used == 0) break;
        // The count may be 0 although bytes were used, as for a sequence that maps to no key, so
        // progress is measured by used and not by events.
        for (int i = 0; i < input.count; ++i) events.push_back(input.events[i]);
        at += input.used;
    }
    return events;
}

TEST(ConsoleKeys, Decoding) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int32_t> events;
    };
    // Two literals need care. The one with "\x00" is given its length, 3, or the string would end
    // at the NUL and be empty. "\x1b" "a" is split because a hex escape takes every hex digit
    // after it, and "\x1ba" would be one oversized escape. In "\xff\xc3(" each bad byte gives its
    // own U+FFFD and the parenthesis survives.
    const Case cases[] = {
        {"typed text", "aA ~", {chr('a'), chr('A'), chr(' '), chr('~')}},
        {"UTF-8 characters", "\xc3\xa9\xe2\x82\xac", {chr(0xE9), chr(0x20AC)}},
        {"beyond U+FFFF as a surrogate pair", "\xf0\x9f\x98\x80", {chr(0xD83D), chr(0xDE00)}},
        {"broken UTF-8", "\xff\xc3(", {chr(0xFFFD), chr(0xFFFD), chr('(')}},
        {"Enter, Tab, Backspace, Escape", "\r\n\t\x7f\x08\x1b",
         {key(0, 57), key(0, 57), key(0, 31), key(0, 30), key(0, 30), key(0, 1)}},
        {"Ctrl with letters", "\x01\x03\x1a", {key(CTRL, 46), key(CTRL, 61), key(CTRL, 59)}},
        {"Ctrl with Space and punctuation", std::string("\x00\x1c\x1d", 3),
         {key(CTRL, 73), key(CTRL, 44), key(CTRL, 43)}},
        {"arrows, CSI and SS3", "\x1b[A\x1b[B\x1bOC\x1bOD", {key(0, 85), key(0, 87), key(0, 86), key(0, 84)}},
        {"Home and End in three spellings", "\x1b[H\x1bOF\x1b[1~\x1b[4~",
         {key(0, 80), key(0, 81), key(0, 80), key(0, 81)}},
        {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {key(0, 78), key(0, 79), key(0, 82), key(0, 83)}},
        {"F1 to F4 (SS3), F5, F10, F12", "\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~",
         {key(0, 2), key(0, 5), key(0, 6), key(0, 11), key(0, 13)}},
        {"Linux console F1 and F5", "\x1b[[A\x1b[[E", {key(0, 2), key(0, 6)}},
        {"xterm modifiers", "\x1b[1;5A\x1b[1;2D\x1b[3;3~\x1b[1;8P",
         {key(CTRL, 85), key(SHIFT, 84), key(ALT, 79), key(CTRL | SHIFT | ALT, 2)}},
        {"Shift+Tab", "\x1b[Z", {key(SHIFT, 31)}},
        {"Alt with letters, digits and shifted keys", "\x1b" "a\x1b" "A\x1b" "1\x1b!",
         {key(ALT, 46), key(ALT | SHIFT, 46), key(ALT, 18), key(ALT | SHIFT, 18)}},
        {"Alt with control keys", "\x1b\r\x1b\x01", {key(ALT, 57), key(ALT | CTRL, 46)}},
        {"Escape twice", "\x1b\x1b", {key(0, 1), key(0, 1)}},
        {"sequences without a key", "\x1b[?1;2c\x1b[M\x1b[200~x", {chr('x')}},
        {"C1 controls give nothing", "\xc2\x85y", {chr('y')}},
    };
    for (const Case& c : cases) EXPECT_EQ(events_of(c.bytes), c.events) << c.what;
}

// An unfinished sequence waits for its rest while more may follow, and is read as well as
// it can be once nothing more comes.
TEST(ConsoleKeys, UnfinishedSequences) {
    struct Case {
        const char* what;
        std::string bytes;
        size_t used_when_final;
        std::vector<int32_t> events_when_final;
    };
    // "\x1bO" could begin an SS3 key, but once final it reads as Alt with a capital O, hence ALT |
    // SHIFT. The cut-off CSI is used up whole, all 5 bytes, without an event, so its tail does not
    // show up as typed text.
    const Case cases[] = {
        {"lone escape", "\x1b", 1, {key(0, 1)}},
        {"CSI without its final byte", "\x1b[1;5", 5, {}},
        {"SS3 introducer", "\x1bO", 2, {key(ALT | SHIFT, 40)}},
        {"half a UTF-8 character", "\xe2\x82", 2, {chr(0xFFFD)}},
        {"Alt with half a character", "\x1b\xc3", 2, {}},
    };
    for (const Case& c : cases) {
        auto bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // Using 0 bytes leaves the input with the caller, to be offered again when more has
        // arrived.
        EXPECT_EQ(decode_console_input(bytes, c.bytes.size(), true).used, 0u) << c.what;
        ConsoleInput last = decode_console_input(bytes, c.bytes.size(), false);
        EXPECT_EQ(last.used, c.used_when_final) << c.what;
        std::vector<int32_t> events(last.events, last.events + last.count);
        EXPECT_EQ(events, c.events_when_final) << c.what;
    }
}

TEST(ConsoleKeys, KeysOfCharactersAndEventValues) {
    struct Case {
        uint32_t c;
        int code;
        bool shift;
    };
    // A character without a key, such as 0xE9, gives code 0 and shift false.
    const Case cases[] = {
        {'`', 17, false}, {'1', 18, false}, {'0', 27, false}, {')', 27, true},
        {'=', 29, false}, {'q', 32, false}, {'P', 41, true},  {'\\', 44, false},
        {'a', 46, false}, {'\'', 56, false}, {'"', 56, true}, {'z', 59, false},
        {'m', 65, false}, {'/', 68, false}, {'?', 68, true},  {' ', 73, false},
        {0xE9, 0, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves shift unwritten
        // fails, also when the code is 0.
        bool shift = !c.shift;
        EXPECT_EQ(console_key_of_char(c.c, &shift), c.code) << c.c;
        EXPECT_EQ(shift, c.shift) << c.c;
    }
    // The literal pins the encoding itself; the other tests build their expectations with the same
    // console_key_event and would not notice a change in it.
    EXPECT_EQ(key(CTRL, 46), 0x21000000 + 46);
    EXPECT_EQ(console_resize_event(80, 24), 0x30000000 + 80 * 0x4000 + 24);
    // Each size is capped at 16383, the largest value below 0x4000. Uncapped, 20000 columns would
    // add 0x13880000 and spill into the leading digit that marks a resize.
    EXPECT_EQ(console_resize_event(20000, 99999), 0x30000000 + 16383 * 0x4000 + 16383);
}

}  // namespace
