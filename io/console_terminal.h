// The terminal under the console natives: raw mode through termios, output written straight
// to the standard output descriptor, input read without blocking, and the promise that the
// terminal gets its modes back however the program ends (a normal exit, a script error that
// ends main, SIGTERM, SIGINT, SIGHUP or SIGQUIT).
//
// Only the console natives call these, with the console lock held; the restore functions
// may also run from exit handlers and signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whether standard input and standard output are both terminals (asked once per process).
bool terminal_is_present();

// The terminal's size in character cells: the window is the whole buffer on a terminal.
// False when standard output (or else standard input) has no size.
bool terminal_get_size(int* width, int* height);

// Saves the modes of standard input and output and switches to raw mode: no line editing,
// no echo, no signal keys, no flow control, no output processing; reads never wait. Installs
// the handlers that restore the terminal on exit and on termination signals, and the resize
// wake-up. False when the modes cannot be read or set.
bool terminal_enter_raw();

// Restores the saved modes, the default colours, line wrapping and a visible cursor, and puts the previous
// signal handlers back. Nothing when the terminal is not in raw mode.
void terminal_leave_raw();

// The same restoration of modes, colours, wrapping and cursor without touching signal handlers or
// taking locks; safe in exit and signal handlers and when another thread holds the console.
void terminal_restore_now();

// Writes all bytes to standard output (retrying interrupted and partial writes).
void terminal_send(const std::string& bytes);

// Waits up to `timeout_ms` (negative: without limit) until input is ready or the window
// changes size; true when input may be read.
bool terminal_wait(int timeout_ms);

// Reads what input is ready, without waiting; appends it and returns the count (0 if none).
size_t terminal_read(std::string* input);
