// Terminal input bytes as console events: typed characters, keys with their modifiers, and
// the terminal's escape sequences for cursor, editing and function keys (xterm, VT220 and
// the Linux console's variants).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t CONSOLE_EVENT_CHAR = 0x10000000;    // + the UTF-16 code unit
constexpr int32_t CONSOLE_EVENT_KEY = 0x20000000;     // + modifiers * 0x1000000 + key code
constexpr int32_t CONSOLE_EVENT_RESIZE = 0x30000000;  // + width * 0x4000 + height

constexpr int CONSOLE_MOD_CTRL = 1;
constexpr int CONSOLE_MOD_SHIFT = 2;
constexpr int CONSOLE_MOD_ALT = 4;

// Key codes that the decoder names itself; the rest come from the character tables.
enum ConsoleKey : int {
    KEY_ESCAPE = 1,
    KEY_F1 = 2,  // F1 to F12 are 2 to 13
    KEY_BACKSPACE = 30,
    KEY_TAB = 31,
    KEY_ENTER = 57,
    KEY_SPACE = 73,
    KEY_INSERT = 78,
    KEY_DELETE = 79,
    KEY_HOME = 80,
    KEY_END = 81,
    KEY_PAGE_UP = 82,
    KEY_PAGE_DOWN = 83,
    KEY_LEFT = 84,
    KEY_UP = 85,
    KEY_RIGHT = 86,
    KEY_DOWN = 87,
};

inline int32_t console_key_event(int modifiers, int key) {
    return CONSOLE_EVENT_KEY + modifiers * 0x1000000 + key;
}

inline int32_t console_resize_event(int width, int height) {
    auto cap = [](int n) { return n < 0 ? 0 : n > 16383 ? 16383 : n; };
    return CONSOLE_EVENT_RESIZE + cap(width) * 0x4000 + cap(height);
}

// The key that types an ASCII character on a US keyboard, and whether Shift is needed for
// it; 0 for characters without a key.
int console_key_of_char(uint32_t c, bool* shift);

// What the front of the input holds.
struct ConsoleInput {
    size_t used = 0;       // bytes taken; 0 when the front is an unfinished sequence
    int count = 0;         // events found (0 for bytes that mean nothing, such as a mouse report)
    int32_t events[2]{};   // a character beyond U+FFFF gives its two UTF-16 code units
};

// Decodes the first key or character of `bytes`. While `more_may_follow`, an unfinished
// escape or UTF-8 sequence at the end waits (used 0) for the rest; otherwise a lone escape is
// the Escape key and a broken UTF-8 sequence is U+FFFD. `length` must be at least 1.
ConsoleInput decode_console_input(const uint8_t* bytes, size_t length, bool more_may_follow);
