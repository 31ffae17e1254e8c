// The byte format of values: the writer and the strict reader. Both walk nested arrays and
// hashes with an explicit stack of open containers, one item per step, so the depth of the
// data never reaches the machine stack. Object numbers are given in tag order: the writer
// keeps a map from slot to number, the reader a list from number to object.
#include "runtime/serialize.h"

#include <bit>
#include <cstring>

#include "runtime/array.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"
#include "runtime/serialize_util.h"

// Turns a value into a byte sequence and back again. serialize_value lets a Writer fill a byte
// stack of its own and then stores the result in a new or existing byte array; unserialize_value
// runs a Reader over a range of such an array. An item starts with a tag byte: the low four bits
// are its kind, the high four bits a count for kinds 8 to 15. Both sides must number an object
// when its tag is handled, before its contents, because a backreference is nothing but that
// number. The reader refuses longer encodings where a shorter one exists.
static_assert(std::endian::native == std::endian::little, "payloads are copied as stored");

namespace {

// These numbers are the stored format, so changing one makes existing data unreadable. They must
// fit in four bits, and their order matters: kinds below KIND_VALUES carry no count, and the
// element width is added to KIND_ARRAY8 or KIND_STRING8.
enum Kind : uint8_t {
    KIND_ZERO = 0,
    KIND_INT8 = 1,
    KIND_INT16 = 2,
    KIND_INT32 = 3,
    KIND_FLOAT = 4,
    KIND_FLOAT_ZERO = 5,
    KIND_BACKREF32 = 6,
    KIND_BACKREF16 = 7,
    KIND_VALUES = 8,
    KIND_ARRAY8 = 9,    // 10 and 11: 2- and 4-byte elements
    KIND_STRING8 = 12,  // 13 and 14: 2- and 4-byte elements
    KIND_HASH = 15,
};

constexpr uint32_t FLOAT_EXPONENT = 0x7F800000u;
constexpr uint32_t FLOAT_MANTISSA = 0x7FFFFFu;
constexpr uint32_t FLOAT_QUIET = 0x400000u;

// Offset of an element width within the array or string kinds. A string of 4-byte elements gets 12
// + 2 = 14, and read_elements undoes this with 1 << (14 - 12) = 4.
int width_code(int width) { return width == 1 ? 0 : width == 2 ? 1 : 2; }

// ---- Writer ----

// An array or hash whose items are being written: arrays step through elements, hashes
// through key and value words of their insertion-order list (2 per entry).
struct WriteFrame {
    // The slot index is kept, not a pointer; step looks the slot up again each time.
    uint32_t slot;
    bool hash;
    int64_t cursor;
    // For a hash this covers the whole insertion-order list, removed entries included, so it can
    // exceed twice the live count written in the tag.
    int64_t end;
};

class Writer {
public:
    explicit Writer(Heap* heap) : heap_(heap) {}

    // Writes the root item, then steps until no container is open. After an error the bytes
    // gathered so far are incomplete and must not be used.
    int write(Value value) {
        int error = write_item(value);
        while (!error && !frames_.empty()) error = step();
        return error;
    }
    WorkStack<uint8_t>& bytes() { return out_; }

private:
    int put(uint8_t byte) { return out_.push(byte) ? OK : OUT_OF_MEMORY; }
    // Emits the low `width` bytes of the word, lowest first, which relies on the little-endian
    // check above.
    int put_word(uint32_t word, int width) {
        uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        return out_.append(bytes, size_t(width)) ? OK : OUT_OF_MEMORY;
    }

    // A tag with a count: inline up to 12, else in the narrowest of 1, 2 or 4 more bytes.
    int put_tag(int kind, uint32_t count) {
        // Three elements of kind 8 give the single byte 0x38. A count of 300 needs two bytes, so
        // the tag is 0xE8, followed by 0x2C 0x01.
        if (count <= 12) return put(uint8_t(count << 4 | kind));
        int width = width_for(count);
        int error = put(uint8_t((width == 1 ? 13 : width == 2 ? 14 : 15) << 4 | kind));
        return error ? error : put_word(count, width);
    }

    int put_int(int32_t n) {
        // The width is chosen from the unsigned pattern, so 200 takes one payload byte while -1,
        // as 0xFFFFFFFF, takes four.
        uint32_t word = uint32_t(n);
        if (word == 0) return put(KIND_ZERO);
        int width = width_for(word);
        int error = put(uint8_t(width == 1 ? KIND_INT8 : width == 2 ? KIND_INT16 : KIND_INT32));
        return error ? error : put_word(word, width);
    }

    // Denormal patterns keep only their sign and every NaN becomes the quiet one of its sign,
    // so the reader's rules hold for whatever the value held.
    int put_float(uint32_t bits) {
        // A zero exponent means zero or a denormal. Negative zero keeps its sign bit and is
        // therefore written in full; only the all-zero pattern uses the short KIND_FLOAT_ZERO.
        if ((bits & FLOAT_EXPONENT) == 0) bits &= 0x80000000u;
        if ((bits & FLOAT_EXPONENT) == FLOAT_EXPONENT && (bits & FLOAT_MANTISSA))
            bits = (bits & 0x80000000u) | FLOAT_EXPONENT | FLOAT_QUIET;
        if (bits == 0) return put(KIND_FLOAT_ZERO);
        int error = put(KIND_FLOAT);
        return error ? error : put_word(bits, 4);
    }

    int write_item(Value v) {
        if (!v.is_ref) return put_int(v.value);
        // A flagged word is an object only inside the reference range; outside it the word is the
        // bit pattern of a float.
        if (!in_ref_range(v.value)) return put_float(uint32_t(v.value));
        return write_object(v);
    }

    int write_object(Value v) {
        ObjectSlot* slot = live_slot(heap_, v);
        if (!slot || slot_is_handle(slot)) return UNSERIALIZABLE_REFERENCE;
        uint32_t index = uint32_t(v.value);
        if (uint32_t* number = numbers_.find(index)) {
            // Number 0 also takes two bytes: there is no shorter backreference, and the reader
            // refuses the 4-byte form for numbers up to 0xFFFF.
            if (*number <= 0xFFFF) {
                int error = put(KIND_BACKREF16);
                return error ? error : put_word(*number, 2);
            }
            int error = put(KIND_BACKREF32);
            return error ? error : put_word(*number, 4);
        }
        // The number is recorded before any content is written, so an array that contains itself
        // meets its own entry and becomes a backreference instead of endless nesting.
        if (!numbers_.insert(index, next_number_++)) return OUT_OF_MEMORY;
        if (slot_is_hash(slot)) {
            int error = put_tag(KIND_HASH, uint32_t(slot->length));
            if (error || slot->length == 0) return error;
            // slot->type is the number of entries in the insertion-order list here, while
            // slot->length counts the live ones.
            return frames_.push({index, true, 0, int64_t(slot->type) * 2}) ? OK : OUT_OF_MEMORY;
        }
        bool string = slot->flags & SLOT_STRING;
        // An empty array has no reference bits, so it goes to write_elements and never becomes a
        // KIND_VALUES of count 0, which the reader refuses.
        bool references = !(slot->flags & SLOT_SHARED) && any_reference_bit(slot);
        if (references) {
            if (string) return UNSERIALIZABLE_REFERENCE;
            int error = put_tag(KIND_VALUES, uint32_t(slot->length));
            if (error) return error;
            return frames_.push({index, false, 0, slot->length}) ? OK : OUT_OF_MEMORY;
        }
        return write_elements(slot, string);
    }

    static bool any_reference_bit(const ObjectSlot* slot) {
        // Bits beyond the length are ignored. With 40 elements, word 0 is tested whole and word 1
        // under the mask 0xFF.
        uint32_t length = uint32_t(slot->length), full = length / 32;
        for (uint32_t w = 0; w < full; w++)
            if (slot->bits[w]) return true;
        if (length % 32) return (slot->bits[full] & ((1u << (length % 32)) - 1)) != 0;
        return false;
    }

    // A plain array or string in the narrowest width that holds every element.
    int write_elements(const ObjectSlot* slot, bool string) {
        uint32_t length = uint32_t(slot->length);
        int source_width = array_width(slot), width = 1;
        if (source_width > 1) {
            uint32_t largest = 0;
            // The scan stops at the first element above 0xFFFF, since the width is then 4 whatever
            // follows. Elements 1 and 300 stored as 4-byte words are written with width 2.
            for (uint32_t i = 0; i < length && largest <= 0xFFFF; i++) {
                uint32_t word = read_raw(slot, i);
                if (word > largest) largest = word;
            }
            width = width_for(largest);
        }
        int error = put_tag((string ? KIND_STRING8 : KIND_ARRAY8) + width_code(width), length);
        if (error) return error;
        if (width == source_width)
            return out_.append(static_cast<const uint8_t*>(slot->data), size_t(length) * width)
                       ? OK
                       : OUT_OF_MEMORY;
        // Room for the whole payload is reserved first, which is why the result of each put_word
        // in the loop can be dropped.
        if (!out_.reserve(out_.size() + size_t(length) * width)) return OUT_OF_MEMORY;
        for (uint32_t i = 0; i < length; i++) (void)put_word(read_raw(slot, i), width);
        return OK;
    }

    // Writes the next item of the innermost open container, or closes it.
    int step() {
        WriteFrame& frame = frames_.top();
        const ObjectSlot* slot = &heap_->slots[frame.slot];
        if (!frame.hash) {
            if (frame.cursor == frame.end) {
                frames_.pop();
                return OK;
            }
            // The cursor advances before the item is written: write_object may push a frame and
            // move the stack's storage, so `frame` must not be touched afterwards.
            uint32_t i = uint32_t(frame.cursor++);
            uint32_t word = read_raw(slot, i);
            if (!ref_bit(slot->bits, i)) return put_int(int32_t(word));
            if (is_real_reference(array_width(slot), word)) return write_object(Value{int32_t(word), 1});
            return put_float(word);
        }
        while (frame.cursor < frame.end) {
            // An even cursor stands for a key and the following odd one for its value. If the
            // entry at cursor 4 was removed, the cursor goes to (4 / 2 + 1) * 2 = 6, the next key.
            int64_t cursor = frame.cursor++;
            uint32_t w = hash_order_entry(slot, uint32_t(cursor / 2)) * 2;
            if (!hash_used(slot, w) || !hash_live(slot, w)) {
                frame.cursor = (cursor / 2 + 1) * 2;  // a removed entry: skip both words
                continue;
            }
            return write_item(hash_word(slot, w + uint32_t(cursor % 2)));
        }
        frames_.pop();
        return OK;
    }

    Heap* heap_;
    WorkStack<uint8_t> out_;
    WorkStack<WriteFrame> frames_;
    // Holds objects already finished as well as open ones, so an array reached by two paths is
    // written once and stays one object after reading.
    SlotMap<uint32_t> numbers_;
    uint32_t next_number_ = 0;
};

// ---- Reader ----

// An array (kind 8) or hash whose items are being read. A hash holds its key until the
// value's tag has been read, then inserts the pair.
struct ReadFrame {
    uint32_t slot;
    bool hash;
    // Floats count as flagged too. An array without any flagged element must come as a plain array
    // kind, so step refuses it when the container closes.
    bool saw_reference;  // kind 8 must hold at least one flagged element
    bool have_key;
    uint32_t index;
    uint32_t count;
    Value key;
};

class Reader {
public:
    // `end` is an offset from `data`, like the position, not a length counted from the start of
    // the read.
    Reader(Heap* heap, const uint8_t* data, size_t end) : heap_(heap), data_(data), end_(end) {}

    // The start must not lie above end_, otherwise the unsigned subtraction in remaining() wraps;
    // unserialize_value checks this beforehand.
    int read(size_t start, Value* out) {
        position_ = start;
        int error = read_item(out);
        while (!error && !frames_.empty()) error = step();
        return error;
    }
    size_t position() const { return position_; }

private:
    size_t remaining() const { return end_ - position_; }

    bool take(int width, uint32_t* word) {
        if (remaining() < size_t(width)) return false;
        *word = 0;
        // The word was zeroed, so a narrow payload is zero-extended: the byte 0xC8 reads as 200,
        // not as a negative number.
        std::memcpy(word, data_ + position_, size_t(width));
        position_ += size_t(width);
        return true;
    }

    // The count of kinds 8 to 15, which must be given in its shortest form.
    bool take_count(int n, uint32_t* count) {
        if (n <= 12) {
            *count = uint32_t(n);
            return true;
        }
        int width = n == 13 ? 1 : n == 14 ? 2 : 4;
        // Tag 0xD8 followed by 13 is accepted, but followed by 12 it is refused, because 12 fits
        // inside the tag.
        return take(width, count) && width_for(*count) == width && *count > 12;
    }

    // An integer payload that needs exactly its width.
    int read_int(int width, Value* out) {
        uint32_t word;
        // Zero has its own kind, and a KIND_INT16 holding 200 is refused because one byte would
        // do.
        if (!take(width, &word) || word == 0 || width_for(word) != width) return BAD_FORMAT;
        *out = int_value(int32_t(word));
        return OK;
    }

    int read_float(Value* out) {
        uint32_t bits;
        // A flagged word in the reference range would be taken for an object, so it cannot pass as
        // a float. The sign is masked off first so that the negative patterns are refused as well.
        if (!take(4, &bits) || bits == 0 || in_ref_range(int32_t(bits & 0x7FFFFFFFu)))
            return BAD_FORMAT;
        uint32_t mantissa = bits & FLOAT_MANTISSA;
        // With all exponent bits set, only infinity (mantissa 0) and the quiet NaN that put_float
        // produces are accepted: 0x7FC00000 passes, 0x7F800001 does not.
        if ((bits & FLOAT_EXPONENT) == FLOAT_EXPONENT && mantissa != 0 && mantissa != FLOAT_QUIET)
            return BAD_FORMAT;
        *out = Value{int32_t(bits), 1};
        return OK;
    }

    int read_backref(int width, Value* out) {
        uint32_t number;
        if (!take(width, &number) || width_for(number) > width) return BAD_FORMAT;
        if (width == 4 && number <= 0xFFFF) return BAD_FORMAT;
        // Only objects whose tag has been read can be named. That includes containers still open,
        // which is how cycles are restored.
        if (number >= objects_.size()) return BAD_FORMAT;
        *out = ref_value_of(int32_t(objects_[number]));
        return OK;
    }

    // Gives the object the next number, its index in objects_. Calls must follow tag order
    // exactly, or later backreferences resolve to the wrong object. A zero value means that
    // creation failed.
    int add_object(Value object, Value* out) {
        if (!object.value) return OUT_OF_MEMORY;
        if (!objects_.push(uint32_t(object.value))) return OUT_OF_MEMORY;
        *out = object;
        return OK;
    }

    // Kinds 9 to 14: the elements follow as raw words of the tag's width, which must be the
    // narrowest that holds them.
    int read_elements(int kind, uint32_t count, Value* out) {
        bool string = kind >= KIND_STRING8;
        int width = 1 << (kind - (string ? KIND_STRING8 : KIND_ARRAY8));
        // Checked before allocating, so a large count with little data behind it costs no memory.
        // The product is taken in 64 bits because four times a 32-bit count could wrap.
        if (uint64_t(count) * width > remaining()) return BAD_FORMAT;
        const uint8_t* payload = data_ + position_;
        if (width > 1) {
            uint32_t largest = 0;
            for (uint32_t i = 0; i < count; i++) {
                uint32_t word = 0;
                std::memcpy(&word, payload + size_t(i) * width, size_t(width));
                if (word > largest) largest = word;
            }
            if (width_for(largest) != width) return BAD_FORMAT;
        }
        uint32_t index = new_array_slot(heap_, count, width);
        if (!index) return OUT_OF_MEMORY;
        ObjectSlot* slot = &heap_->slots[index];
        slot->length = int32_t(count);
        if (count) std::memcpy(slot->data, payload, size_t(count) * width);
        if (string) slot->flags |= SLOT_STRING;
        position_ += size_t(count) * width;
        return add_object(finish_new_object(heap_, index), out);
    }

    // For a container this returns a reference to the still empty object and pushes a frame; its
    // items are filled in by later steps.
    int read_item(Value* out) {
        uint32_t tag;
        if (!take(1, &tag)) return BAD_FORMAT;
        int kind = int(tag & 15), n = int(tag >> 4);
        if (kind < KIND_VALUES && n != 0) return BAD_FORMAT;
        switch (kind) {
            case KIND_ZERO: *out = NONE_VALUE; return OK;
            case KIND_INT8: return read_int(1, out);
            case KIND_INT16: return read_int(2, out);
            case KIND_INT32: return read_int(4, out);
            case KIND_FLOAT: return read_float(out);
            case KIND_FLOAT_ZERO: *out = Value{0, 1}; return OK;
            case KIND_BACKREF32: return read_backref(4, out);
            case KIND_BACKREF16: return read_backref(2, out);
            default: break;
        }
        uint32_t count;
        if (!take_count(n, &count) || count > MAX_ARRAY_CAPACITY) return BAD_FORMAT;
        if (kind == KIND_VALUES) {
            // An element takes at least one byte, so a count above the remaining bytes cannot be
            // met and is refused before the array is made. Hash entries need two bytes each for
            // the same reason.
            if (count == 0 || count > remaining()) return BAD_FORMAT;
            int error = add_object(create_array(heap_, int32_t(count)), out);
            if (error) return error;
            return push_frame(uint32_t(out->value), false, count);
        }
        if (kind == KIND_HASH) {
            if (uint64_t(count) * 2 > remaining()) return BAD_FORMAT;
            int error = add_object(create_hash(heap_), out);
            if (error || count == 0) return error;
            return push_frame(uint32_t(out->value), true, count);
        }
        return read_elements(kind, count, out);
    }

    int push_frame(uint32_t slot, bool hash, uint32_t count) {
        return frames_.push({slot, hash, false, false, 0, count, NONE_VALUE}) ? OK : OUT_OF_MEMORY;
    }

    // Reads the next item of the innermost open container and stores it, or closes it.
    int step() {
        // The position is kept instead of a reference, because read_item may push a frame and move
        // the stack's storage.
        size_t at = frames_.size() - 1;
        if (frames_[at].index == frames_[at].count) {
            bool empty_of_references = !frames_[at].hash && !frames_[at].saw_reference;
            frames_.pop();
            return empty_of_references ? BAD_FORMAT : OK;
        }
        Value item;
        int error = read_item(&item);  // may open a container above this one
        if (error) return error;
        ReadFrame& frame = frames_[at];
        Value container = ref_value_of(int32_t(frame.slot));
        if (!frame.hash) {
            frame.saw_reference |= item.is_ref != 0;
            // A nested container is stored in its parent here, before its own items are read; the
            // next step then works on the nested one.
            return set_array_elem(heap_, container, int32_t(frame.index++), item);
        }
        if (!frame.have_key) {
            // If the key is itself a container, its frame is now on top and is read to its end
            // before this hash continues, so the key is complete when the pair is inserted.
            frame.key = item;
            frame.have_key = true;
            return OK;
        }
        frame.have_key = false;
        frame.index++;
        // set_hash_elem overwrites an existing key without an error, so an unchanged entry count
        // is what reveals the repetition.
        int32_t before = heap_->slots[frame.slot].length;
        error = set_hash_elem(heap_, container, frame.key, item);
        if (error) return error;
        return heap_->slots[frame.slot].length == before ? BAD_FORMAT : OK;  // a repeated key
    }

    Heap* heap_;
    const uint8_t* data_;
    size_t end_;
    size_t position_ = 0;
    // Slot indexes of the objects read so far, in the order of their tags.
    WorkStack<uint32_t> objects_;
    WorkStack<ReadFrame> frames_;
};

}  // namespace

// With a none buffer a new byte array is made and stored in *buffer; otherwise the bytes are
// appended to the existing one. The buffer is checked before any writing is done.
int serialize_value(Heap* heap, Value* buffer, Value value) {
    if (*buffer != NONE_VALUE) {
        ObjectSlot* slot = live_slot(heap, *buffer);
        if (!slot || !slot_is_array(slot)) return INVALID_ARRAY_ACCESS;
        if (array_width(slot) != 1) return INVALID_BYTE_ARRAY;
    }
    Writer writer(heap);
    // The bytes are built apart from the buffer, so a failure leaves it unchanged, and a value
    // that contains the buffer is written with its old contents.
    int error = writer.write(value);
    if (error) return error;
    WorkStack<uint8_t>& bytes = writer.bytes();
    if (bytes.size() > size_t(MAX_ARRAY_CAPACITY)) return OUT_OF_MEMORY;
    int32_t count = int32_t(bytes.size());
    if (*buffer == NONE_VALUE) {
        Value array = create_byte_array(heap, bytes.data(), count);
        if (!array.value) return OUT_OF_MEMORY;
        *buffer = array;
        return OK;
    }
    int32_t length = heap->slots[buffer->value].length;
    // The sum is taken in 64 bits so that it cannot overflow before the comparison.
    if (int64_t(length) + count > int64_t(MAX_ARRAY_CAPACITY)) return OUT_OF_MEMORY;
    error = set_array_length(heap, *buffer, length + count);
    if (error) return error;
    error = set_array_bytes(heap, *buffer, length, count, bytes.data());
    // Puts the old length back so that a failed copy leaves no unfilled elements at the end.
    if (error) (void)set_array_length(heap, *buffer, length);
    return error;
}

// Reads one value at *offset. A negative length allows further bytes after it: with 01 05 00 and
// offset 0, the first call yields 5 and moves the offset to 2, the next yields 0 and moves it to
// 3. On failure *offset and *out stay unchanged.
int unserialize_value(Heap* heap, Value buffer, int32_t* offset, int32_t length, Value* out) {
    ObjectSlot* slot = live_slot(heap, buffer);
    if (!slot || !slot_is_array(slot)) return INVALID_ARRAY_ACCESS;
    if (array_width(slot) != 1) return INVALID_BYTE_ARRAY;
    int64_t start = *offset;
    int64_t end = length < 0 ? slot->length : start + length;
    // Together these give 0 <= start <= end <= slot->length, since a length that is not negative
    // cannot put end before start.
    if (start < 0 || start > slot->length || end > slot->length) return OUT_OF_BOUNDS;
    // Element storage never moves while objects are made, and nothing here resizes it.
    Reader reader(heap, static_cast<const uint8_t*>(slot->data), size_t(end));
    Value value;
    int error = reader.read(size_t(start), &value);
    if (error) return error;
    // A given length must be used up exactly; leftover bytes make the input invalid.
    if (length >= 0 && reader.position() != size_t(end)) return BAD_FORMAT;
    *offset = int32_t(reader.position());
    *out = value;
    return OK;
}
