// Calling a registered native by key the way compiled code does, and reading an error value's
// message, for tests whose fixtures own a heap of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/oriel.h"

// *error receives the native's error value (NONE_VALUE when it succeeded).
inline Value call_native(Heap* heap, const std::string& key, std::vector<Value> params,
                         Value* error) {
    void* data = nullptr;
    NativeFunction function = get_native_function(heap, key.c_str(), &data);
    EXPECT_NE(function, nullptr) << key;
    *error = NONE_VALUE;
    if (!function) return NONE_VALUE;
    return function(heap, error, int32_t(params.size()), params.data(), data);
}

inline std::string error_message(Heap* heap, Value error) {
    Value message = NONE_VALUE;
    if (get_array_elem(heap, error, 0, &message)) return "<not an error value>";
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(heap, message, 0, -1, &text, &length)) return "<not a string>";
    std::string copy(text, size_t(length));
    std::free(text);
    return copy;
}
