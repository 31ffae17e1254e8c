// Reading a script's source text from a file, for the loaders that take scripts from
// folders. Only a regular file is read, and only up to MAX_SCRIPT_FILE bytes: a path that
// names a folder, a device (/dev/zero never ends) or a pipe fails at once instead.
#pragma once

#include <cstddef>
#include <string>

// The largest source text read from a file.
constexpr size_t MAX_SCRIPT_FILE = 0x7FFFFFFE;

enum class ScriptFileStatus {
    OK,
    NOT_FOUND,      // the file cannot be opened
    NOT_A_FILE,     // a folder, device, pipe or socket
    READ_FAILED,    // a read error, or more than MAX_SCRIPT_FILE bytes
    OUT_OF_MEMORY,
};

// Reads the whole file unconverted into *text (replacing its content).
[[nodiscard]] ScriptFileStatus read_script_file(const char* path, std::string* text);
