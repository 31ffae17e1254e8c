// Out-of-line helpers of the interpreter.

#include "runtime/interpreter_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Builds arrays, hashes and strings from stack words and their reference flags, enlarges the
// stack, and tests what kind a value is. The array and string builders let the largest unsigned
// word pick the element width and widen the new array once, before any element is written.
// Concatenation first gathers pieces in a per-thread scratch set, then allocates and copies.
// Builders assign *out only on success, so after an error code the caller's value is unchanged.
bool grow_stack(Heap* heap, int32_t needed) {
    if (needed <= heap->stack_capacity) return true;
    if (needed > heap->max_stack_size) return false;
    // Starting from at least 1 matters because doubling 0 would never end. The count is 64-bit so
    // doubling cannot overflow, and the cap still reaches `needed`, which was checked against the
    // maximum. With capacity 100, maximum 380 and 350 needed, it goes 200, then 380.
    int64_t grown = std::max(heap->stack_capacity, 1);
    while (grown < needed) grown = std::min<int64_t>(grown * 2, heap->max_stack_size);
    return reserve_stack(heap, int32_t(grown)) == OK;
}

int make_array_from_slots(Heap* heap, const int32_t* data, const uint8_t* flags, int32_t count,
                          Value* out) {
    Value array = create_array(heap, count);
    if (!array.value) return OUT_OF_MEMORY;
    uint32_t largest = 0;
    // Words are compared unsigned, so a negative value such as -1 counts as 4294967295 and asks
    // for the width that holds it.
    for (int32_t i = 0; i < count; ++i) largest = std::max(largest, uint32_t(data[i]));
    ObjectSlot* slot = &heap->slots[array.value];
    if (int code = widen_array(heap, slot, width_for(largest))) return code;
    for (int32_t i = 0; i < count; ++i) {
        write_raw(slot, uint32_t(i), uint32_t(data[i]));
        // The raw write stores only the word; this bit is what tells the integer 5 from a
        // reference numbered 5.
        set_ref_bit(slot->bits, uint32_t(i), flags[i]);
    }
    *out = array;
    return OK;
}

int make_hash_from_slots(Heap* heap, int32_t first, int32_t pairs, Value* out) {
    Value hash = create_hash(heap);
    if (!hash.value) return OUT_OF_MEMORY;
    for (int32_t i = 0; i < pairs; ++i) {
        // Keys and values alternate: with first = 10, pair 2 has its key at 14 and its value at
        // 15.
        int32_t at = first + 2 * i;
        Value key{heap->stack_data[at], heap->stack_flags[at]};
        Value value{heap->stack_data[at + 1], heap->stack_flags[at + 1]};
        if (int code = set_hash_elem(heap, hash, key, value)) return code;
    }
    *out = hash;
    return OK;
}

namespace {

// Appends the code points of well-formed UTF-8 text.
void append_decoded(const std::string& text, std::vector<uint32_t>* out) {
    for (size_t i = 0; i < text.size();) {
        uint8_t b = uint8_t(text[i]);
        // The lead byte alone gives the number of continuation bytes. A stray continuation byte
        // would be taken for a two-byte lead, hence the need for well-formed input.
        int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        // The mask strips the length marker: 0x1F, 0x0F or 0x07 for one, two or three further
        // bytes. For C3 A9, C3 leaves 3, and 3 << 6 | 0x29 gives 0xE9.
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        // The size test keeps a sequence cut off at the end from reading past the text.
        for (int k = 1; k <= extra && i + size_t(k) < text.size(); ++k) {
            cp = cp << 6 | (uint8_t(text[i + size_t(k)]) & 0x3F);
        }
        out->push_back(cp);
        i += size_t(1 + extra);
    }
}

}  // namespace

int make_string_from_code_points(Heap* heap, const uint32_t* code_points, size_t count,
                                 Value* out) {
    // Array lengths are int32_t, so a larger count would not survive the cast below.
    if (count > 0x7FFFFFFF) return OUT_OF_MEMORY;
    Value text = create_array(heap, int32_t(count));
    if (!text.value) return OUT_OF_MEMORY;
    uint32_t largest = 0;
    for (size_t i = 0; i < count; ++i) largest = std::max(largest, code_points[i]);
    ObjectSlot* slot = &heap->slots[text.value];
    if (int code = widen_array(heap, slot, width_for(largest))) return code;
    for (size_t i = 0; i < count; ++i) write_raw(slot, uint32_t(i), code_points[i]);
    // The flag alone turns the array into a string. No reference bits are set, as code points are
    // plain integers.
    slot->flags |= SLOT_STRING;
    *out = text;
    return OK;
}

namespace {

// Pieces hold slot numbers and offsets rather than pointers, because `texts` can reallocate as
// later pieces are added.
struct ConcatPiece {
    uint32_t slot;       // a string's slot, or 0 for text held in `texts`
    size_t text_offset;  // where its code points start in `texts`
    uint32_t length;
};

// What a concatenation collects before it allocates. Each thread keeps one set for reuse, so
// that joining short strings allocates only the result; a concatenation started while that
// set is in use (a value handle's text callback may run script code) brings its own.
struct ConcatScratch {
    std::vector<ConcatPiece> pieces;
    std::vector<uint32_t> texts;
    std::string text;
};
thread_local ConcatScratch reused_scratch;
thread_local bool reused_scratch_busy = false;

// Takes the thread's scratch set if it is free, else uses its own. Being released by the
// destructor, the set is freed on every return path of concat_slots, errors included.
class ScratchLease {
public:
    ScratchLease() : reused_(!reused_scratch_busy) {
        if (reused_) {
            reused_scratch_busy = true;
            // Clearing keeps the vectors' capacity, which is what makes reuse cheap. `text` is
            // cleared before each use instead.
            reused_scratch.pieces.clear();
            reused_scratch.texts.clear();
        }
    }
    ~ScratchLease() {
        // A nested lease must leave the mark alone, since the outer concatenation is still using
        // the set.
        if (reused_) reused_scratch_busy = false;
    }
    ConcatScratch& get() { return reused_ ? reused_scratch : own_; }

private:
    bool reused_;
    ConcatScratch own_;
};

// An integer's decimal text as code points.
void append_integer(int32_t value, std::vector<uint32_t>* out) {
    char digits[12];
    int n = 0;
    // Negating in unsigned arithmetic handles the smallest integer, whose magnitude 2147483648
    // does not fit an int32_t.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    // Digits come out last first, so -305 is stored as 5, 0, 3 and pushed in reverse after the
    // sign. The loop body runs at least once so that 0 gives one digit.
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) out->push_back('-');
    while (n) out->push_back(uint32_t(digits[--n]));
}

}  // namespace

int concat_slots(Heap* heap, int32_t first, int32_t count, Value* out) {
    // First the size and the widest character, then one allocation and block copies: a
    // long string joined with a little text costs a memory copy, not a loop per character.
    ScratchLease lease;
    std::vector<ConcatPiece>& pieces = lease.get().pieces;
    std::vector<uint32_t>& texts = lease.get().texts;
    std::string& text = lease.get().text;
    uint64_t total = 0;
    uint32_t largest = 0;
    try {
        pieces.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            // Read through the heap in each round, since converting an earlier value may run
            // script code that moves the stack.
            Value v{heap->stack_data[first + i], heap->stack_flags[first + i]};
            ObjectSlot* slot = live_slot(heap, v);
            // Only arrays marked as strings are copied directly; a plain array takes the text
            // route below.
            if (slot && slot_is_array(slot) && (slot->flags & SLOT_STRING)) {
                uint32_t length = uint32_t(slot->length);
                // One-byte strings fit any width; wider ones may still hold only small values.
                if (slot->type != TYPE_ARRAY8) {
                    for (uint32_t k = 0; k < length; ++k) largest = std::max(largest, read_raw(slot, k));
                }
                pieces.push_back({uint32_t(v.value), 0, length});
                total += length;
            } else {
                size_t offset = texts.size();
                if (!v.is_ref) {
                    append_integer(v.value, &texts);  // digits need no width beyond one byte
                } else {
                    text.clear();
                    if (int code = append_value_text(heap, v, false, &text)) return code;
                    append_decoded(text, &texts);
                    for (size_t k = offset; k < texts.size(); ++k) {
                        largest = std::max(largest, texts[k]);
                    }
                }
                uint32_t length = uint32_t(texts.size() - offset);
                pieces.push_back({0, offset, length});
                total += length;
            }
            // Checked after each piece, so the total always fits the int32_t length given to
            // create_array.
            if (total > 0x7FFFFFFF) return OUT_OF_MEMORY;
        }
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    }
    Value result = create_array(heap, int32_t(total));
    if (!result.value) return OUT_OF_MEMORY;
    ObjectSlot* target = &heap->slots[result.value];  // valid until the next allocation
    if (int code = widen_array(heap, target, width_for(largest))) return code;
    int width = array_width(target);
    uint32_t at = 0;
    for (const ConcatPiece& piece : pieces) {
        if (piece.slot) {
            const ObjectSlot* source = &heap->slots[piece.slot];
            if (piece.length == 0) {
                // An empty array may have no storage at all: nothing to copy.
            } else if (array_width(source) == width) {
                // Equal widths allow a byte copy; `at` counts elements, so position 3 at width 2
                // starts at byte 6.
                std::memcpy(static_cast<uint8_t*>(target->data) + size_t(at) * size_t(width),
                            source->data, size_t(piece.length) * size_t(width));
            } else {
                // Differing widths need a conversion per element. Narrowing loses nothing, because
                // `largest` took in the elements of every wider source.
                for (uint32_t k = 0; k < piece.length; ++k) {
                    write_raw(target, at + k, read_raw(source, k));
                }
            }
        } else {
            for (uint32_t k = 0; k < piece.length; ++k) {
                write_raw(target, at + k, texts[piece.text_offset + k]);
            }
        }
        at += piece.length;
    }
    target->flags |= SLOT_STRING;
    *out = result;
    return OK;
}

// Kinds overlap: a string passes 2 and 3, and a weak reference passes 8 and 9. An unknown kind
// gives false.
bool classify_value(Heap* heap, Value v, int32_t kind) {
    if (kind == 0) return !v.is_ref;
    if (kind == 1) return v.is_ref && !in_ref_range(v.value);
    ObjectSlot* slot = live_slot(heap, v);
    switch (kind) {
        case 2: return slot && slot_is_array(slot);
        case 3: return slot && slot_is_array(slot) && (slot->flags & SLOT_STRING);
        case 4: return slot && slot_is_hash(slot);
        case 5: return slot && slot_is_array(slot) && (slot->flags & SLOT_SHARED);
        case 6: return slot && slot_is_array(slot) && (slot->flags & SLOT_CONST);
        // A function reference has two forms: an unresolved one occupies a handle slot, while a
        // direct one has no live slot and is looked up by its number.
        case 7:
            return slot ? slot_is_handle(slot) && slot->type == HANDLE_TYPE_UNRESOLVED_FUNCREF
                        : direct_function(heap, v) != nullptr;
        case 8: return slot && slot_is_handle(slot) && slot->type == HANDLE_TYPE_WEAK_REF;
        case 9: return slot && slot_is_handle(slot) && slot->type != HANDLE_TYPE_UNRESOLVED_FUNCREF;
        default: return false;
    }
}
