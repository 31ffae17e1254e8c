// Range copies between arrays (overlap safe, widening the destination) and locked ranges
// that give native code a plain pointer to elements of the width it asks for.
#include <cstring>
#include <new>
#include <vector>

#include "runtime/array.h"
#include "runtime/memory.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Callers get one null test for both failures: a value with no live slot and a live slot that
// holds something other than an array.
static ObjectSlot* array_slot(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) ? slot : nullptr;
}

// The sum is taken in 64 bits, because offset 2147483647 plus count 1 would overflow an int32_t.
// An empty range right at the end (offset equal to length, count 0) is accepted.
static bool range_ok(const ObjectSlot* slot, int32_t offset, int32_t count) {
    return offset >= 0 && count >= 0 && int64_t(offset) + count <= slot->length;
}

// Asks whether the bits are all clear and negates the answer, a word at a time. An empty range
// gives false.
static bool any_ref_bits(const ObjectSlot* slot, int32_t offset, int32_t count) {
    return !ref_bits_all(slot->bits, uint32_t(offset), uint32_t(offset + count), false);
}

static void clear_ref_bits(ObjectSlot* slot, int32_t offset, int32_t count) {
    set_ref_bits(slot->bits, uint32_t(offset), uint32_t(offset + count), false);
}

// Both offsets are scaled by the destination's width, so the two arrays must already have the same
// width. memmove is needed because source and destination may be overlapping parts of one array.
// Reference bits are left alone; the caller has to bring them in line.
static void move_elements(ObjectSlot* dst, int32_t dst_offset, const ObjectSlot* src,
                          int32_t src_offset, int32_t count) {
    int width = array_width(dst);
    std::memmove(static_cast<uint8_t*>(dst->data) + size_t(dst_offset) * width,
                 static_cast<const uint8_t*>(src->data) + size_t(src_offset) * width,
                 size_t(count) * width);
}

// Copies reference bits, backwards when a later range of the same array is the target. A
// range of references only (a list of objects) is set word by word.
static void copy_ref_bits(ObjectSlot* dst, int32_t dst_offset, const ObjectSlot* src,
                          int32_t src_offset, int32_t count) {
    // This test has read the whole source range before the first bit is written, so overlap cannot
    // disturb the word-wise path.
    if (ref_bits_all(src->bits, uint32_t(src_offset), uint32_t(src_offset + count), true)) {
        set_ref_bits(dst->bits, uint32_t(dst_offset), uint32_t(dst_offset + count), true);
    } else if (dst == src && src_offset < dst_offset) {
        // With src_offset 0, dst_offset 1 and count 3, bit 2 goes to 3, then 1 to 2, then 0 to 1.
        // Going forwards would overwrite bit 1 before it had been read.
        for (int32_t i = count - 1; i >= 0; i--)
            set_ref_bit(dst->bits, uint32_t(dst_offset + i), ref_bit(src->bits, uint32_t(src_offset + i)));
    } else {
        for (int32_t i = 0; i < count; i++)
            set_ref_bit(dst->bits, uint32_t(dst_offset + i), ref_bit(src->bits, uint32_t(src_offset + i)));
    }
}

// Into a shared array element by element; stops at the first real reference.
static int copy_into_shared(ObjectSlot* dst, int32_t dst_offset, const ObjectSlot* src,
                            int32_t src_offset, int32_t count) {
    int width = array_width(src);
    for (int32_t i = 0; i < count; i++) {
        uint32_t index = uint32_t(src_offset + i);
        uint32_t word = read_raw(src, index);
        // A flagged word is refused only if it names an object. A flagged float in a 4-byte array
        // or a flagged zero in a narrow one passes, and loses its flag because only the word is
        // written. Elements stored before the refusal stay in the destination.
        if (ref_bit(src->bits, index) && is_real_reference(width, word))
            return INVALID_SHARED_ARRAY_OPERATION;
        write_raw(dst, uint32_t(dst_offset + i), word);
    }
    return OK;
}

static int copy_same_width(ObjectSlot* dst, int32_t dst_offset, ObjectSlot* src,
                           int32_t src_offset, int32_t count) {
    bool dst_shared = dst->flags & SLOT_SHARED, src_shared = src->flags & SLOT_SHARED;
    // A shared source is treated as holding plain numbers, so its reference bits are not
    // consulted. The destination may still have bits from its earlier contents, and these must be
    // cleared or the new numbers would count as references.
    if (src_shared) {
        move_elements(dst, dst_offset, src, src_offset, count);
        if (!dst_shared) clear_ref_bits(dst, dst_offset, count);
        return OK;
    }
    bool refs = any_ref_bits(src, src_offset, count);
    if (dst_shared) {
        // The slower element loop is taken only when some bit is set; a range without bits can be
        // moved as one block.
        if (refs) return copy_into_shared(dst, dst_offset, src, src_offset, count);
        move_elements(dst, dst_offset, src, src_offset, count);
        return OK;
    }
    move_elements(dst, dst_offset, src, src_offset, count);
    if (refs) copy_ref_bits(dst, dst_offset, src, src_offset, count);
    else clear_ref_bits(dst, dst_offset, count);
    return OK;
}

// Different widths: through a bounded buffer of values, from the end when a later part of
// the same array is the target.
static int copy_by_chunks(Heap* heap, Value dst, int32_t dst_offset, Value src,
                          int32_t src_offset, int32_t count) {
    constexpr int32_t CHUNK = 1024;
    Value buffer[CHUNK];
    bool backwards = dst.value == src.value && src_offset < dst_offset;
    for (int32_t done = 0; done < count;) {
        int32_t n = count - done < CHUNK ? count - done : CHUNK;
        // For count 2500 the backward order handles offsets 1476, 452 and 0, the forward order 0,
        // 1024 and 2048. A chunk is read completely before it is written, so overlap matters only
        // between chunks.
        int32_t at = backwards ? count - done - n : done;
        int error = get_array_range(heap, src, src_offset + at, n, buffer);
        if (!error) error = set_array_range(heap, dst, dst_offset + at, n, buffer);
        // An error stops the copy but does not undo the chunks already written.
        if (error) return error;
        done += n;
    }
    return OK;
}

// Arguments are checked before anything changes, and only the destination has to be writable.
// Equal widths then go to the block move, while a wider destination or a narrower shared one goes
// through the value buffer.
int copy_array(Heap* heap, Value destination, int32_t destination_offset, Value source,
               int32_t source_offset, int32_t count) {
    ObjectSlot* dst = array_slot(heap, destination);
    ObjectSlot* src = array_slot(heap, source);
    if (!dst || !src) return INVALID_ARRAY_ACCESS;
    if (dst->flags & SLOT_CONST) return CONST_STRING_WRITE;
    if (!range_ok(dst, destination_offset, count) || !range_ok(src, source_offset, count))
        return OUT_OF_BOUNDS;
    // Leaving here keeps an empty copy from widening the destination.
    if (count == 0) return OK;
    // The destination is widened to the source's width even if the copied values would fit the old
    // one. Shared arrays are excluded because widen_array refuses them; their values are checked
    // one by one instead. Both slot pointers survive the call, since it allocates no slot.
    if (!(dst->flags & SLOT_SHARED) && array_width(dst) < array_width(src)) {
        int error = widen_array(heap, dst, array_width(src));
        if (error) return error;
    }
    if (array_width(dst) == array_width(src))
        return copy_same_width(dst, destination_offset, src, source_offset, count);
    return copy_by_chunks(heap, destination, destination_offset, source, source_offset, count);
}

// ---- Locked ranges ----

// Converts a range into a buffer of another width; mode 2 (write only) skips the reading.
static int fill_converted(const ObjectSlot* slot, int32_t offset, int32_t length, void* buffer,
                          int size) {
    for (int32_t i = 0; i < length; i++) {
        uint32_t word = read_raw(slot, uint32_t(offset + i));
        if (size == 1) {
            // The word is compared unsigned, so an element of -1 in a 4-byte array reads as
            // 0xFFFFFFFF and is refused for both narrow sizes.
            if (word > 0xFF) return INVALID_BYTE_ARRAY;
            static_cast<uint8_t*>(buffer)[i] = uint8_t(word);
        } else if (size == 2) {
            if (word > 0xFFFF) return INVALID_SHORT_ARRAY;
            static_cast<uint16_t*>(buffer)[i] = uint16_t(word);
        } else {
            static_cast<uint32_t*>(buffer)[i] = word;
        }
    }
    return OK;
}

static bool lock_range_ok(const ObjectSlot* slot, int32_t offset, int32_t length, int size) {
    // The range must also stay below 2^31 bytes: at 4 bytes each, 536870911 elements pass and
    // 536870912 do not.
    return range_ok(slot, offset, length) && int64_t(length) * size < (int64_t(1) << 31);
}

static void* direct_pointer(const ObjectSlot* slot, int32_t offset) {
    return static_cast<uint8_t*>(slot->data) + size_t(offset) * array_width(slot);
}

// Turns an exception from the vector's growth into an error code, which lets lock_array free the
// buffer on its ordinary error path.
static int remember_lock_buffer(Heap* heap, void* buffer) {
    try {
        heap->lock_buffers.push_back(buffer);
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    }
    return OK;
}

// Whether the buffer is a converted one of this Heap; it is forgotten either way.
static bool forget_lock_buffer(Heap* heap, void* buffer) {
    std::vector<void*>& buffers = heap->lock_buffers;
    for (size_t i = buffers.size(); i-- > 0;) {
        if (buffers[i] != buffer) continue;
        // The last entry fills the gap, so removal shifts nothing but the list keeps no order.
        buffers[i] = buffers.back();
        buffers.pop_back();
        return true;
    }
    return false;
}

int lock_array(Heap* heap, Value array, int32_t offset, int32_t length, void** pointer,
               int element_size, int mode) {
    ObjectSlot* slot = array_slot(heap, array);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (element_size != 1 && element_size != 2 && element_size != 4) return INVALID_ARRAY_ACCESS;
    // Writing through a lock would bypass the constant-string protection.
    if (mode != LOCK_READ && (slot->flags & SLOT_CONST)) return CONST_STRING_WRITE;
    if (!lock_range_ok(slot, offset, length, element_size)) return OUT_OF_BOUNDS;
    int error = root_list_add(heap, &heap->temp_roots, uint32_t(array.value));
    if (error) return error;
    // The slot is looked up again after the root was added, because a slot pointer does not
    // survive a move of the table.
    slot = &heap->slots[array.value];
    // With matching widths the caller works on the array's own storage. Nothing is put in
    // lock_buffers, and that absence is how unlock_array recognises a direct pointer.
    if (element_size == array_width(slot)) {
        *pointer = direct_pointer(slot, offset);
        return OK;
    }
    // An empty range still asks for one element, because a zero-size request may return null and
    // would look like a lack of memory. In LOCK_WRITE mode the zeros stay, so elements the caller
    // does not set become 0 at unlock.
    void* buffer = engine_calloc(length ? length : 1, element_size);
    if (!buffer) return OUT_OF_MEMORY;
    if (mode != LOCK_WRITE) error = fill_converted(slot, offset, length, buffer, element_size);
    if (!error) error = remember_lock_buffer(heap, buffer);
    if (error) {
        engine_free(buffer);
        return error;
    }
    *pointer = buffer;
    return OK;
}

static uint32_t buffer_word(const void* buffer, int32_t i, int size) {
    if (size == 1) return static_cast<const uint8_t*>(buffer)[i];
    if (size == 2) return static_cast<const uint16_t*>(buffer)[i];
    return static_cast<const uint32_t*>(buffer)[i];
}

// The lock keeps no record of its range, size or mode, so the caller must pass the same ones
// again. The caller's pointer is cleared on every path, and a second unlock through it returns
// INVALID_ARRAY_ACCESS.
int unlock_array(Heap* heap, Value array, int32_t offset, int32_t length, void** pointer,
                 int element_size, int mode) {
    ObjectSlot* slot = array_slot(heap, array);
    void* buffer = *pointer;
    *pointer = nullptr;
    bool converted = buffer && forget_lock_buffer(heap, buffer);
    if (!slot || !buffer) {
        // The array is gone: a converted buffer has nowhere to go back to.
        if (converted) engine_free(buffer);
        return INVALID_ARRAY_ACCESS;
    }
    // The range is checked again because the array's length may have changed while it was locked.
    bool ranged = lock_range_ok(slot, offset, length, element_size);
    bool writes = mode != LOCK_READ && ranged;
    bool shared = slot->flags & SLOT_SHARED;
    if (writes && converted) {
        // The caller writes only values that fit, so the store needs no widening.
        for (int32_t i = 0; i < length; i++)
            write_raw(slot, uint32_t(offset + i), buffer_word(buffer, i, element_size));
    }
    // This applies to direct pointers too: their words are already in place, but old reference
    // bits would make the new numbers look like objects.
    if (writes && !shared) clear_ref_bits(slot, offset, length);
    if (converted) engine_free(buffer);
    return ranged ? OK : OUT_OF_BOUNDS;
}
