// Text output to the terminal shared by print, log, progress and prompt: one process-wide
// console lock, so lines from different tasks never interleave, and the progress line that
// the next output erases first. The full-screen console natives share the lock; while the
// console is active this output is dropped.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

enum class TerminalLine {
    LINE,      // the text and a line feed
    PROGRESS,  // a carriage return and the text, remembered as the progress line
    PARTIAL,   // the text alone (a prompt)
};

// Writes text (UTF-8, control characters already masked) to `stream` under the console lock,
// erasing a showing progress line first. False when the lock cannot be taken.
bool terminal_write(FILE* stream, const std::string& text, TerminalLine kind);

// The process-wide console lock, held from construction to destruction when it could be
// taken.
class ConsoleLock {
public:
    ConsoleLock();
    bool held() const { return lock_.owns_lock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

// With the console lock held: erases a showing progress line; turns the dropping of
// terminal_write output on or off.
void terminal_erase_progress_locked();
void terminal_set_suppressed_locked(bool suppressed);

// Whether standard input, output or error is a terminal (asked once per process).
bool stdin_interactive();
bool stdout_interactive();
