// The serialisation format (exact bytes, round trips, the strict reader's refusals) and
// copying within and between Heaps.
#include <cstring>

#include "loader/load_script.h"
#include "runtime/debug.h"
#include "runtime/engine.h"
#include "runtime/serialize.h"
#include "tests/unit/natives_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

// The helpers check their calls with EXPECT, so a failing step is recorded and the test goes on.
// They work in the fixture's heap, so a value that has been read back can be compared with its
// source by identity as well as by text.
class SerializeTest : public NativesTest {
protected:
    // A buffer of NONE_VALUE makes serialize_value create a new byte array, whose elements are
    // then narrowed to bytes.
    Bytes bytes_of(Value v) {
        Value buffer = NONE_VALUE;
        EXPECT_EQ(serialize_value(heap, &buffer, v), 0);
        Bytes out;
        for (Value b : elements(buffer)) out.push_back(uint8_t(b.value));
        return out;
    }
    Value byte_array(const Bytes& bytes) {
        return create_byte_array(heap, bytes.data(), int32_t(bytes.size()));
    }
    Value list(std::initializer_list<Value> values) {
        Value array = create_array(heap, 0);
        for (Value v : values) EXPECT_EQ(append_array_elem(heap, array, v), 0);
        return array;
    }
    // Writes v and reads it back into the same heap. The result is a separate structure, so a test
    // can tell a real copy from the original by comparing the two values.
    Value round_trip(Value v) {
        Value buffer = NONE_VALUE;
        EXPECT_EQ(serialize_value(heap, &buffer, v), 0);
        int32_t offset = 0, length = 0;
        EXPECT_EQ(get_array_length(heap, buffer, &length), 0);
        Value out = NONE_VALUE;
        EXPECT_EQ(unserialize_value(heap, buffer, &offset, length, &out), 0);
        return out;
    }
    Value elem(Value array, int32_t i) {
        Value v = NONE_VALUE;
        EXPECT_EQ(get_array_elem(heap, array, i, &v), 0);
        return v;
    }
    // [[[...[]...]]] nested `depth` levels.
    Value nested(int depth) {
        // Each new level is referenced before the previous one is released, so the chain has a
        // holder at every step. The array returned still carries one reference. A depth of 0 gives
        // [], a depth of 2 gives [[[]]].
        Value inner = create_array(heap, 0);
        EXPECT_EQ(ref_value(heap, inner), 0);
        Value outer = inner;
        for (int i = 0; i < depth; i++) {
            Value next = list({outer});
            EXPECT_EQ(ref_value(heap, next), 0);
            unref_value(heap, outer);
            outer = next;
        }
        return outer;
    }
    // Follows element 0 until it meets an empty array, which makes it the inverse of nested. It
    // loops instead of recursing, as the tests use it on 200000 levels; a structure that contains
    // itself would keep it running forever.
    int depth_of(Value v) {
        int depth = 0;
        for (;;) {
            int32_t length = 0;
            EXPECT_EQ(get_array_length(heap, v, &length), 0);
            if (length == 0) return depth;
            v = elem(v, 0);
            depth++;
        }
    }
};

// The low four bits of the first byte are the kind and the high four bits a small count. 0x2C is
// therefore a string (0xC) of 2 characters and 0x1F a hash (0xF) with 1 entry. Numbers are
// little-endian: 300 is 0x012C and is written 2C 01. Negative integers take the four-byte form.
TEST_F(SerializeTest, ExactBytes) {
    Value s = str("ab");
    // Appending -1 widens the elements to 4 bytes, and cutting the length back to 2 does not
    // narrow them. The expected bytes are still those of a one-byte array, so the writer has to go
    // by the values and not by the stored width.
    Value wide = create_array(heap, 0);
    ASSERT_EQ(append_array_elem(heap, wide, iv(1)), 0);
    ASSERT_EQ(append_array_elem(heap, wide, iv(2)), 0);
    ASSERT_EQ(append_array_elem(heap, wide, iv(-1)), 0);
    ASSERT_EQ(set_array_length(heap, wide, 2), 0);  // 4-byte elements holding 1, 2
    Value pair = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, pair, iv(1), iv(2)), 0);
    // Built from raw bits, as a NaN that passes through float arithmetic may change its pattern.
    // The writer must turn it into the quiet NaN 0x7FC00000.
    Value nan = Value{int32_t(0x7F800001), 1};
    const struct {
        Value value;
        Bytes bytes;
    } cases[] = {
        {iv(0), {0x00}},
        {iv(5), {0x01, 0x05}},
        {iv(300), {0x02, 0x2C, 0x01}},
        {iv(70000), {0x03, 0x70, 0x11, 0x01, 0x00}},
        {iv(-1), {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
        {fl(0.0f), {0x05}},
        {fl(-0.0f), {0x04, 0x00, 0x00, 0x00, 0x80}},
        {fl(1.0f), {0x04, 0x00, 0x00, 0x80, 0x3F}},
        {nan, {0x04, 0x00, 0x00, 0xC0, 0x7F}},
        {s, {0x2C, 0x61, 0x62}},
        {str("\xE2\x82\xAC"), {0x1D, 0xAC, 0x20}},
        {create_array(heap, 0), {0x09}},
        {create_hash(heap), {0x0F}},
        {pair, {0x1F, 0x01, 0x01, 0x01, 0x02}},
        {list({s, s}), {0x28, 0x2C, 0x61, 0x62, 0x07, 0x01, 0x00}},
        {list({fl(0.0f), iv(7)}), {0x28, 0x05, 0x01, 0x07}},
        {wide, {0x29, 0x01, 0x02}},
        {ints({70000}), {0x1B, 0x70, 0x11, 0x01, 0x00}},
    };
    // Objects are numbered in the order they are met. In the row with s twice the list is object 0
    // and the string object 1, so the second s is written as the back reference 07 01 00.
    for (const auto& c : cases) {
        SCOPED_TRACE(text(c.value));
        EXPECT_EQ(bytes_of(c.value), c.bytes);
    }
}

// Counts up to 12 fit in the high four bits. The values D, E and F there announce a count of 1, 2
// or 4 bytes, which gives D9 0D for 13 and E9 00 01 for 256.
TEST_F(SerializeTest, CountsTakeTheirShortestForm) {
    const struct {
        int32_t count;
        Bytes head;
    } cases[] = {
        {12, {0xC9}},
        {13, {0xD9, 0x0D}},
        {255, {0xD9, 0xFF}},
        {256, {0xE9, 0x00, 0x01}},
        {65536, {0xF9, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes bytes = bytes_of(create_array(heap, c.count));
        // The arrays are filled with zeros, and each element takes one byte. The size is therefore
        // that of the head plus the count, and only the head needs an exact comparison.
        ASSERT_EQ(bytes.size(), c.head.size() + size_t(c.count));
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + long(c.head.size())), c.head) << c.count;
        EXPECT_EQ(width(round_trip(create_array(heap, c.count))), 1);
    }
}

TEST_F(SerializeTest, RoundTripsKeepSharingAndCycles) {
    Value shared = ints({1, 2});
    Value both = list({shared, shared, str("x"), fl(2.5f), iv(-7)});
    Value back = round_trip(both);
    EXPECT_EQ(text(back), text(both));
    // The array that was listed twice must come back as one array held in two places, and as a new
    // one, not the original.
    EXPECT_EQ(elem(back, 0), elem(back, 1));
    EXPECT_NE(elem(back, 0), shared);

    Value self = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, self, str("self"), self), 0);
    // The hash gets number 0 before its entries are written, so its own value can refer to it with
    // 07 00 00. The 4C before the key means a string of 4 characters.
    EXPECT_EQ(bytes_of(self), (Bytes{0x1F, 0x4C, 's', 'e', 'l', 'f', 0x07, 0x00, 0x00}));
    Value copy = round_trip(self);
    Value inner;
    ASSERT_EQ(get_hash_elem(heap, copy, str("self"), &inner), 0);
    EXPECT_EQ(inner, copy);
    EXPECT_NE(copy, self);

    // The reader must choose the narrowest width that holds the data: 4 bytes for a character
    // beyond 0xFFFF and for 70000, 2 bytes for 300.
    Value widths = round_trip(list({str("\xF0\x9F\x98\x80"), ints({70000}), ints({300})}));
    EXPECT_EQ(width(elem(widths, 0)), 4);
    EXPECT_TRUE(is_string(heap, elem(widths, 0)));
    EXPECT_EQ(width(elem(widths, 1)), 4);
    EXPECT_EQ(width(elem(widths, 2)), 2);
}

TEST_F(SerializeTest, DeepNestingNeedsNoRecursion) {
    // Deep enough to exhaust an ordinary call stack if the writer, the reader or the deep clone
    // called itself for each level.
    const int depth = 200000;
    Value deep = nested(depth);
    Value back = round_trip(deep);
    EXPECT_EQ(depth_of(back), depth);
    Value copy = NONE_VALUE;
    ASSERT_EQ(clone_value(heap, deep, true, &copy), 0);
    EXPECT_EQ(depth_of(copy), depth);
}

TEST_F(SerializeTest, BackReferencesBeyondSixteenBits) {
    // The outer array is object 0 and element i is object i + 1, so element 69999 has number
    // 70000. That is 0x11170, too large for the two-byte back reference of kind 7, so kind 6 with
    // four bytes must be used.
    Value items = create_array(heap, 70000);
    ASSERT_EQ(ref_value(heap, items), 0);
    for (int32_t i = 0; i < 70000; i++) ASSERT_EQ(set_array_elem(heap, items, i, ints({})), 0);
    Value last = elem(items, 69999);
    ASSERT_EQ(append_array_elem(heap, items, last), 0);
    Bytes bytes = bytes_of(items);
    EXPECT_EQ(Bytes(bytes.end() - 5, bytes.end()), (Bytes{0x06, 0x70, 0x11, 0x01, 0x00}));
    Value back = round_trip(items);
    EXPECT_EQ(elem(back, 70000), elem(back, 69999));
}

// A value has one accepted encoding, so a longer form of something that fits a shorter one is an
// error just like cut-off input. For example, 255 has to be written 01 FF and not 02 FF 00, and a
// four-byte array is accepted only if an element needs that width.
TEST_F(SerializeTest, TheReaderRefusesEveryNonCanonicalForm) {
    const Bytes refused[] = {
        {},                                   // nothing to read
        {0x01, 0x00},                         // integer kind 1 holding 0
        {0x08},                               // value array of count 0
        {0x1A, 0x01, 0x00},                   // 2-byte array whose elements fit one byte
        {0x1B, 0x01, 0x01, 0x00, 0x00},       // 4-byte array whose elements fit two bytes
        {0x2F, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00},  // repeated hash key
        {0x11, 0x05},                         // N set on a scalar kind
        {0x02, 0xFF, 0x00},                   // 255 in the two-byte form
        {0x03, 0xFF, 0xFF, 0x00, 0x00},       // 65535 in the four-byte form
        {0x04, 0x00, 0x00, 0x00, 0x00},       // +0.0 in the float form
        {0x04, 0x01, 0x00, 0x00, 0x00},       // a pattern that would be a reference
        {0x04, 0x01, 0x00, 0x00, 0x80},       // a negative denormal
        {0x04, 0x01, 0x00, 0x80, 0x7F},       // a NaN other than the quiet one
        {0x07, 0x00, 0x00},                   // back reference before any object
        {0x06, 0xFF, 0xFF, 0x00, 0x00},       // small object number in the long form
        {0x18, 0x01},                         // value array without any flagged element
        {0xD9, 0x05, 1, 2, 3, 4, 5},          // count 5 in the one-byte form
        {0xE9, 0x10, 0x00},                   // count 16 in the two-byte form
        {0x2C, 0x61},                         // truncated string
        {0x1D},                               // truncated 2-byte string
        {0x1F, 0x01},                         // hash missing its value
        {0x0D},                               // empty 2-byte string
        {0xF8, 0xFF, 0xFF, 0xFF, 0x7F},       // a count far beyond the bytes
        {0x28, 0x05},                         // value array missing an element
    };
    for (const Bytes& bytes : refused) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(error_of("unserialize#1", {byte_array(bytes)}), "bad format");
    }
    // With length 3 the value 5 ends after two bytes and one byte is left over, which is refused.
    // Length 2 covers the value exactly and succeeds.
    EXPECT_EQ(error_of("unserialize#3", {byte_array({0x01, 0x05, 0x00}), iv(0), iv(3)}), "bad format");
    EXPECT_EQ(call("unserialize#3", {byte_array({0x01, 0x05, 0x00}), iv(0), iv(2)}).value, iv(5));
}

TEST_F(SerializeTest, NativeFormsAndTheirMessages) {
    Value buffer = call("serialize#1", {iv(5)}).value;
    EXPECT_EQ(ints_of(buffer), (std::vector<int32_t>{1, 5}));
    // The two-parameter form appends to the given buffer and returns it. The buffer now holds 01
    // 05 2C 61 62, and the offsets below refer to these five bytes.
    EXPECT_EQ(call("serialize#2", {buffer, str("ab")}).value, buffer);
    EXPECT_EQ(call("unserialize#1", {byte_array({0x2C, 'a', 'b'})}).value.is_ref, 1);
    // The holder's first element is the offset to start from. Reading starts at 2, past the
    // integer, and leaves 5 there, the position after the string, so repeated calls walk through a
    // buffer with several values.
    Value holder = ints({2});
    Value second = call("unserialize#2", {buffer, holder}).value;
    EXPECT_EQ(text_of(second), "ab");
    EXPECT_EQ(ints_of(holder), (std::vector<int32_t>{5}));
    EXPECT_EQ(text_of(call("unserialize#3", {buffer, iv(2), iv(3)}).value), "ab");
    // A buffer parameter of 0 means that there is none yet, and a new one is created. Another
    // integer is refused, as the row with 5 below shows.
    Value fresh = call("serialize#2", {iv(0), iv(300)}).value;
    EXPECT_EQ(ints_of(fresh), (std::vector<int32_t>{2, 0x2C, 1}));

    Value weak;
    ASSERT_EQ(create_weak_ref(heap, buffer, NONE_VALUE, nullptr, &weak), 0);
    const struct {
        const char* key;
        std::vector<Value> params;
        const char* message;
    } cases[] = {
        {"serialize#1", {weak}, "unserializable reference occurred"},
        {"serialize#1", {Value{FUNCREF_BASE + 1, 1}}, "unserializable reference occurred"},
        {"serialize#1", {list({iv(1), weak})}, "unserializable reference occurred"},
        {"serialize#2", {create_array(heap, 0), Value{0x7000, 1}}, "unserializable reference occurred"},
        {"serialize#2", {ints({300}), iv(1)}, "invalid byte array"},
        {"serialize#2", {iv(5), iv(1)}, "invalid array access"},
        {"unserialize#1", {ints({300})}, "invalid byte array"},
        {"unserialize#1", {iv(1)}, "invalid array access"},
        {"unserialize#2", {buffer, iv(0)}, "off_ref must be an array"},
        {"unserialize#2", {buffer, ints({})}, "off_ref must have at least one integer element"},
        {"unserialize#2", {buffer, list({fl(1)})}, "off_ref must have at least one integer element"},
        {"unserialize#2", {buffer, ints({-1})}, "array out of bounds access"},
        {"unserialize#3", {buffer, fl(0), iv(1)}, "off must be an integer"},
        {"unserialize#3", {buffer, iv(0), fl(1)}, "len must be an integer"},
        {"unserialize#3", {buffer, iv(4), iv(3)}, "array out of bounds access"},
    };
    // In the last row offset 4 plus length 3 reaches 7, beyond the five bytes of buffer. The value
    // 0x7000 with the reference flag refers to nothing in this heap and is refused like a weak
    // reference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(error_of(c.key, c.params), c.message);
    }
    // A failed serialisation leaves the buffer as it was.
    Value kept = ints({7});
    // The long string comes before the weak reference, so the buffer has probably already grown
    // when the writer meets the value it cannot write. Its old length must then be restored.
    EXPECT_EQ(error_of("serialize#2", {kept, list({str("long enough to grow"), weak})}),
              "unserializable reference occurred");
    EXPECT_EQ(ints_of(kept), (std::vector<int32_t>{7}));
    // A string holding a flagged element cannot be written.
    Value flagged = str("ab");
    // The bits of 0.0 are all zero, so only the flag distinguishes this element from the character
    // 0.
    ASSERT_EQ(set_array_elem(heap, flagged, 1, fl(0.0f)), 0);
    EXPECT_EQ(error_of("serialize#1", {flagged}), "unserializable reference occurred");
}

// ---- Copying ----

TEST_F(SerializeTest, ShallowAndDeepClones) {
    Value inner = ints({1});
    Value outer = list({inner, str("s"), iv(3)});
    Value shallow = call("clone#1", {outer}).value;
    EXPECT_NE(shallow, outer);
    // The shallow clone is a new outer array that holds the same inner array, while the deep clone
    // below has its own inner array with equal contents.
    EXPECT_EQ(elem(shallow, 0), inner);
    Value deep = call("clone_deep#1", {outer}).value;
    EXPECT_NE(elem(deep, 0), inner);
    EXPECT_EQ(text(deep), text(outer));
    EXPECT_EQ(call("clone#1", {iv(4)}).value, iv(4));
    Value cs;
    ASSERT_EQ(get_const_string(heap, heap, str("c"), 0, -1, &cs), 0);
    // A constant string is its own clone even in a deep copy, because equal constant strings
    // within a heap are one value.
    EXPECT_EQ(call("clone_deep#1", {cs}).value, cs);
    Value string_copy = call("clone#1", {str("abc")}).value;
    EXPECT_TRUE(is_string(heap, string_copy));
    Value hash = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, hash, str("k"), inner), 0);
    Value hash_copy = call("clone#1", {hash}).value;
    Value found;
    // A shallow clone of a hash keeps the values of the entries, so the array found under k is the
    // original one.
    ASSERT_EQ(get_hash_elem(heap, hash_copy, str("k"), &found), 0);
    EXPECT_EQ(found, inner);
    EXPECT_EQ(error_of("clone#1", {Value{0x7000, 1}}), "unserializable reference occurred");
}

TEST_F(SerializeTest, DeepClonesOfSelfContainingStructures) {
    Value self = create_array(heap, 1);
    ASSERT_EQ(set_array_elem(heap, self, 0, self), 0);
    Value copy = call("clone_deep#1", {self}).value;
    EXPECT_NE(copy, self);
    // The copy must contain itself and not the original. This works only if a copy is remembered
    // before its contents are copied; otherwise the cloning would go round without end.
    EXPECT_EQ(elem(copy, 0), copy);

    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, iv(1), h), 0);
    Value hc = call("clone_deep#1", {h}).value;
    Value inner;
    ASSERT_EQ(get_hash_elem(heap, hc, iv(1), &inner), 0);
    EXPECT_EQ(inner, hc);
}

// A hash key that shares a part with something copied before it must be complete when it
// is hashed: the copy of {[1, 2]: 5} is found again by an equal key.
TEST_F(SerializeTest, HashKeysAreCompleteWhenInserted) {
    // x is both the first element of the outer list and a part of the hash key, so its copy
    // already exists when the key is copied. A key inserted before its parts were filled in would
    // be stored under the wrong hash.
    Value x = ints({1, 2});
    Value key = list({x});
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, key, iv(5)), 0);
    Value both = list({x, h});
    // Runs the same checks on a deep clone and on a serialised copy, since both rebuild hashes.
    for (Value copy : {call("clone_deep#1", {both}).value, round_trip(both)}) {
        Value found = NONE_VALUE;
        // The lookup key is built afresh and shares nothing with the copy, so it can only be found
        // by its contents.
        EXPECT_EQ(get_hash_elem(heap, elem(copy, 1), list({ints({1, 2})}), &found), 0);
        EXPECT_EQ(found, iv(5));
        Value copied_key = NONE_VALUE, value;
        int32_t position = 0;
        // The lookup does not hand out the stored key, so the iterator is used to fetch it;
        // position starts at 0 for the first entry.
        ASSERT_TRUE(iter_hash(heap, elem(copy, 1), &copied_key, &value, &position));
        EXPECT_EQ(elem(copied_key, 0), elem(copy, 0));  // still shared
    }
}

TEST_F(SerializeTest, WeakReferencesCopyByTheirRules) {
    Value target = ints({1});
    Value container = ints({});
    Value weak;
    ASSERT_EQ(create_weak_ref(heap, target, container, nullptr, &weak), 0);
    // The weak reference comes before its target in the list, so it is reached before the target's
    // own place in the copy. It must still end up pointing at the copied target, not at the
    // original or at a second copy.
    Value holder = list({weak, target, container});
    Value copy = call("clone_deep#1", {holder}).value;
    Value copied_weak = elem(copy, 0), copied_target;
    ASSERT_TRUE(is_weak_ref(heap, copied_weak));
    EXPECT_NE(copied_weak, weak);
    ASSERT_EQ(get_weak_ref(heap, copied_weak, &copied_target), 0);
    EXPECT_EQ(copied_target, elem(copy, 1));

    Value gone = ints({2});
    Value empty_source;
    ASSERT_EQ(create_weak_ref(heap, gone, NONE_VALUE, nullptr, &empty_source), 0);
    // The weak reference is held but gone is not, so the collection empties the reference before
    // it is cloned. The clone must then be a new, equally empty weak reference.
    ASSERT_EQ(ref_value(heap, empty_source), 0);
    collect_heap(heap);
    Value empty_copy = call("clone_deep#1", {empty_source}).value;
    ASSERT_TRUE(is_weak_ref(heap, empty_copy));
    EXPECT_NE(empty_copy, empty_source);
    // Starts as 1 so that the comparison below shows that get_weak_ref really stored NONE_VALUE.
    Value nothing = iv(1);
    ASSERT_EQ(get_weak_ref(heap, empty_copy, &nothing), 0);
    EXPECT_EQ(nothing, NONE_VALUE);
}

namespace {

// A value handle that keeps one script value, for the copy-references protocol.
struct Box {
    // Belongs to the heap that owns the handle. It must be marked on collection and replaced when
    // the handle is copied to another heap.
    Value value;
};

// Copying takes two steps. HANDLE_OP_COPY makes a new box that still holds the source heap's
// value, and HANDLE_OP_COPY_REFS then replaces that value in place with its copy from the clone
// context. HANDLE_OP_MARK_REFS reports the value to the collector, which could not otherwise see
// it inside the C++ object.
void* box_callback(Heap* heap, int operation, void* pointer, void* argument) {
    auto* box = static_cast<Box*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE: delete box; return nullptr;
        case HANDLE_OP_COPY: return new Box{box->value};
        case HANDLE_OP_MARK_REFS: mark_ref(heap, box->value); return nullptr;
        case HANDLE_OP_COPY_REFS:
            (void)clone_context_copy(static_cast<CloneContext*>(argument), box->value, &box->value);
            return nullptr;
        default: return nullptr;
    }
}

const char* const ADDER = "function add(a, b) { return a + b; }\n";

// The name it is asked for is lib, without the extension, although the function reference records
// lib.orl. The script is loaded as lib.orl so that its name matches the recorded one. Other names
// give null.
Script* load_adder(Heap* heap, const char* name, Value* error, void*) {
    if (std::strcmp(name, "lib") != 0) return nullptr;
    return load_script(heap, ADDER, "lib.orl", error, nullptr, nullptr);
}

}  // namespace

// Adds a second heap. A reference value means something only in the heap it came from, so the
// tests read each copy through the heap it was made for.
class CrossHeapTest : public SerializeTest {
protected:
    Heap* other = create_heap();
    ~CrossHeapTest() override { destroy_heap(other); }
};

TEST_F(CrossHeapTest, FunctionReferencesTravelUnresolvedAndBack) {
    Value error = NONE_VALUE;
    Script* lib = load_script(heap, ADDER, "lib.orl", &error, nullptr, nullptr);
    ASSERT_NE(lib, nullptr);
    Value add = get_function(heap, lib, "add#2");
    Value holder = list({add, str("tag")});

    Value there = NONE_VALUE;
    // With no loader given, the reference cannot be bound to a function in the other heap. The
    // clone still succeeds, and the copy carries the script and function names instead.
    ASSERT_EQ(clone_between(other, heap, holder, &there, nullptr, nullptr, &error), 0);
    Value unresolved;
    ASSERT_EQ(get_array_elem(other, there, 0, &unresolved), 0);
    const char *script_name, *function_name;
    ASSERT_TRUE(get_unresolved_funcref(other, unresolved, &script_name, &function_name));
    EXPECT_STREQ(script_name, "lib.orl");
    EXPECT_STREQ(function_name, "add#2");

    // Back into the first Heap, whose script is already loaded.
    Value back = NONE_VALUE;
    // refuse_loading would make the clone fail if it were asked for a script. Success therefore
    // shows that lib.orl was found among the scripts already loaded, and the result is the very
    // same reference as add.
    ASSERT_EQ(clone_between(heap, other, there, &back, refuse_loading, nullptr, &error), 0);
    EXPECT_EQ(elem(back, 0), add);
    CallResult sum = call("funcref_call#2", {elem(back, 0), ints({20, 22})});
    EXPECT_EQ(sum.value, iv(42));

    // Into a third Heap through a loader, and a refused load.
    Heap* third = create_heap();
    Value loaded = NONE_VALUE;
    // Starts from the unresolved reference in the other heap. The loader supplies the script, so
    // the copy is a function that can be called at once: 1 + 2 gives 3.
    ASSERT_EQ(clone_between(third, other, unresolved, &loaded, load_adder, nullptr, &error), 0);
    Value args[] = {iv(1), iv(2)};
    Value call_error = NONE_VALUE;
    EXPECT_EQ(call_function(third, loaded, 2, &call_error, args), iv(3));
    destroy_heap(third);
    Heap* fourth = create_heap();
    Value load_error = NONE_VALUE, none = NONE_VALUE;
    // Unlike a null loader, which leaves the reference unresolved, a loader that refuses makes the
    // whole clone fail and fills in the error value.
    EXPECT_EQ(clone_between(fourth, heap, add, &none, refuse_loading, nullptr, &load_error),
              FUNCREF_LOAD_ERROR);
    EXPECT_NE(load_error, NONE_VALUE);
    destroy_heap(fourth);
}

TEST_F(CrossHeapTest, ConstStringsSharedArraysAndHandles) {
    Value cs;
    ASSERT_EQ(get_const_string(heap, heap, str("name"), 0, -1, &cs), 0);
    Value shared = create_shared_array(heap, 4, 1);
    ASSERT_EQ(set_array_elem(heap, shared, 0, iv(9)), 0);
    // The two handles differ in what they can do: boxed has a callback that knows how to copy it,
    // plain has only a function to free it. Only the first can be cloned, which the last check of
    // this test relies on.
    Value boxed = create_value_handle(heap, 1000, new Box{ints({1, 2})}, box_callback);
    Value plain = create_handle(heap, 1001, new int(0), [](void* p) { delete static_cast<int*>(p); });
    Value holder = list({cs, shared, boxed, cs});
    Value error = NONE_VALUE, copy = NONE_VALUE;
    ASSERT_EQ(clone_between(other, heap, holder, &copy, nullptr, nullptr, &error), 0);
    Value copied_cs, copied_shared, copied_box, again;
    ASSERT_EQ(get_array_elem(other, copy, 0, &copied_cs), 0);
    ASSERT_EQ(get_array_elem(other, copy, 1, &copied_shared), 0);
    ASSERT_EQ(get_array_elem(other, copy, 2, &copied_box), 0);
    ASSERT_EQ(get_array_elem(other, copy, 3, &again), 0);
    EXPECT_TRUE(is_const_string(other, copied_cs));
    EXPECT_EQ(copied_cs, again);
    Value interned;
    // Asking the other heap for a constant string with the same text returns the value the clone
    // produced, so the clone entered it into that heap's own set of constant strings.
    ASSERT_EQ(get_const_string(other, heap, cs, 0, -1, &interned), 0);
    EXPECT_EQ(interned, copied_cs);
    int32_t type;
    // Both heaps see the same header address, so the storage is shared and not copied. The count
    // of 2 below stands for one holder in each heap.
    EXPECT_EQ(get_shared_array_header(other, copied_shared, -1, &type),
              get_shared_array_header(heap, shared, -1, &type));
    EXPECT_EQ(call("array_get_shared_count#1", {shared}).value, iv(2));
    auto* box = static_cast<Box*>(get_handle(other, copied_box, 1000, &type));
    ASSERT_NE(box, nullptr);
    char* box_text = nullptr;
    int32_t length = 0;
    // Converting the boxed value through the other heap works only if its array was copied there
    // too. The text buffer belongs to the caller and is freed below.
    ASSERT_EQ(to_string(other, box->value, false, &box_text, &length), 0);
    EXPECT_STREQ(box_text, "[1, 2]");
    std::free(box_text);
    EXPECT_EQ(clone_between(other, heap, plain, &copy, nullptr, nullptr, &error),
              UNSERIALIZABLE_REFERENCE);
}

// ---- Memory exhaustion ----

// Fails the 1st, 2nd, 3rd ... allocation of an operation until it succeeds; every failure
// must be a clean OUT_OF_MEMORY that leaves the Heap's accounting consistent.
TEST_F(SerializeTest, EveryAllocationFailureIsClean) {
    Value shared = ints({1, 2});
    Value h = create_hash(heap);
    ASSERT_EQ(set_hash_elem(heap, h, str("self"), h), 0);
    // Combines a shared array, a hash that contains itself, a two-byte string, a float and a
    // four-byte array, so that the failures hit many different steps of each operation.
    Value data = list({shared, shared, h, str("\xE2\x82\xAC"), fl(2.5f), ints({70000})});
    ASSERT_EQ(ref_value(heap, data), 0);
    Bytes bytes = bytes_of(data);
    Value input = byte_array(bytes);
    ASSERT_EQ(ref_value(heap, input), 0);
    const char* operations[] = {"serialize", "unserialize", "clone_deep", "clone"};
    for (const char* operation : operations) {
        SCOPED_TRACE(operation);
        // Starts as OUT_OF_MEMORY so that the loop runs at least once. The limit of 10000 ends the
        // loop if the operation never succeeds, and the check after it then fails.
        int code = OUT_OF_MEMORY;
        int64_t n = 1;
        for (; code == OUT_OF_MEMORY && n < 10000; n++) {
            Value out = NONE_VALUE;
            int32_t offset = 0;
            // The n-th allocation from here on fails. The countdown is set to 0 again right after
            // the operation, so that the cleanup and the checks run with normal allocation.
            debug_switches.fail_allocation_countdown = n;
            // The first letter tells the operations apart. For the two clones, index 5 is the
            // underscore in clone_deep and the terminating zero in clone, which selects deep or
            // shallow.
            if (operation[0] == 's') code = serialize_value(heap, &out, data);
            else if (operation[0] == 'u') code = unserialize_value(heap, input, &offset, int32_t(bytes.size()), &out);
            else code = clone_value(heap, data, operation[5] == '_', &out);
            debug_switches.fail_allocation_countdown = 0;
            // Partial results may still be held as temporary roots. These are dropped first so
            // that the collection can free what the failed attempt left behind; only then is the
            // recounted size compared with the running total.
            clear_temp_roots(heap);
            collect_heap(heap);
            EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap)) << n;
        }
        EXPECT_EQ(code, 0) << n;
        // n is increased once more after the successful round. If the first attempt had succeeded
        // it would be 2 here, while one refused allocation already makes it 3.
        EXPECT_GT(n, 2);  // at least one allocation was refused
    }
    // The source must be unchanged after all the failed attempts, so it still serialises to the
    // same bytes.
    EXPECT_EQ(bytes_of(data), bytes);
}
