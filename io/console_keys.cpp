// Decoding of what a terminal sends for keys. A terminal in raw mode delivers typed text as
// UTF-8, control keys as control bytes (Ctrl+A is 0x01), Alt as an escape in front of the
// key, and the other keys as escape sequences: CSI (ESC [) with numeric parameters and a
// final byte, or SS3 (ESC O) with one final byte. The modifier parameter of xterm's
// sequences is 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8, taken as Alt).

#include "io/console_keys.h"

namespace {

constexpr uint8_t ESC = 0x1B;

// Keys by US-layout character: the unshifted row, then the same keys shifted.
struct KeyRow {
    int first_code;
    const char* plain;
    const char* shifted;
};

const KeyRow KEY_ROWS[] = {
    {17, "`1234567890-=", "~!@#$%^&*()_+"},
    {32, "qwertyuiop[]\\", "QWERTYUIOP{}|"},
    {46, "asdfghjkl;'", "ASDFGHJKL:\""},
    {59, "zxcvbnm,./", "ZXCVBNM<>?"},
};

ConsoleInput nothing(size_t used) {
    ConsoleInput input;
    input.used = used;
    return input;
}

ConsoleInput one(size_t used, int32_t event) {
    ConsoleInput input;
    input.used = used;
    input.count = 1;
    input.events[0] = event;
    return input;
}

ConsoleInput key(size_t used, int modifiers, int code) {
    return one(used, console_key_event(modifiers, code));
}

// The key of a control byte (below 32 or 127), with Ctrl where the terminal implies it.
ConsoleInput control_key(size_t used, uint8_t b) {
    switch (b) {
        case '\r':
        case '\n': return key(used, 0, KEY_ENTER);
        case '\t': return key(used, 0, KEY_TAB);
        case 0x08:
        case 0x7F: return key(used, 0, KEY_BACKSPACE);
        case ESC: return key(used, 0, KEY_ESCAPE);
        case 0x00: return key(used, CONSOLE_MOD_CTRL, KEY_SPACE);
        case 0x1C: return key(used, CONSOLE_MOD_CTRL, 44);  // Ctrl+backslash
        case 0x1D: return key(used, CONSOLE_MOD_CTRL, 43);  // Ctrl+]
        case 0x1E: return key(used, CONSOLE_MOD_CTRL, 23);  // Ctrl+6 (^^)
        case 0x1F: return key(used, CONSOLE_MOD_CTRL, 28);  // Ctrl+minus (^_)
        default: break;
    }
    bool shift = false;
    return key(used, CONSOLE_MOD_CTRL, console_key_of_char('a' + b - 1, &shift));
}

// One UTF-8 character at the front: its code point (U+FFFD for a broken sequence) and
// length, or length 0 when the sequence is unfinished and more may follow.
size_t decode_utf8(const uint8_t* bytes, size_t length, bool more_may_follow, uint32_t* code) {
    uint8_t lead = bytes[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead >= 0xF5 || need == 0) {
        *code = 0xFFFD;
        return 1;
    }
    uint32_t value = lead & (0x7F >> need);
    for (size_t i = 1; i < need; ++i) {
        if (i >= length) {
            if (more_may_follow) return 0;
            *code = 0xFFFD;
            return i;
        }
        if ((bytes[i] & 0xC0) != 0x80) {
            *code = 0xFFFD;
            return i;
        }
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = value >= smallest[need] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    *code = valid ? value : 0xFFFD;
    return need;
}

// A typed character: one character event, two for a surrogate pair, none for C1 controls.
ConsoleInput character(size_t used, uint32_t code) {
    if (code >= 0x80 && code < 0xA0) return nothing(used);
    if (code < 0x10000) return one(used, CONSOLE_EVENT_CHAR + int32_t(code));
    ConsoleInput input = nothing(used);
    input.count = 2;
    input.events[0] = CONSOLE_EVENT_CHAR + int32_t(0xD800 + ((code - 0x10000) >> 10));
    input.events[1] = CONSOLE_EVENT_CHAR + int32_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    return input;
}

// A key or character without an escape in front.
ConsoleInput plain_input(const uint8_t* bytes, size_t length, bool more_may_follow) {
    uint8_t b = bytes[0];
    if (b < 0x20 || b == 0x7F) return control_key(1, b);
    uint32_t code = 0;
    size_t used = decode_utf8(bytes, length, more_may_follow, &code);
    if (used == 0) return nothing(0);
    return character(used, code);
}

int xterm_modifiers(int parameter) {
    int bits = parameter > 1 ? parameter - 1 : 0;
    int modifiers = 0;
    if (bits & 1) modifiers |= CONSOLE_MOD_SHIFT;
    if (bits & (2 | 8)) modifiers |= CONSOLE_MOD_ALT;
    if (bits & 4) modifiers |= CONSOLE_MOD_CTRL;
    return modifiers;
}

// The key of a final byte shared by CSI and SS3 sequences; 0 for none.
int final_key(uint8_t final) {
    switch (final) {
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'H': return KEY_HOME;
        case 'F': return KEY_END;
        case 'P': return KEY_F1;
        case 'Q': return KEY_F1 + 1;
        case 'R': return KEY_F1 + 2;
        case 'S': return KEY_F1 + 3;
        default: return 0;
    }
}

// The key of "CSI number ~" (VT220 editing and function keys); 0 for none.
int tilde_key(int number) {
    switch (number) {
        case 1:
        case 7: return KEY_HOME;
        case 2: return KEY_INSERT;
        case 3: return KEY_DELETE;
        case 4:
        case 8: return KEY_END;
        case 5: return KEY_PAGE_UP;
        case 6: return KEY_PAGE_DOWN;
        default: break;
    }
    if (number >= 11 && number <= 15) return KEY_F1 + number - 11;   // F1 to F5
    if (number >= 17 && number <= 21) return KEY_F1 + number - 12;   // F6 to F10
    if (number >= 23 && number <= 24) return KEY_F1 + number - 13;   // F11, F12
    return 0;
}

// A CSI or SS3 sequence whose introducer ends at `start`: parameters, intermediates, final.
ConsoleInput escape_sequence(const uint8_t* bytes, size_t length, size_t start, bool csi,
                             bool more_may_follow) {
    int parameters[2] = {0, 0};
    int index = 0;
    bool private_marker = start < length && bytes[start] >= 0x3C && bytes[start] <= 0x3F;
    size_t i = start;
    for (; i < length && bytes[i] >= 0x30 && bytes[i] <= 0x3F; ++i) {
        if (bytes[i] == ';') {
            ++index;
        } else if (bytes[i] <= '9' && index < 2 && parameters[index] < 100000) {
            parameters[index] = parameters[index] * 10 + (bytes[i] - '0');
        }
    }
    while (i < length && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
    if (i >= length) return more_may_follow ? nothing(0) : nothing(i);
    uint8_t final = bytes[i];
    size_t used = i + 1;
    if (final < 0x40 || final > 0x7E) return nothing(i);  // broken: drop what came before
    if (private_marker) return nothing(used);
    int modifiers = xterm_modifiers(parameters[1]);
    if (!csi && index == 0) modifiers = xterm_modifiers(parameters[0]);
    if (csi && final == '~') {
        int code = tilde_key(parameters[0]);
        return code ? key(used, modifiers, code) : nothing(used);
    }
    if (csi && final == 'Z') return key(used, CONSOLE_MOD_SHIFT, KEY_TAB);
    int code = final_key(final);
    return code ? key(used, modifiers, code) : nothing(used);
}

}  // namespace

int console_key_of_char(uint32_t c, bool* shift) {
    *shift = false;
    if (c == ' ') return KEY_SPACE;
    for (const KeyRow& row : KEY_ROWS) {
        for (int i = 0; row.plain[i]; ++i) {
            if (c == uint8_t(row.plain[i])) return row.first_code + i;
            if (c == uint8_t(row.shifted[i])) {
                *shift = true;
                return row.first_code + i;
            }
        }
    }
    return 0;
}

ConsoleInput decode_console_input(const uint8_t* bytes, size_t length, bool more_may_follow) {
    if (bytes[0] != ESC) return plain_input(bytes, length, more_may_follow);
    if (length == 1) return more_may_follow ? nothing(0) : key(1, 0, KEY_ESCAPE);
    uint8_t next = bytes[1];
    if (next == '[') {
        // The Linux console's F1 to F5: ESC [ [ A to E.
        if (length >= 3 && bytes[2] == '[') {
            if (length == 3) return more_may_follow ? nothing(0) : nothing(3);
            uint8_t final = bytes[3];
            if (final >= 'A' && final <= 'E') return key(4, 0, KEY_F1 + final - 'A');
            return nothing(4);
        }
        return escape_sequence(bytes, length, 2, true, more_may_follow);
    }
    if (next == 'O') {
        if (length == 2 && more_may_follow) return nothing(0);
        if (length > 2) return escape_sequence(bytes, length, 2, false, more_may_follow);
    }
    if (next == ESC) return key(1, 0, KEY_ESCAPE);
    // Alt held: the escape prefixes one key, which is reported as a key even when it types.
    ConsoleInput inner = plain_input(bytes + 1, length - 1, more_may_follow);
    if (inner.used == 0) return inner;
    inner.used += 1;
    if (inner.count != 1) return nothing(inner.used);
    int32_t event = inner.events[0];
    if (event >= CONSOLE_EVENT_KEY) return one(inner.used, event + CONSOLE_MOD_ALT * 0x1000000);
    bool shift = false;
    int code = console_key_of_char(uint32_t(event - CONSOLE_EVENT_CHAR), &shift);
    if (!code) return nothing(inner.used);
    return key(inner.used, CONSOLE_MOD_ALT | (shift ? CONSOLE_MOD_SHIFT : 0), code);
}
