// Helpers for the core-native tests: calling a native by key the way compiled code does, and
// reading results and error messages.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/core_natives.h"
#include "runtime/format.h"
#include "runtime/native.h"
#include "tests/unit/heap_test_util.h"

struct CallResult {
    Value value;
    Value error;  // the error value, or the second result
};

class NativesTest : public HeapTest {
protected:
    NativesTest() { EXPECT_TRUE(register_core_natives(heap)); }  // a second one changes nothing

    CallResult call(const std::string& key, std::vector<Value> params) {
        const NativeRecord* native = find_native(heap, key);
        EXPECT_NE(native, nullptr) << key;
        CallResult result{NONE_VALUE, NONE_VALUE};
        if (!native) return result;
        EXPECT_EQ(native->param_count, int32_t(params.size())) << key;
        result.value = native->function(heap, &result.error, int32_t(params.size()), params.data(),
                                         native->data);
        return result;
    }

    // The message of an error value, "" when there is none, or "<plain>" + text for a plain
    // string error.
    std::string message_of(Value error) {
        if (error == NONE_VALUE) return "";
        if (is_string(heap, error)) return "<plain>" + text_of(error);
        Value message;
        if (get_array_elem(heap, error, 0, &message) != 0) return "<not an error value>";
        return text_of(message);
    }

    std::string error_of(const std::string& key, std::vector<Value> params) {
        return message_of(call(key, std::move(params)).error);
    }

    Value ints(std::initializer_list<int32_t> values) {
        Value array = create_array(heap, 0);
        for (int32_t v : values) EXPECT_EQ(append_array_elem(heap, array, int_value(v)), 0);
        return array;
    }

    std::vector<int32_t> ints_of(Value array) {
        std::vector<int32_t> out;
        for (Value v : elements(array)) out.push_back(v.value);
        return out;
    }

    std::string text(Value v) {
        char* chars = nullptr;
        int32_t length = 0;
        EXPECT_EQ(to_string(heap, v, false, &chars, &length), 0);
        std::string out(chars ? chars : "", size_t(length));
        std::free(chars);
        return out;
    }
};

inline Value fl(float f) { return float_value(f); }
inline Value iv(int32_t n) { return int_value(n); }
