// Result codes of engine operations: 0 for success, a negative code with a fixed message for
// each failure. Operations that fail leave the objects they were given as they were.
#pragma once

enum ErrorCode : int {
    OK = 0,
    INVALID_ARRAY_ACCESS = -1,
    INVALID_BYTE_ARRAY = -2,
    INVALID_SHORT_ARRAY = -3,
    INVALID_NULL_TERMINATED_STRING = -4,
    CONST_STRING_WRITE = -5,
    OUT_OF_BOUNDS = -6,
    OUT_OF_MEMORY = -7,
    INVALID_SHARED_ARRAY_OPERATION = -8,
    HASH_KEY_NOT_FOUND = -9,
    RECURSION_LIMIT_EXCEEDED = -10,
    UNSERIALIZABLE_REFERENCE = -11,
    BAD_FORMAT = -12,
    FUNCREF_LOAD_ERROR = -13,
    NESTED_WEAK_REFERENCE = -14,
};

// The message of a code, or nullptr for 0 and for codes outside the table.
const char* get_error_message(int code);
