// The console natives on a terminal. The terminal's window is its whole screen, so row 0 is
// the top row and the window height is the number of rows. Everything runs under the console
// lock that terminal output shares, and while the console is active that output is dropped.
//
// A terminal cannot be asked where its cursor is without reading the answer from the same
// input as the keys, so the cursor is tracked here: activation asks once (a cursor position
// report, waited for briefly) and every native that moves the cursor places it explicitly
// afterwards. Line wrapping is off while active, so text that reaches the right edge never
// scrolls the screen. Colours are the console's 16: attribute bits 0 to 2 are blue, green and
// red, bit 3 bright, and the same again for the background in bits 4 to 7; each maps onto the
// terminal's 8 colours and their bright variants.

#include "io/console.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/console_keys.h"
#include "io/console_terminal.h"
#include "io/terminal_output.h"
#include "runtime/oriel.h"

namespace {

constexpr int DEFAULT_ATTRIBUTE = 7;     // light grey on black
constexpr int CURSOR_REPORT_WAIT_MS = 500;  // long enough for a remote terminal
constexpr int SEQUENCE_REST_WAIT_MS = 25;  // for the rest of an escape sequence

// The console's state; only touched with the console lock held.
struct ConsoleState {
    bool active = false;
    int attribute = DEFAULT_ATTRIBUTE;
    int shown_attribute = -1;  // what the terminal draws with now; -1 unknown
    int known_width = 0;       // geometry last seen, to notice resizes
    int known_height = 0;
    int column = 0;  // the cursor
    int row = 0;
    bool size_cached = false;
    int cached_width = 0;
    int cached_height = 0;
    std::string input;          // bytes read but not yet decoded
    int32_t queued_event = 0;   // the second half of a surrogate pair
    bool report_expected = false;  // a cursor report may still arrive
};

ConsoleState state;

int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void current_size(int* width, int* height) {
    if (!terminal_get_size(width, height)) {
        *width = state.known_width;
        *height = state.known_height;
    }
}

int clamp(int64_t value, int low, int high) {
    return int(value < low ? low : value > high ? high : value);
}

// The cursor within the current window.
void clamp_cursor(int width, int height) {
    state.column = clamp(state.column, 0, width - 1);
    state.row = clamp(state.row, 0, height - 1);
}

void append_cursor(std::string* out) {
    *out += "\x1b[" + std::to_string(state.row + 1) + ";" + std::to_string(state.column + 1) + "H";
}

void append_attribute(std::string* out, int attribute) {
    if (attribute == state.shown_attribute) return;
    static const int TERMINAL_COLOR[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // from blue-green-red bits
    int foreground = attribute & 15;
    int background = (attribute >> 4) & 15;
    *out += "\x1b[0;" + std::to_string((foreground & 8 ? 90 : 30) + TERMINAL_COLOR[foreground & 7]) +
            ";" + std::to_string((background & 8 ? 100 : 40) + TERMINAL_COLOR[background & 7]) + "m";
    state.shown_attribute = attribute;
}

void append_utf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
        out->push_back(char(code));
    } else if (code < 0x800) {
        out->push_back(char(0xC0 | (code >> 6)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(char(0xE0 | (code >> 12)));
        out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (code >> 18)));
        out->push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    }
}

// Cells as UTF-8. An element is a UTF-16 code unit, or a whole character when it lies beyond
// U+FFFF (strings hold code points); a surrogate pair is one character, a lone surrogate
// U+FFFD; control characters show as '?', since the terminal would act on them.
std::string cell_text(const std::vector<Value>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        uint32_t value = uint32_t(cells[i].value);
        uint32_t unit = value >= 0x10000 && value <= 0x10FFFF ? value : value & 0xFFFF;
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) {
            out.push_back('?');
        } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < cells.size() &&
                   (uint32_t(cells[i + 1].value) & 0xFC00) == 0xDC00) {
            uint32_t low = uint32_t(cells[i + 1].value) & 0x3FF;
            append_utf8(&out, 0x10000 + ((unit - 0xD800) << 10) + low);
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            append_utf8(&out, 0xFFFD);
        } else {
            append_utf8(&out, unit);
        }
    }
    return out;
}

// Takes a cursor position report (ESC [ row ; column R) out of the input; true when found.
bool take_cursor_report(int* column, int* row) {
    for (size_t start = state.input.find("\x1b["); start != std::string::npos;
         start = state.input.find("\x1b[", start + 1)) {
        size_t i = start + 2;
        int numbers[2] = {0, 0};
        int index = 0;
        bool digits = false;
        for (; i < state.input.size(); ++i) {
            char c = state.input[i];
            if (c >= '0' && c <= '9' && numbers[index] < 100000) {
                numbers[index] = numbers[index] * 10 + (c - '0');
                digits = true;
            } else if (c == ';' && index == 0 && digits) {
                ++index;
                digits = false;
            } else {
                break;
            }
        }
        if (index == 1 && digits && i < state.input.size() && state.input[i] == 'R') {
            *row = numbers[0] - 1;
            *column = numbers[1] - 1;
            state.input.erase(start, i + 1 - start);
            return true;
        }
    }
    return false;
}

// Asks the terminal where the cursor is; a terminal that does not answer in time leaves
// the cursor assumed at the start of the bottom row.
void locate_cursor(int height) {
    terminal_send("\x1b[6n");
    int column = 0;
    int row = height - 1;
    int64_t deadline = now_ms() + CURSOR_REPORT_WAIT_MS;
    state.report_expected = true;
    for (;;) {
        terminal_read(&state.input);
        if (take_cursor_report(&column, &row)) {
            state.report_expected = false;
            break;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        terminal_wait(int(left));
    }
    state.column = column;
    state.row = row;
}

void activate(int width, int height) {
    state.attribute = DEFAULT_ATTRIBUTE;
    state.shown_attribute = -1;
    state.known_width = width;
    state.known_height = height;
    state.input.clear();
    state.queued_event = 0;
    terminal_send("\x1b[?7l");  // no wrapping at the right edge
    locate_cursor(height);
    clamp_cursor(width, height);
    state.active = true;
    terminal_set_suppressed_locked(true);
}

void deactivate() {
    terminal_leave_raw();
    state.active = false;
    state.input.clear();
    state.queued_event = 0;
    state.report_expected = false;
    terminal_set_suppressed_locked(false);
}

// Runs a native's body under the console lock, after the common checks.
template <typename Body>
Value with_console(Heap* heap, Value* error, bool needs_active, Body body) {
    ConsoleLock lock;
    if (!lock.held()) return native_fail(heap, error, "can't lock console");
    if (needs_active && !state.active) return native_fail(heap, error, "console is not active");
    return body();
}

Value native_console_is_present(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(terminal_is_present() ? 1 : 0);
}

// The size seen on first use, kept for the life of the process.
void cache_size() {
    if (state.size_cached) return;
    state.size_cached = true;
    if (terminal_is_present()) terminal_get_size(&state.cached_width, &state.cached_height);
}

Value native_console_get_width(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, false, [] {
        cache_size();
        return int_value(state.cached_width);
    });
}

Value native_console_get_height(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, false, [] {
        cache_size();
        return int_value(state.cached_height);
    });
}

Value native_console_set_active(Heap* heap, Value* error, int32_t, Value* params, void*) {
    bool on = params[0].value != 0 || params[0].is_ref;
    return with_console(heap, error, false, [&] {
        if (!terminal_is_present()) return native_fail(heap, error, "console is not present");
        terminal_erase_progress_locked();
        std::fflush(stdout);
        std::fflush(stderr);
        if (!on) {
            deactivate();
            return NONE_VALUE;
        }
        int width = 0;
        int height = 0;
        if (!terminal_get_size(&width, &height) || !terminal_enter_raw()) {
            return native_fail(heap, error, "can't switch console mode");
        }
        activate(width, height);
        return NONE_VALUE;
    });
}

Value native_console_is_active(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, false, [] { return int_value(state.active ? 1 : 0); });
}

Value native_console_get_cursor(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, true, [&] {
        int width = 0;
        int height = 0;
        current_size(&width, &height);
        clamp_cursor(width, height);
        Value pair = create_array(heap, 2);
        if (!pair.value || set_array_elem(heap, pair, 0, int_value(state.column)) ||
            set_array_elem(heap, pair, 1, int_value(state.row))) {
            return native_fail(heap, error, "out of memory");
        }
        return pair;
    });
}

// Moves the cursor to a place (or by a distance) within the window.
template <bool relative>
Value place_cursor(Heap* heap, Value* error, Value* params) {
    return with_console(heap, error, true, [&] {
        int width = 0;
        int height = 0;
        current_size(&width, &height);
        clamp_cursor(width, height);
        int64_t column = params[0].value;
        int64_t row = params[1].value;
        if (relative) {
            column += state.column;
            row += state.row;
        }
        state.column = clamp(column, 0, width - 1);
        state.row = clamp(row, 0, height - 1);
        std::string out;
        append_cursor(&out);
        terminal_send(out);
        return NONE_VALUE;
    });
}

Value native_console_set_cursor(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return place_cursor<false>(heap, error, params);
}

Value native_console_move_cursor(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return place_cursor<true>(heap, error, params);
}

Value send_while_active(Heap* heap, Value* error, const char* sequence) {
    return with_console(heap, error, true, [&] {
        terminal_send(sequence);
        return NONE_VALUE;
    });
}

Value native_console_show_cursor(Heap* heap, Value* error, int32_t, Value*, void*) {
    return send_while_active(heap, error, "\x1b[?25h");
}

Value native_console_hide_cursor(Heap* heap, Value* error, int32_t, Value*, void*) {
    return send_while_active(heap, error, "\x1b[?25l");
}

// Blank cells in the default colours over the whole window; the cursor stays.
Value native_console_clear(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, true, [] {
        int width = 0;
        int height = 0;
        current_size(&width, &height);
        clamp_cursor(width, height);
        std::string out;
        append_attribute(&out, DEFAULT_ATTRIBUTE);
        out += "\x1b[2J";
        append_cursor(&out);
        terminal_send(out);
        return NONE_VALUE;
    });
}

// console_put_text#1 (text) and #3 (text, offset, length): one cell per element, in the
// current colours, from the cursor to at most the right edge.
Value native_console_put_text(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    int32_t total = 0;
    if (int code = get_array_length(heap, params[0], &total)) return error_from_code(heap, error, code);
    if (!is_array(heap, params[0])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    int32_t offset = 0;
    int32_t length = total;
    if (count == 3) {
        if (!is_int_value(params[1]) || !is_int_value(params[2])) {
            return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
        }
        offset = params[1].value;
        length = params[2].value;
        if (offset < 0 || length < 0 || int64_t(offset) + length > total) {
            return error_from_code(heap, error, OUT_OF_BOUNDS);
        }
    }
    return with_console(heap, error, true, [&] {
        if (length == 0) return NONE_VALUE;
        int width = 0;
        int height = 0;
        current_size(&width, &height);
        clamp_cursor(width, height);
        int32_t shown = length < width - state.column ? length : width - state.column;
        std::vector<Value> cells(static_cast<size_t>(shown));
        if (int code = get_array_range(heap, params[0], offset, shown, cells.data())) {
            return error_from_code(heap, error, code);
        }
        std::string out;
        append_attribute(&out, state.attribute);
        out += cell_text(cells);
        state.column = clamp(int64_t(state.column) + length, 0, width - 1);
        append_cursor(&out);
        terminal_send(out);
        return NONE_VALUE;
    });
}

Value native_console_reset_color(Heap* heap, Value* error, int32_t, Value*, void*) {
    return with_console(heap, error, true, [] {
        state.attribute = DEFAULT_ATTRIBUTE;
        return NONE_VALUE;
    });
}

Value native_console_set_color(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return with_console(heap, error, true, [&] {
        Value background = params[0];
        Value foreground = params[1];
        if (!is_int_value(background) || !is_int_value(foreground) || background.value < 0 ||
            background.value > 15 || foreground.value < 0 || foreground.value > 15) {
            return native_fail(heap, error, "invalid color value");
        }
        state.attribute = background.value * 16 + foreground.value;
        return NONE_VALUE;
    });
}

// Positive: the content moves up, rows leave at the top; otherwise it moves down within the
// window. New rows are blank in the current colours; the cursor moves with the content.
Value native_console_scroll(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int64_t rows = params[0].value;
    return with_console(heap, error, true, [&] {
        int width = 0;
        int height = 0;
        current_size(&width, &height);
        clamp_cursor(width, height);
        if (rows == 0) return NONE_VALUE;
        int64_t distance = rows > 0 ? rows : -rows;
        if (distance > height) distance = height;
        std::string out;
        append_attribute(&out, state.attribute);
        out += "\x1b[" + std::to_string(distance) + (rows > 0 ? "S" : "T");
        state.row = clamp(int64_t(state.row) + (rows > 0 ? -distance : distance), 0, height - 1);
        append_cursor(&out);
        terminal_send(out);
        return NONE_VALUE;
    });
}

// A resize event when the window's size differs from the last one seen, else 0.
int32_t resize_event() {
    int width = 0;
    int height = 0;
    if (!terminal_get_size(&width, &height)) return 0;
    if (width == state.known_width && height == state.known_height) return 0;
    state.known_width = width;
    state.known_height = height;
    return console_resize_event(width, height);
}

// Takes the first key or character off the bytes already read: its event, or 0 for bytes
// that give none (they are dropped all the same).
int32_t input_event() {
    int column = 0;
    int row = 0;
    if (state.report_expected && state.input[0] == '\x1b' && take_cursor_report(&column, &row)) {
        state.report_expected = false;
        return 0;
    }
    auto bytes = [] { return reinterpret_cast<const uint8_t*>(state.input.data()); };
    ConsoleInput decoded = decode_console_input(bytes(), state.input.size(), true);
    if (decoded.used == 0) {
        // The rest of a sequence is usually on its way already; without it, what came is
        // taken as it stands.
        terminal_wait(SEQUENCE_REST_WAIT_MS);
        if (terminal_read(&state.input) > 0) return 0;
        decoded = decode_console_input(bytes(), state.input.size(), false);
    }
    state.input.erase(0, decoded.used);
    if (decoded.count == 2) state.queued_event = decoded.events[1];
    return decoded.count > 0 ? decoded.events[0] : 0;
}

// The next event: a resize first, then a key or character from the input; waits for input
// until the deadline (`timeout` negative: without limit) and returns 0 when none came.
int32_t next_event(int32_t timeout) {
    int64_t deadline = now_ms() + (timeout > 0 ? timeout : 0);
    for (;;) {
        if (int32_t event = state.queued_event) {
            state.queued_event = 0;
            return event;
        }
        if (int32_t event = resize_event()) return event;
        if (!state.input.empty()) {
            if (int32_t event = input_event()) return event;
            continue;
        }
        if (terminal_read(&state.input) > 0) continue;
        int64_t left = timeout < 0 ? -1 : deadline - now_ms();
        if (timeout >= 0 && left <= 0) return 0;
        terminal_wait(int(left));
    }
}

// console_get_event#0 waits without limit; #1 takes a timeout in milliseconds.
Value native_console_get_event(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    int32_t timeout = count == 1 ? params[0].value : -1;
    return with_console(heap, error, true, [&] { return int_value(next_event(timeout)); });
}

const NativeEntry CONSOLE_NATIVES[] = {
    {"console_is_present#0", native_console_is_present},
    {"console_get_width#0", native_console_get_width},
    {"console_get_height#0", native_console_get_height},
    {"console_set_active#1", native_console_set_active},
    {"console_is_active#0", native_console_is_active},
    {"console_get_cursor#0", native_console_get_cursor},
    {"console_set_cursor#2", native_console_set_cursor},
    {"console_move_cursor#2", native_console_move_cursor},
    {"console_show_cursor#0", native_console_show_cursor},
    {"console_hide_cursor#0", native_console_hide_cursor},
    {"console_clear#0", native_console_clear},
    {"console_put_text#1", native_console_put_text},
    {"console_put_text#3", native_console_put_text},
    {"console_reset_color#0", native_console_reset_color},
    {"console_set_color#2", native_console_set_color},
    {"console_scroll#1", native_console_scroll},
    {"console_get_event#0", native_console_get_event},
    {"console_get_event#1", native_console_get_event},
};

}  // namespace

bool register_console_natives(Heap* heap) {
    return register_natives(heap, CONSOLE_NATIVES);
}

void console_restore_terminal() { terminal_restore_now(); }
