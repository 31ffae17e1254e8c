// Strings and text conversion. A string is an array of code points with the string flag, at
// the narrowest width that holds its largest code point. Decoding never fails: every
// malformed sequence becomes U+FFFD, so any bytes from outside make a valid string.
#include <cstring>

#include "runtime/array.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

constexpr uint32_t REPLACEMENT = 0xFFFD;

// Decodes one code point from UTF-8 starting at text[0] with `available` bytes left.
// Only the low six bits of continuation bytes are used; their high bits are not tested.
static uint32_t decode_utf8(const uint8_t* text, size_t available, size_t* consumed) {
    uint8_t lead = text[0];
    *consumed = 1;
    if (lead < 0x80) return lead;
    size_t extra;
    uint32_t cp;
    if ((lead & 0xE0) == 0xC0) extra = 1, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) extra = 2, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) extra = 3, cp = lead & 0x07;
    else return REPLACEMENT;  // continuation byte or F8..FF in lead position
    if (extra >= available) return REPLACEMENT;
    for (size_t i = 1; i <= extra; i++) cp = (cp << 6) | (text[i] & 0x3F);
    *consumed = extra + 1;
    bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
                    (extra == 3 && cp < 0x10000);
    bool invalid = (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
    return overlong || invalid ? REPLACEMENT : cp;
}

// Makes a string slot of `count` code points at `width` bytes, storing them with `next`.
template <typename Next>
static Value build_string(Heap* heap, int64_t count, uint32_t largest, Next next) {
    if (count > MAX_ARRAY_CAPACITY) return NONE_VALUE;
    uint32_t index = new_array_slot(heap, uint32_t(count), width_for(largest));
    if (!index) return NONE_VALUE;
    ObjectSlot* slot = &heap->slots[index];
    slot->length = int32_t(count);
    slot->flags = SLOT_STRING;
    for (uint32_t i = 0; i < uint32_t(count); i++) write_raw(slot, i, next());
    return finish_new_object(heap, index);
}

Value create_string(Heap* heap, const char* text, int32_t length) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t size = length < 0 ? std::strlen(text) : size_t(length);
    int64_t count = 0;
    uint32_t largest = 0;
    for (size_t at = 0, step; at < size; at += step, count++) {
        uint32_t cp = decode_utf8(bytes + at, size - at, &step);
        if (cp > largest) largest = cp;
    }
    size_t at = 0;
    return build_string(heap, count, largest, [&] {
        size_t step;
        uint32_t cp = decode_utf8(bytes + at, size - at, &step);
        at += step;
        return cp;
    });
}

// Decodes one code point from UTF-16, pairing a high surrogate with a following low one.
static uint32_t decode_utf16(const uint16_t* text, size_t available, size_t* consumed) {
    uint32_t unit = text[0];
    *consumed = 1;
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && available > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        *consumed = 2;
        return 0x10000 + ((unit - 0xD800) << 10) + (text[1] - 0xDC00);
    }
    return REPLACEMENT;
}

Value create_string_utf16(Heap* heap, const uint16_t* text, int32_t length) {
    size_t size = 0;
    if (length >= 0) size = size_t(length);
    else while (text[size]) size++;
    int64_t count = 0;
    uint32_t largest = 0;
    for (size_t at = 0, step; at < size; at += step, count++) {
        uint32_t cp = decode_utf16(text + at, size - at, &step);
        if (cp > largest) largest = cp;
    }
    size_t at = 0;
    return build_string(heap, count, largest, [&] {
        size_t step;
        uint32_t cp = decode_utf16(text + at, size - at, &step);
        at += step;
        return cp;
    });
}

bool is_string(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) && (slot->flags & SLOT_STRING);
}

bool is_const_string(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) && (slot->flags & SLOT_CONST);
}

// ---- Encoding ----

// The code point an element stands for when written as text: surrogates, and values
// beyond Unicode in 4-byte arrays, become U+FFFD.
static uint32_t element_code_point(const ObjectSlot* slot, uint32_t index) {
    uint32_t word = read_raw(slot, index);
    if (slot->type == TYPE_ARRAY8) return word;
    if ((word >= 0xD800 && word <= 0xDFFF) || word >= 0x110000) return REPLACEMENT;
    return word;
}

static size_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

static char* encode_utf8(uint32_t cp, char* out) {
    auto put = [&](uint32_t byte) { *out++ = static_cast<char>(byte); };
    if (cp < 0x80) put(cp);
    else if (cp < 0x800) put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
    else if (cp < 0x10000) put(0xE0 | cp >> 12), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    else put(0xF0 | cp >> 18), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)),
        put(0x80 | (cp & 0x3F));
    return out;
}

// Resolves the range of a text read; `null_checked` rejects element 0 inside it.
static int text_range(Heap* heap, Value v, int32_t offset, int32_t* length, bool null_checked,
                      ObjectSlot** out) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || !slot_is_array(slot) || offset < 0) return INVALID_ARRAY_ACCESS;
    if (offset > slot->length) return OUT_OF_BOUNDS;
    if (*length < 0) *length = slot->length - offset;
    if (int64_t(offset) + *length > slot->length) return OUT_OF_BOUNDS;
    if (null_checked)
        for (int32_t i = 0; i < *length; i++)
            if (read_raw(slot, uint32_t(offset + i)) == 0) return INVALID_NULL_TERMINATED_STRING;
    *out = slot;
    return OK;
}

int get_string(Heap* heap, Value v, int32_t offset, int32_t length, char** text,
               int32_t* text_length) {
    ObjectSlot* slot;
    int error = text_range(heap, v, offset, &length, text_length == nullptr, &slot);
    if (error) return error;
    size_t bytes = 0;
    for (int32_t i = 0; i < length; i++)
        bytes += utf8_length(element_code_point(slot, uint32_t(offset + i)));
    if (bytes > 0x7FFFFFFE) return OUT_OF_MEMORY;
    char* result = static_cast<char*>(engine_malloc(bytes + 1));
    if (!result) return OUT_OF_MEMORY;
    char* out = result;
    for (int32_t i = 0; i < length; i++)
        out = encode_utf8(element_code_point(slot, uint32_t(offset + i)), out);
    *out = 0;
    *text = result;
    if (text_length) *text_length = int32_t(bytes);
    return OK;
}

int get_string_utf16(Heap* heap, Value v, int32_t offset, int32_t length, uint16_t** text,
                     int32_t* text_length) {
    ObjectSlot* slot;
    int error = text_range(heap, v, offset, &length, text_length == nullptr, &slot);
    if (error) return error;
    size_t units = 0;
    for (int32_t i = 0; i < length; i++)
        units += element_code_point(slot, uint32_t(offset + i)) >= 0x10000 ? 2 : 1;
    if (units > 0x3FFFFFFE) return OUT_OF_MEMORY;
    uint16_t* result = static_cast<uint16_t*>(engine_malloc((units + 1) * 2));
    if (!result) return OUT_OF_MEMORY;
    uint16_t* out = result;
    for (int32_t i = 0; i < length; i++) {
        uint32_t cp = element_code_point(slot, uint32_t(offset + i));
        if (cp >= 0x10000) {
            *out++ = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
            *out++ = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *out++ = uint16_t(cp);
        }
    }
    *out = 0;
    *text = result;
    if (text_length) *text_length = int32_t(units);
    return OK;
}
