// Text output to the terminal shared by print, log, progress and prompt: one process-wide
// console lock, so lines from different tasks never interleave, and the progress line that
// the next output erases first.
#pragma once

#include <cstdio>
#include <string>

enum class TerminalLine {
    LINE,      // the text and a line feed
    PROGRESS,  // a carriage return and the text, remembered as the progress line
    PARTIAL,   // the text alone (a prompt)
};

// Writes text (UTF-8, control characters already masked) to `stream` under the console lock,
// erasing a showing progress line first. False when the lock cannot be taken.
bool terminal_write(FILE* stream, const std::string& text, TerminalLine kind);

// Whether standard input, output or error is a terminal (asked once per process).
bool stdin_interactive();
bool stdout_interactive();
