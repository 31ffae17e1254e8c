// Strings to and from the system's 8-bit code page, which is UTF-8 on this platform: the
// bytes are appended to a given or a new array without a terminating zero, and decoding
// turns malformed sequences into U+FFFD.

#include <cstdlib>
#include <string>

#include "io/locked_range.h"
#include "io/system_natives.h"
#include "runtime/oriel.h"

namespace {

// Checks the offset and length of a range form; null or an error already stored.
bool range_ok(Heap* heap, Value* error, Value offset, Value length) {
    // The types are checked before the signs, since `value` is compared as a number below.
    if (!is_int_value(offset) || !is_int_value(length)) {
        error_from_code(heap, error, INVALID_ARRAY_ACCESS);
        return false;
    }
    if (offset.value < 0) {
        native_fail(heap, error, "negative offset");
        return false;
    }
    // This also keeps a script from passing -1, which to_native uses internally for "up to the
    // end".
    if (length.value < 0) {
        native_fail(heap, error, "negative length");
        return false;
    }
    return true;
}

// Appends bytes to the end of an array; 0 or an ErrorCode.
int append_bytes(Heap* heap, Value array, const uint8_t* bytes, int32_t count) {
    // The old length is both the place where the new bytes go and the length to return to if
    // storing them fails. An array of 3 with 2 bytes added grows to 5 and is written from index 3.
    int32_t length = 0;
    int code = get_array_length(heap, array, &length);
    if (code || count == 0) return code;
    code = set_array_length(heap, array, length + count);
    if (code) return code;
    code = set_array_bytes(heap, array, length, count, bytes);
    // Takes the growth back, so a failed append doesn't leave extra elements at the end. The
    // result still reports the first error.
    if (code) (void)set_array_length(heap, array, length);
    return code;
}

// string_to_native: (target?, string, offset?, length?) -> target with the bytes appended.
Value to_native(Heap* heap, Value* error, Value target, Value string, int32_t offset,
                int32_t length) {
    // get_string hands over a buffer that this function must free, which both paths below do
    // before they return.
    char* text = nullptr;
    int32_t size = 0;
    int code = get_string(heap, string, offset, length, &text, &size);
    if (code) return error_from_code(heap, error, code);
    // A none target asks for a new array, whether it was left out or passed as such.
    if (!target.value && !target.is_ref) {
        target = create_byte_array(heap, reinterpret_cast<uint8_t*>(text), size);
        std::free(text);
        return target.value ? target : native_fail(heap, error, "out of memory");
    }
    code = append_bytes(heap, target, reinterpret_cast<uint8_t*>(text), size);
    std::free(text);
    return code ? error_from_code(heap, error, code) : target;
}

// Serves four parameter counts: with 2 or 4 the target comes first, with 1 or 3 there is none.
// `rest` skips it, so rest[0] is the string in each form, and with 4 parameters rest[1] and
// rest[2] are params[2] and params[3].
Value native_string_to_native(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    bool appending = count == 2 || count == 4;
    Value target = appending ? params[0] : NONE_VALUE;
    Value* rest = appending ? params + 1 : params;
    if (count >= 3) {
        if (!range_ok(heap, error, rest[1], rest[2])) return NONE_VALUE;
        return to_native(heap, error, target, rest[0], rest[1].value, rest[2].value);
    }
    return to_native(heap, error, target, rest[0], 0, -1);
}

// string_from_native: (target?, bytes, offset?, length?) -> target with the text appended.
Value from_native(Heap* heap, Value* error, Value target, Value bytes, int32_t offset,
                  int32_t length) {
    // The bytes are copied out within their own scope, so the lock ends before a string is made
    // and before the target, which may be the same array, is resized.
    std::string copy;
    {
        LockedRange range(heap, bytes, offset, length, LOCK_READ);
        if (range.status()) return error_from_code(heap, error, range.status());
        copy.assign(reinterpret_cast<const char*>(range.bytes()), size_t(length));
    }
    Value text = create_string(heap, copy.data(), length);
    if (!text.value) return native_fail(heap, error, "out of memory");
    if (!target.value && !target.is_ref) return text;
    // Decoding can make the text's length differ from the byte count, so the target grows by the
    // length read from the new string. Empty text leaves the target untouched.
    int32_t old_length = 0;
    int32_t added = 0;
    int code = get_array_length(heap, target, &old_length);
    if (!code) code = get_array_length(heap, text, &added);
    if (!code && added) code = set_array_length(heap, target, old_length + added);
    if (!code && added) code = copy_array(heap, target, old_length, text, 0, added);
    return code ? error_from_code(heap, error, code) : target;
}

// Parameters are laid out as in native_string_to_native.
Value native_string_from_native(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    bool appending = count == 2 || count == 4;
    Value target = appending ? params[0] : NONE_VALUE;
    Value* rest = appending ? params + 1 : params;
    if (count >= 3) {
        if (!range_ok(heap, error, rest[1], rest[2])) return NONE_VALUE;
        return from_native(heap, error, target, rest[0], rest[1].value, rest[2].value);
    }
    // LockedRange refuses negative lengths, so -1 can't stand for the whole array here and the
    // real length is fetched first.
    int32_t length = 0;
    int code = get_array_length(heap, rest[0], &length);
    if (code) return error_from_code(heap, error, code);
    return from_native(heap, error, target, rest[0], 0, length);
}

// One function stands behind each group of four names and tells the forms apart by the parameter
// count it receives.
const NativeEntry NATIVE_STRING_NATIVES[] = {
    {"string_to_native#1", native_string_to_native},
    {"string_to_native#2", native_string_to_native},
    {"string_to_native#3", native_string_to_native},
    {"string_to_native#4", native_string_to_native},
    {"string_from_native#1", native_string_from_native},
    {"string_from_native#2", native_string_from_native},
    {"string_from_native#3", native_string_from_native},
    {"string_from_native#4", native_string_from_native},
};

}  // namespace

// Passes on the result of register_natives, so the caller learns whether registration worked.
bool register_native_string_natives(Heap* heap) {
    return register_natives(heap, NATIVE_STRING_NATIVES);
}
