// The process-wide console state: the lock and the progress line currently showing. The
// progress line is erased by overwriting it with spaces (tabs kept, so it covers the same
// columns) between two carriage returns, also when the program exits with one showing.

#include "io/terminal_output.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {

std::mutex console_lock;
FILE* progress_stream = nullptr;  // where the progress line shows, nullptr when none
std::string progress_blank;       // spaces and tabs as wide as the progress line
bool suppressed = false;          // the full-screen console is active
bool exit_erase_installed = false;

void erase_progress() {
    if (!progress_stream) return;
    std::string erase = "\r" + progress_blank + "\r";
    std::fwrite(erase.data(), 1, erase.size(), progress_stream);
    std::fflush(progress_stream);
    progress_stream = nullptr;
    progress_blank.clear();
}

// Spaces for every character of the text but its tabs; UTF-8 continuation bytes take no
// column of their own.
std::string blank_of(const std::string& text) {
    std::string blank;
    for (unsigned char c : text) {
        if (c == '\t') {
            blank.push_back('\t');
        } else if ((c & 0xC0) != 0x80) {
            blank.push_back(' ');
        }
    }
    return blank;
}

// At exit, unless another thread is writing at that moment.
void erase_progress_at_exit() {
    std::unique_lock<std::mutex> lock(console_lock, std::try_to_lock);
    if (lock.owns_lock()) erase_progress();
}

}  // namespace

ConsoleLock::ConsoleLock() : lock_(console_lock, std::defer_lock) {
    try {
        lock_.lock();
    } catch (const std::system_error&) {
    }
}

void terminal_erase_progress_locked() { erase_progress(); }

void terminal_set_suppressed_locked(bool suppress) { suppressed = suppress; }

bool terminal_write(FILE* stream, const std::string& text, TerminalLine kind) {
    ConsoleLock lock;
    if (!lock.held()) return false;
    if (suppressed) return true;
    erase_progress();
    std::string out;
    if (kind == TerminalLine::PROGRESS) out.push_back('\r');
    out += text;
    if (kind == TerminalLine::LINE) out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
    if (kind == TerminalLine::PROGRESS) {
        if (!exit_erase_installed) exit_erase_installed = std::atexit(erase_progress_at_exit) == 0;
        progress_stream = stream;
        progress_blank = blank_of(text);
    }
    return true;
}

bool stdin_interactive() {
    static const bool interactive = isatty(STDIN_FILENO) != 0;
    return interactive;
}

bool stdout_interactive() {
    static const bool interactive = isatty(STDOUT_FILENO) != 0;
    return interactive;
}
