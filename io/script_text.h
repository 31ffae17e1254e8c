// Script strings handed to the operating system as UTF-8 (this platform's path encoding).
#pragma once

#include <string>

#include "runtime/oriel.h"
#include "runtime/oriel.h"

// The text of a script string, released with the object. A string holding the character 0
// is refused (INVALID_NULL_TERMINATED_STRING): the system would silently cut it there.
struct ScriptText {
    char* text = nullptr;
    int32_t length = 0;

    ScriptText() = default;
    ScriptText(const ScriptText&) = delete;
    ScriptText& operator=(const ScriptText&) = delete;
    ~ScriptText() { engine_free(text); }

    [[nodiscard]] int read(Heap* heap, Value v) {
        engine_free(text);
        text = nullptr;
        int code = get_string(heap, v, 0, -1, &text, nullptr);
        if (code == 0) length = int32_t(std::char_traits<char>::length(text));
        return code;
    }
    std::string string() const { return std::string(text, size_t(length)); }
};
