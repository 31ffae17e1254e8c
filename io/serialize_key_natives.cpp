// Canonical value keys: the serialization format written so that equal values give equal
// bytes. Hash entries are sorted by their keys' bytes, a NaN is the quiet NaN of its sign,
// and every occurrence of a shared object is written in full (no back references, which
// would make the bytes depend on sharing), so a cycle meets the 50-level nesting limit.
// Keys order bytewise, a key that is a prefix of another first: a total order in which
// exactly the equal keys compare as 0.

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "io/locked_range.h"
#include "io/system_natives.h"
#include "runtime/oriel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a value as a byte string and compares two such strings. write_key picks the form for each
// value and recurses through write_array and write_hash, which write their contents one level
// deeper. For comparison the bytes are copied out of the arrays, checked by key_ok for structure,
// and ordered without rebuilding values. Writer and reader share one tag layout, the kind in the
// low four bits and a count or zero in the high four, so a change to one side must be made in the
// other. The outermost value has depth 0, and writing refuses depth 51.
constexpr int KEY_DEPTH_LIMIT = 50;
// Deeper structures cannot come from serialize_key; reading refuses them as malformed.
constexpr int READ_DEPTH_LIMIT = KEY_DEPTH_LIMIT + 1;

// Lowest byte first: 300 in 2 bytes becomes 2C 01.
void put_le(Bytes* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back(uint8_t(v >> (8 * i)));
}

// The shortest form is chosen on the unsigned value, so equal integers have one encoding: 300
// gives 02 2C 01, and -1 gives 03 FF FF FF FF. Key order is therefore not numeric order: 513 (02
// 01 02) sorts before 258 (02 02 01).
void put_integer(Bytes* out, int32_t n) {
    uint32_t u = uint32_t(n);
    if (u == 0) {
        out->push_back(0);
    } else if (u < 256) {
        out->push_back(1);
        put_le(out, u, 1);
    } else if (u < 65536) {
        out->push_back(2);
        put_le(out, u, 2);
    } else {
        out->push_back(3);
        put_le(out, u, 4);
    }
}

void put_float(Bytes* out, uint32_t bits) {
    if (bits == 0) {
        out->push_back(5);
        return;
    }
    // All exponent bits set with a nonzero fraction means NaN, so 0x7F800001 becomes 0x7FC00000.
    // Infinities have a zero fraction and keep their bits.
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFF)) {
        bits = (bits & 0x80000000u) | 0x7FC00000u;  // one NaN per sign
    }
    out->push_back(4);
    put_le(out, bits, 4);
}

// A tag for kinds 8..15 with its count in the shortest form.
void put_counted_tag(Bytes* out, int kind, uint32_t count) {
    // High values 13, 14 and 15 announce a count in 1, 2 or 4 further bytes, so only counts up to
    // 12 fit in the tag. For kind 9, count 12 gives C9, 13 gives D9 0D and 300 gives E9 2C 01.
    if (count <= 12) {
        out->push_back(uint8_t(kind | count << 4));
    } else if (count < 256) {
        out->push_back(uint8_t(kind | 13 << 4));
        put_le(out, count, 1);
    } else if (count < 65536) {
        out->push_back(uint8_t(kind | 14 << 4));
        put_le(out, count, 2);
    } else {
        out->push_back(uint8_t(kind | 15 << 4));
        put_le(out, count, 4);
    }
}

int write_key(Heap* heap, Value v, int depth, Bytes* out);

int write_array(Heap* heap, Value v, int depth, Bytes* out) {
    int32_t length = 0;
    int code = get_array_length(heap, v, &length);
    if (code) return code;
    // The extra element keeps data() a real pointer when the array is empty.
    std::vector<Value> elements(size_t(length) + 1);
    code = get_array_range(heap, v, 0, length, elements.data());
    if (code) return code;
    bool string = is_string(heap, v);
    bool references = std::any_of(elements.begin(), elements.begin() + length,
                                  [](Value e) { return e.is_ref != 0; });
    // One reference is enough to write every element as an item of its own, the integers among
    // them included.
    if (references) {
        if (string) return UNSERIALIZABLE_REFERENCE;
        put_counted_tag(out, 8, uint32_t(length));
        for (int32_t i = 0; i < length; i++) {
            code = write_key(heap, elements[i], depth + 1, out);
            if (code) return code;
        }
        return OK;
    }
    // The width follows from the largest element, not from how the array is stored. A negative
    // element counts as a large unsigned value and forces 4 bytes.
    uint32_t largest = 0;
    for (int32_t i = 0; i < length; i++) largest = std::max(largest, uint32_t(elements[i].value));
    int width = largest < 256 ? 1 : largest < 65536 ? 2 : 4;
    // Kinds 9 to 11 are arrays and 12 to 14 strings, of width 1, 2 and 4. The array [1, 300] gives
    // 2A 01 00 2C 01; the string "a" gives 1C 61, but the array [97] gives 19 61.
    int kind = (string ? 12 : 9) + (width == 1 ? 0 : width == 2 ? 1 : 2);
    put_counted_tag(out, kind, uint32_t(length));
    for (int32_t i = 0; i < length; i++) put_le(out, uint32_t(elements[i].value), width);
    return OK;
}

// Each entry is encoded into its own buffers first, because the order is known only once all keys
// are written. This makes the result independent of the hash's iteration order.
int write_hash(Heap* heap, Value v, int depth, Bytes* out) {
    std::vector<std::pair<Bytes, Bytes>> entries;
    Value key;
    Value value;
    int32_t position = 0;
    while (iter_hash(heap, v, &key, &value, &position)) {
        entries.emplace_back();
        int code = write_key(heap, key, depth + 1, &entries.back().first);
        if (!code) code = write_key(heap, value, depth + 1, &entries.back().second);
        if (code) return code;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    put_counted_tag(out, 15, uint32_t(entries.size()));
    for (const auto& [k, val] : entries) {
        out->insert(out->end(), k.begin(), k.end());
        out->insert(out->end(), val.begin(), val.end());
    }
    return OK;
}

// Appends to out as it goes, so after an error out may hold part of a key and must be dropped.
int write_key(Heap* heap, Value v, int depth, Bytes* out) {
    if (depth > KEY_DEPTH_LIMIT) return RECURSION_LIMIT_EXCEEDED;
    if (!v.is_ref) {
        put_integer(out, v.value);
        return OK;
    }
    // A reference value outside the reference range carries the bits of a float.
    if (!in_ref_range(v.value)) {
        put_float(out, uint32_t(v.value));
        return OK;
    }
    if (is_hash(heap, v)) return write_hash(heap, v, depth, out);
    // Handles are ruled out explicitly and end up as UNSERIALIZABLE_REFERENCE.
    if (is_array(heap, v) && !is_handle(heap, v)) return write_array(heap, v, depth, out);
    return UNSERIALIZABLE_REFERENCE;
}

// ---- Reading keys back (structure only) ----

struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    // Compares with the bytes left before moving, so at never passes end.
    bool take(size_t n) {
        if (size_t(end - at) < n) return false;
        at += n;
        return true;
    }
    bool read_le(int bytes, uint32_t* v) {
        if (end - at < bytes) return false;
        *v = 0;
        for (int i = 0; i < bytes; i++) *v |= uint32_t(at[i]) << (8 * i);
        at += bytes;
        return true;
    }
};

// Consumes one item with everything nested in it, or returns false. It does not check for shortest
// forms or sorted hash entries.
bool read_item(Reader* r, int depth) {
    if (depth > READ_DEPTH_LIMIT || r->at == r->end) return false;
    uint8_t tag = *r->at++;
    int kind = tag & 15;
    uint32_t n = tag >> 4;
    if (kind < 8) {
        // Payload bytes by kind. Kinds 6 and 7 are accepted although put_integer and put_float
        // write only 0 to 5.
        static constexpr int PAYLOAD[8] = {0, 1, 2, 4, 4, 0, 4, 2};
        return n == 0 && r->take(size_t(PAYLOAD[kind]));
    }
    uint32_t count = n;
    if (n == 13 && !r->read_le(1, &count)) return false;
    if (n == 14 && !r->read_le(2, &count)) return false;
    if (n == 15 && !r->read_le(4, &count)) return false;
    if (kind == 8 || kind == 15) {
        // A hash entry is two items; 64 bits hold the doubled count. A count larger than the data
        // ends early, since each item needs at least one byte.
        uint64_t items = kind == 15 ? uint64_t(count) * 2 : count;
        for (uint64_t i = 0; i < items; i++) {
            if (!read_item(r, depth + 1)) return false;
        }
        return true;
    }
    static constexpr int WIDTH[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 1, 2, 4, 0};
    return r->take(size_t(count) * WIDTH[kind]);
}

// True when the bytes hold exactly one well-formed item.
bool key_ok(const uint8_t* bytes, int32_t length) {
    Reader r{bytes, bytes + length};
    return read_item(&r, 0) && r.at == r.end;
}

Value native_serialize_key(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    Bytes key;
    key.reserve(64);
    // The value is the last parameter in both forms. The key is complete before the target is
    // touched, so a value that cannot be written leaves the target unchanged, and a target
    // contained in the value is encoded with its old length.
    int code = write_key(heap, params[count - 1], 0, &key);
    if (code) return error_from_code(heap, error, code);
    if (count == 1) {
        Value result = create_byte_array(heap, key.data(), int32_t(key.size()));
        return result.value ? result : native_fail(heap, error, "out of memory");
    }
    Value target = params[0];
    int32_t length = 0;
    code = get_array_length(heap, target, &length);
    if (!code) code = set_array_length(heap, target, length + int32_t(key.size()));
    if (!code) code = set_array_bytes(heap, target, length, int32_t(key.size()), key.data());
    return code ? error_from_code(heap, error, code) : target;
}

Value compare_ranges(Heap* heap, Value* error, Value a, int32_t a_offset, int32_t a_length,
                     Value b, int32_t b_offset, int32_t b_length) {
    Bytes left;
    Bytes right;
    // Works on copies: each LockedRange goes out of scope before the next is made, so passing the
    // same array twice does not nest them.
    for (auto [array, offset, length, copy] :
         {std::tuple{a, a_offset, a_length, &left}, std::tuple{b, b_offset, b_length, &right}}) {
        LockedRange range(heap, array, offset, length, LOCK_READ);
        if (range.status()) return error_from_code(heap, error, range.status());
        copy->assign(range.bytes(), range.bytes() + length);
    }
    if (!key_ok(left.data(), a_length) || !key_ok(right.data(), b_length)) {
        return native_fail(heap, error, "bad format");
    }
    // Vectors of uint8_t compare as unsigned bytes: 255 (01 FF) against 256 (02 00 01) gives -1.
    return int_value(left < right ? -1 : left == right ? 0 : 1);
}

Value native_serialize_compare_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t a_length = 0;
    int32_t b_length = 0;
    int code = get_array_length(heap, params[0], &a_length);
    if (!code) code = get_array_length(heap, params[1], &b_length);
    if (code) return error_from_code(heap, error, code);
    return compare_ranges(heap, error, params[0], 0, a_length, params[1], 0, b_length);
}

Value native_serialize_compare_6(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // These four are the offsets and lengths; they must be plain integers before their value
    // fields are used.
    for (int i : {1, 2, 4, 5}) {
        if (!is_int_value(params[i])) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    }
    return compare_ranges(heap, error, params[0], params[1].value, params[2].value, params[3],
                          params[4].value, params[5].value);
}

// One function serves both serialize_key entries and tells them apart by its count argument.
const NativeEntry KEY_NATIVES[] = {
    {"serialize_key#1", native_serialize_key},
    {"serialize_key#2", native_serialize_key},
    {"serialize_compare#2", native_serialize_compare_2},
    {"serialize_compare#6", native_serialize_compare_6},
};

}  // namespace

bool register_serialize_key_natives(Heap* heap) {
    return register_natives(heap, KEY_NATIVES);
}
