// Core natives for strings and numbers: constant strings, parsing and formatting numbers,
// UTF-8 conversions and the text form of values. Text is read once into one buffer
// (get_string) and numbers are converted with the C library, so nothing allocates per
// character. 64-bit results travel as (low, high) with the high word in the error output.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/array.h"
#include "runtime/format.h"
#include "runtime/natives_common.h"

namespace {

// ---- Constant strings ----

Value native_string_const_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value out;
    int code = get_const_string(heap, heap, params[0], 0, -1, &out);
    return code ? error_from_code(heap, error, code) : out;
}

Value native_string_const_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value out;
    // The caller's range is passed on as given, and a range that get_const_string refuses comes
    // back as a code.
    int code = get_const_string(heap, heap, params[0], params[1].value, params[2].value, &out);
    return code ? error_from_code(heap, error, code) : out;
}

// ---- Parsing numbers ----

enum class NumberKind { INT, FLOAT, LONG, DOUBLE };

// Converts the whole text; false when it is empty, when characters remain or (for the
// integer kinds) when the value does not fit. Floats come back as their bit pattern.
bool parse_number(const char* text, NumberKind kind, int64_t* result) {
    char* end = nullptr;
    // The C functions set errno on a range error but do not clear it on success, so an old ERANGE
    // would make a good number fail.
    errno = 0;
    switch (kind) {
        case NumberKind::INT: {
            long long n = std::strtoll(text, &end, 10);
            // The text is read as a wider type and then checked: 2147483648 converts without
            // ERANGE but is one above the largest int32_t.
            if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
            *result = n;
            break;
        }
        case NumberKind::LONG: {
            intmax_t n = std::strtoimax(text, &end, 10);
            // Out-of-range text is clamped to the nearest limit, which is also a valid number, so
            // only errno tells the two apart.
            if (errno == ERANGE) return false;
            *result = int64_t(n);
            break;
        }
        // The bits pass through uint32_t, so a negative float such as -1.0 (0xBF800000) is not
        // sign-extended. parse_result takes the low 32 bits back.
        case NumberKind::FLOAT: {
            double d = std::strtod(text, &end);
            *result = uint32_t(float_value(float(d)).value);
            break;
        }
        // ERANGE is not checked here: text too large for a double, such as 1e999, counts as parsed
        // and gives infinity.
        case NumberKind::DOUBLE: {
            double d = std::strtod(text, &end);
            uint64_t bits;
            // Copies the bits unchanged, where a cast would convert the number to an integer.
            std::memcpy(&bits, &d, 8);
            *result = int64_t(bits);
            break;
        }
    }
    // end stays at text when nothing could be converted, which covers the empty text. For "12x" it
    // stops at the x, so the text is refused. Leading white space is skipped by the C functions,
    // so " 7" parses, but "7 " does not.
    return end != text && *end == 0;
}

// How a parse native reports what it could not parse.
enum class OnFailure {
    ERROR,               // "parse error"
    DEFAULT,             // the default value(s)
    DEFAULT_OR_NUL,      // the default, also for a text holding an element 0
};

// The natives fill this by position, so the order of the fields is part of its use: a moved field
// would silently receive another one's value.
struct ParseRequest {
    NumberKind kind;
    Value string;
    int32_t offset = 0;
    int32_t length = -1;
    // Tells a length given by the caller from the default -1, so that a caller's own -1 is refused
    // instead of meaning the whole string.
    bool ranged = false;
    OnFailure on_failure = OnFailure::ERROR;
    // INT and FLOAT use the low default only; LONG and DOUBLE need both words.
    Value default_low = NONE_VALUE;
    Value default_high = NONE_VALUE;
};

Value parse_result(NumberKind kind, int64_t n, Value* error) {
    switch (kind) {
        case NumberKind::INT: return int_value(int32_t(n));
        // The 1 marks the Value as not an integer, and the 32 bits are kept as they are.
        case NumberKind::FLOAT: return Value{int32_t(uint32_t(n)), 1};
        // LONG and DOUBLE split their 64 bits: 4294967298 (0x100000002) returns 2 with 1 in the
        // error output. That output then holds data and does not mean failure.
        default:
            *error = int_value(int32_t(uint64_t(n) >> 32));
            return int_value(int32_t(uint32_t(uint64_t(n))));
    }
}

Value parse_default(const ParseRequest& r, Value* error) {
    // For the one-word kinds the error output stays untouched, so a default is not mistaken for an
    // error.
    if (r.kind == NumberKind::LONG || r.kind == NumberKind::DOUBLE) *error = r.default_high;
    return r.default_low;
}

Value run_parse(Heap* heap, Value* error, const ParseRequest& r) {
    // Comes before everything else, so a negative length is an error even when a default was
    // given.
    if (r.ranged && r.length < 0) return native_fail(heap, error, "negative length");
    char* text = nullptr;
    // No length is asked for, because parse_number relies on the terminating 0. An element 0
    // inside the string would end the text early, and it has a code of its own.
    int code = get_string(heap, r.string, r.offset, r.ranged ? r.length : -1, &text, nullptr);
    if (code == INVALID_NULL_TERMINATED_STRING && r.on_failure == OnFailure::DEFAULT_OR_NUL)
        return parse_default(r, error);
    // Other failures to read the string are errors even with a default, which stands in for bad
    // text and not for a bad argument.
    if (code) return error_from_code(heap, error, code);
    int64_t n = 0;
    bool parsed = parse_number(text, r.kind, &n);
    // The buffer is freed before the result is examined, so that none of the returns below has to
    // do it.
    std::free(text);
    if (parsed) return parse_result(r.kind, n, error);
    if (r.on_failure == OnFailure::ERROR) return native_fail(heap, error, "parse error");
    return parse_default(r, error);
}

// One template per arity serves all four number kinds.
template <NumberKind KIND>
Value native_parse_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return run_parse(heap, error, ParseRequest{KIND, params[0]});
}

// Registered for INT and FLOAT, whose default fits in one parameter.
template <NumberKind KIND>
Value native_parse_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ParseRequest r{KIND, params[0]};
    r.on_failure = OnFailure::DEFAULT_OR_NUL;
    r.default_low = params[1];
    return run_parse(heap, error, r);
}

// The true sets ranged, which turns on the check for a negative length. Without a default, bad
// text is an error.
template <NumberKind KIND>
Value native_parse_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ParseRequest r{KIND, params[0], params[1].value, params[2].value, true};
    return run_parse(heap, error, r);
}

// The ranged form with a one-word default, again registered for INT and FLOAT only.
template <NumberKind KIND>
Value native_parse_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ParseRequest r{KIND, params[0], params[1].value, params[2].value, true,
                   OnFailure::DEFAULT_OR_NUL, params[3]};
    return run_parse(heap, error, r);
}

// Registered for LONG and DOUBLE, whose default takes two parameters, low word first. With
// DEFAULT, a text holding an element 0 is an error here, unlike in the forms with a one-word
// default.
template <NumberKind KIND>
Value native_parse_5(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ParseRequest r{KIND, params[0], params[1].value, params[2].value, true,
                   OnFailure::DEFAULT, params[3], params[4]};
    return run_parse(heap, error, r);
}

// ---- Formatting numbers ----

int64_t long_of(Value low, Value high) {
    // Both words go through uint32_t first. Otherwise a low word of -1 would be sign-extended and
    // wipe out the high word: low -1 with high 0 must give 4294967295, not -1.
    return int64_t(uint64_t(uint32_t(low.value)) | (uint64_t(uint32_t(high.value)) << 32));
}

// "%.17g" with periods for commas, "e" for "e+", and ".0" when neither a period nor an
// exponent shows that the number is a double. Returns the text length.
int format_double(double d, char* text, size_t size) {
    char raw[64];
    // 17 significant digits are enough for any finite double to be read back exactly.
    std::snprintf(raw, sizeof raw, "%.17g", d);
    size_t n = 0;
    bool marked = false;
    // Keeps three bytes free after the loop for ".0" and the terminating 0.
    for (const char* p = raw; *p && n + 3 < size; p++) {
        // The decimal sign follows the C locale, so a comma is possible.
        char ch = *p == ',' ? '.' : *p;
        // Drops only a plus that follows e, so 1e+20 becomes 1e20 and negative exponents keep
        // their sign.
        if (ch == '+' && n > 0 && text[n - 1] == 'e') continue;
        if (ch == '.' || ch == 'e') marked = true;
        text[n++] = ch;
    }
    // 100 prints as "100" and becomes "100.0", while 0.5 and 1e20 are already marked.
    if (!marked) {
        text[n++] = '.';
        text[n++] = '0';
    }
    text[n] = 0;
    return int(n);
}

int format_long(int64_t n, char* text, size_t size) {
    // The longest result is the lowest int64_t with 20 characters, so the callers' 32 bytes hold
    // it with its terminator.
    return std::snprintf(text, size, "%" PRId64, n);
}

// Appends bytes to an array (as values 0 .. 255); the length is put back on failure.
int append_bytes(Heap* heap, Value array, const char* bytes, int32_t count) {
    int32_t length;
    int code = get_array_length(heap, array, &length);
    // Having a length is not enough: the object must also be an array before it is extended.
    if (!code && !array_slot_of(heap, array)) code = INVALID_ARRAY_ACCESS;
    if (code) return code;
    // Added in 64 bits, as the int32_t sum could overflow before the comparison.
    if (int64_t(length) + count > 0x7FFFFFFF) return OUT_OF_MEMORY;
    // The array must grow before the bytes are written. With length 5 and count 3 it becomes 8,
    // and the bytes go to elements 5 .. 7.
    code = set_array_length(heap, array, length + count);
    if (code) return code;
    code = set_array_bytes(heap, array, length, count, reinterpret_cast<const uint8_t*>(bytes));
    if (code) (void)set_array_length(heap, array, length);
    return code;
}

// A new string of the text, or the given string with it appended.
Value text_result(Heap* heap, Value* error, Value target, bool append, const char* text,
                  int32_t length) {
    if (append) {
        // Storing bytes as elements is enough here, because the callers pass number text, in which
        // one byte is one character. The result is the target reference itself.
        int code = append_bytes(heap, target, text, length);
        return code ? error_from_code(heap, error, code) : target;
    }
    Value s = create_string(heap, text, length);
    if (!s.value) return native_fail(heap, error, "out of memory");
    return s;
}

Value native_string_from_long_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char text[32];
    int n = format_long(long_of(params[0], params[1]), text, sizeof text);
    return text_result(heap, error, NONE_VALUE, false, text, n);
}

// In the appending forms the target comes first and moves the number's two words up by one.
Value native_string_from_long_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char text[32];
    int n = format_long(long_of(params[1], params[2]), text, sizeof text);
    return text_result(heap, error, params[0], true, text, n);
}

double double_of(Value low, Value high) {
    uint64_t bits = uint64_t(long_of(low, high));
    double d;
    // Reinterprets the joined bits; converting the integer to double would give another number.
    std::memcpy(&d, &bits, 8);
    return d;
}

Value native_string_from_double_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char text[64];
    int n = format_double(double_of(params[0], params[1]), text, sizeof text);
    return text_result(heap, error, NONE_VALUE, false, text, n);
}

Value native_string_from_double_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    char text[64];
    int n = format_double(double_of(params[1], params[2]), text, sizeof text);
    return text_result(heap, error, params[0], true, text, n);
}

// ---- UTF-8 ----

// Decodes bytes [offset, offset + length) of a byte array (length -1: to the end) into a
// new string, or appends the decoded text to `target`.
Value decode_utf8(Heap* heap, Value* error, Value target, bool append, Value bytes,
                  int32_t offset, int32_t length) {
    ObjectSlot* slot = array_slot_of(heap, bytes);
    if (!slot) return native_fail(heap, error, "invalid array access");
    // Takes the length of the whole array, so -1 belongs with offset 0, which is what the callers
    // pass.
    if (length < 0) length = slot->length;
    // The sum is made in 64 bits, so a large offset and length cannot wrap around and pass the
    // check.
    if (int64_t(offset) + length > slot->length) return error_from_code(heap, error, OUT_OF_BOUNDS);
    void* pointer = nullptr;
    // An empty range is not locked. pointer then stays nullptr, which selects the empty text below
    // and skips the unlock.
    if (length > 0) {
        int code = lock_array(heap, bytes, offset, length, &pointer, 1, LOCK_READ);
        if (code) return error_from_code(heap, error, code);
    }
    Value text = create_string(heap, pointer ? static_cast<const char*>(pointer) : "", length);
    // Unlocked before the result is tested, so the lock is released even when no string could be
    // made. It cannot happen earlier, as create_string reads through the pointer.
    if (pointer) (void)unlock_array(heap, bytes, offset, length, &pointer, 1, LOCK_READ);
    if (!text.value) return native_fail(heap, error, "out of memory");
    if (!append) return text;
    // Counts the elements of the decoded string, which can be fewer than the bytes read. This is
    // why appending goes through a temporary string: the growth is known only after decoding.
    int32_t added = heap->slots[text.value].length;
    ObjectSlot* target_slot = array_slot_of(heap, target);
    if (!target_slot) return native_fail(heap, error, "invalid array access");
    int32_t old_length = target_slot->length;
    if (int64_t(old_length) + added > 0x7FFFFFFF) return native_fail(heap, error, "out of memory");
    // The target grows first to give copy_array room, and the old length is restored if either
    // step fails.
    int code = set_array_length(heap, target, old_length + added);
    if (!code) code = copy_array(heap, target, old_length, text, 0, added);
    if (code) {
        (void)set_array_length(heap, target, old_length);
        return error_from_code(heap, error, code);
    }
    return target;
}

// The range checks of the ranged UTF-8 natives; nullptr when offset and length are usable.
const char* check_text_range(Value offset, Value length) {
    // Only signs are checked here, and the upper end is left to the code that reads the range. The
    // length check matters because a negative length further down means "to the end". With both
    // negative, the offset is the one reported.
    if (offset.value < 0) return "negative offset";
    if (length.value < 0) return "negative length";
    return nullptr;
}

Value native_string_from_utf8_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return decode_utf8(heap, error, NONE_VALUE, false, params[0], 0, -1);
}

Value native_string_from_utf8_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return decode_utf8(heap, error, params[0], true, params[1], 0, -1);
}

Value native_string_from_utf8_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_text_range(params[1], params[2]))
        return native_fail(heap, error, message);
    return decode_utf8(heap, error, NONE_VALUE, false, params[0], params[1].value,
                       params[2].value);
}

// With the target in front, the range is in parameters 2 and 3 instead of 1 and 2.
Value native_string_from_utf8_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_text_range(params[2], params[3]))
        return native_fail(heap, error, message);
    return decode_utf8(heap, error, params[0], true, params[1], params[2].value, params[3].value);
}

// Encodes a range of a string (length -1: to the end) into a new byte array, or appends the
// bytes to `target`.
Value encode_utf8(Heap* heap, Value* error, Value target, bool append, Value string,
                  int32_t offset, int32_t length) {
    char* text = nullptr;
    int32_t text_length = 0;
    int code = get_string(heap, string, offset, length, &text, &text_length);
    if (code) return error_from_code(heap, error, code);
    Value result = target;
    if (append) {
        // Appending returns the target reference itself, already set as the result, and
        // append_bytes restores its length on failure.
        code = append_bytes(heap, target, text, text_length);
    } else {
        // The length is passed along, so bytes of 0 in the text do not end the array early.
        result = create_byte_array(heap, reinterpret_cast<const uint8_t*>(text), text_length);
        if (!result.value) code = OUT_OF_MEMORY;
    }
    // Both branches only record a code, so the buffer is freed once for success and failure alike.
    std::free(text);
    return code ? error_from_code(heap, error, code) : result;
}

Value native_string_to_utf8_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return encode_utf8(heap, error, NONE_VALUE, false, params[0], 0, -1);
}

Value native_string_to_utf8_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return encode_utf8(heap, error, params[0], true, params[1], 0, -1);
}

Value native_string_to_utf8_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_text_range(params[1], params[2]))
        return native_fail(heap, error, message);
    return encode_utf8(heap, error, NONE_VALUE, false, params[0], params[1].value,
                       params[2].value);
}

Value native_string_to_utf8_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_text_range(params[2], params[3]))
        return native_fail(heap, error, message);
    return encode_utf8(heap, error, params[0], true, params[1], params[2].value, params[3].value);
}

// ---- Text form ----

Value value_text(Heap* heap, Value* error, Value value, bool newlines) {
    char* text = nullptr;
    int32_t length = 0;
    int code = to_string(heap, value, newlines, &text, &length);
    if (code) return error_from_code(heap, error, code);
    Value s = create_string(heap, text, length);
    // Freed as soon as the string exists and before the check, so that the out-of-memory return
    // does not leak it.
    std::free(text);
    if (!s.value) return native_fail(heap, error, "out of memory");
    return s;
}

Value native_to_string_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return value_text(heap, error, params[0], false);
}

Value native_to_string_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // Any nonzero second parameter asks for newlines; to_string#1 works without them.
    return value_text(heap, error, params[0], params[1].value != 0);
}

// LONG and DOUBLE have forms with 1, 3 and 5 parameters, where INT and FLOAT have 1 to 4, because
// their default takes two words. The number after # must match what the native reads, as none
// checks the count.
const NativeEntry STRING_NATIVES[] = {
    {"string_const#1", native_string_const_1},
    {"string_const#3", native_string_const_3},
    {"string_parse_int#1", native_parse_1<NumberKind::INT>},
    {"string_parse_int#2", native_parse_2<NumberKind::INT>},
    {"string_parse_int#3", native_parse_3<NumberKind::INT>},
    {"string_parse_int#4", native_parse_4<NumberKind::INT>},
    {"string_parse_float#1", native_parse_1<NumberKind::FLOAT>},
    {"string_parse_float#2", native_parse_2<NumberKind::FLOAT>},
    {"string_parse_float#3", native_parse_3<NumberKind::FLOAT>},
    {"string_parse_float#4", native_parse_4<NumberKind::FLOAT>},
    {"string_parse_long#1", native_parse_1<NumberKind::LONG>},
    {"string_parse_long#3", native_parse_3<NumberKind::LONG>},
    {"string_parse_long#5", native_parse_5<NumberKind::LONG>},
    {"string_parse_double#1", native_parse_1<NumberKind::DOUBLE>},
    {"string_parse_double#3", native_parse_3<NumberKind::DOUBLE>},
    {"string_parse_double#5", native_parse_5<NumberKind::DOUBLE>},
    {"string_from_long#2", native_string_from_long_2},
    {"string_from_long#3", native_string_from_long_3},
    {"string_from_double#2", native_string_from_double_2},
    {"string_from_double#3", native_string_from_double_3},
    {"string_from_utf8#1", native_string_from_utf8_1},
    {"string_from_utf8#2", native_string_from_utf8_2},
    {"string_from_utf8#3", native_string_from_utf8_3},
    {"string_from_utf8#4", native_string_from_utf8_4},
    {"string_to_utf8#1", native_string_to_utf8_1},
    {"string_to_utf8#2", native_string_to_utf8_2},
    {"string_to_utf8#3", native_string_to_utf8_3},
    {"string_to_utf8#4", native_string_to_utf8_4},
    {"to_string#1", native_to_string_1},
    {"to_string#2", native_to_string_2},
};

}  // namespace

bool register_string_natives(Heap* heap) { return register_natives(heap, STRING_NATIVES); }
