// Messages of the engine's result codes, indexed by the negated code.
#include "runtime/error_code.h"

// Maps a failure code to its fixed text; the entries must stay in enum order, so
// HASH_KEY_NOT_FOUND, -9, reads entry 9.
static const char* const MESSAGES[] = {
    nullptr,
    "invalid array access",
    "invalid byte array",
    "invalid short array",
    "invalid null-terminated string",
    "write access to constant string",
    "array out of bounds access",
    "out of memory",
    "invalid shared array operation",
    "hash key not found",
    "recursion limit exceeded",
    "unserializable reference occurred",
    "bad format",
    "script load error during resolving of function reference",
    "nested weak reference",
};

const char* get_error_message(int code) {
    // The lower bound keeps the negated index at 14 or less, the last entry.
    if (code >= 0 || code < NESTED_WEAK_REFERENCE) return nullptr;
    return MESSAGES[-code];
}
