// Arrays: creation, length and capacity, element, range and byte access. Elements live at the
// narrowest width that has held their values; a store that does not fit widens the array
// first, and widening is never undone.
#include <cstring>

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Returns a live array slot or nullptr.
static ObjectSlot* array_slot(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_array(slot) ? slot : nullptr;
}

// Bitmap and elements share one block: the bitmap words come first and the element data starts
// right behind them, so 4 words put the data 16 bytes in. On failure neither output is touched,
// which lets callers pass a slot's own fields or temporaries.
bool alloc_object_block(Heap* heap, uint32_t words, size_t data_bytes, uint32_t** bits,
                        void** data) {
    auto* block =
        static_cast<uint8_t*>(block_cache_alloc(&heap->blocks, size_t(words) * 4 + data_bytes));
    if (!block) return false;
    *bits = reinterpret_cast<uint32_t*>(block);
    *data = block + size_t(words) * 4;
    return true;
}

// bits is the start of the shared block, so this releases the elements as well. bytes has to be
// the block's full size, so callers work it out from the old capacity and width before they change
// the slot.
void free_object_block(Heap* heap, uint32_t* bits, int64_t bytes) {
    block_cache_free(&heap->blocks, bits, size_t(bytes));
}

// Returns the new slot's index, or 0 on failure. A capacity of 0 takes a slot without any block,
// and the first growth allocates one.
uint32_t new_array_slot(Heap* heap, uint32_t capacity, int width) {
    uint32_t index = alloc_slot(heap, array_type_for_width(width));
    if (!index) return 0;
    if (capacity == 0) return index;
    ObjectSlot* slot = &heap->slots[index];
    if (!alloc_object_block(heap, bitmap_words(capacity), size_t(capacity) * width, &slot->bits,
                            &slot->data)) {
        // The slot is already taken at this point and has to be given back. Storage is accounted
        // for further down, after success, so there is no count to undo.
        release_new_slot(heap, index);
        return 0;
    }
    slot->capacity = capacity;
    account(heap, array_storage_bytes(capacity, width));
    return index;
}

// Accepts null, so the result of array_slot can be passed in unchecked. Shared arrays pass this
// test; callers that change the length refuse them separately.
int check_writable_array(const ObjectSlot* slot) {
    if (!slot || !slot_is_array(slot)) return INVALID_ARRAY_ACCESS;
    if (slot->flags & SLOT_CONST) return CONST_STRING_WRITE;
    return OK;
}

// Builds the wider storage in a copy of the slot and switches over at the end, so a failure leaves
// the array as it was. A width that is already covered returns OK before the flags are looked at,
// which is why shared arrays may come through here with values that fit.
int widen_array(Heap* heap, ObjectSlot* slot, int width) {
    int old_width = array_width(slot);
    if (width <= old_width) return OK;
    if (slot->flags & SLOT_SHARED) return INVALID_SHARED_ARRAY_OPERATION;
    if (slot->flags & SLOT_CONST) return CONST_STRING_WRITE;
    // Keeps the element bytes within 32 bits: at width 4, a capacity of 0x40000000 would need
    // 0x100000000 bytes and is refused.
    if (uint64_t(slot->capacity) * width > 0xFFFFFFFFu) return OUT_OF_MEMORY;
    ObjectSlot widened = *slot;
    widened.type = array_type_for_width(width);
    if (slot->capacity) {
        uint32_t words = bitmap_words(slot->capacity);
        if (!alloc_object_block(heap, words, size_t(slot->capacity) * width, &widened.bits,
                                &widened.data))
            return OUT_OF_MEMORY;
        std::memcpy(widened.bits, slot->bits, size_t(words) * 4);
    }
    // The two slots differ in type, so each element is read at the old width and written at the
    // new one. The loop covers the whole capacity, not just the length. The bitmap could be copied
    // as it was because it has one bit per element at either width.
    for (uint32_t i = 0; i < slot->capacity; i++) write_raw(&widened, i, read_raw(slot, i));
    free_object_block(heap, slot->bits, array_storage_bytes(slot->capacity, old_width));
    slot->bits = widened.bits;
    slot->data = widened.data;
    slot->type = widened.type;
    // The bitmap keeps its size, so only the element bytes count: capacity 8 going from width 1 to
    // 4 adds 24.
    account(heap, int64_t(slot->capacity) * (width - old_width));
    return OK;
}

// Stores one value and its reference mark, widening first if needed. The index is not checked
// here; callers compare it with the length beforehand.
int store_elem(Heap* heap, ObjectSlot* slot, uint32_t index, Value v) {
    uint32_t word = static_cast<uint32_t>(v.value);
    if (slot->flags & SLOT_SHARED) {
        // The shared path writes no reference bit, so a marked value in the reference range is
        // refused, while a marked value outside it is stored as a plain word.
        if (v.is_ref && in_ref_range(v.value)) return INVALID_SHARED_ARRAY_OPERATION;
        if (width_for(word) > array_width(slot)) return INVALID_SHARED_ARRAY_OPERATION;
        write_raw(slot, index, word);
        return OK;
    }
    // This has to come before the write, since widening replaces the data pointer and the type
    // that the write goes by.
    int error = widen_array(heap, slot, width_for(word));
    if (error) return error;
    write_raw(slot, index, word);
    // The bit is written for plain values too; otherwise a number stored over a reference would
    // still be marked as one.
    set_ref_bit(slot->bits, index, v.is_ref);
    return OK;
}

// Reallocates element and bitmap storage for a larger capacity, zeroing the new part.
static int grow_capacity(Heap* heap, ObjectSlot* slot, uint32_t capacity) {
    int width = array_width(slot);
    if (uint64_t(capacity) * width > 0xFFFFFFFFu) return OUT_OF_MEMORY;
    uint32_t* bits;
    void* data;
    if (!alloc_object_block(heap, bitmap_words(capacity), size_t(capacity) * width, &bits, &data))
        return OUT_OF_MEMORY;
    if (slot->capacity) {
        std::memcpy(bits, slot->bits, size_t(bitmap_words(slot->capacity)) * 4);
        std::memcpy(data, slot->data, size_t(slot->capacity) * width);
    }
    // The old block's size and the accounting difference both depend on the old capacity, so these
    // two steps come before the slot's fields are replaced.
    free_object_block(heap, slot->bits, array_storage_bytes(slot->capacity, width));
    account(heap, array_storage_bytes(capacity, width) - array_storage_bytes(slot->capacity, width));
    slot->bits = bits;
    slot->data = data;
    slot->capacity = capacity;
    return OK;
}

// Elements from..to - 1 become 0 with a clear reference bit, so that a grown array reads as
// zeros. Most growth is by a few elements, which a plain loop clears quickest.
static void clear_range(ObjectSlot* slot, uint32_t from, uint32_t to) {
    if (to - from <= 8) {
        for (; from < to; from++) {
            write_raw(slot, from, 0);
            set_ref_bit(slot->bits, from, false);
        }
        return;
    }
    // Zero has the same bytes at each width, so one memset serves them all: elements 10 to 29 at
    // width 2 are 40 bytes from byte 20.
    size_t width = size_t(array_width(slot));
    std::memset(static_cast<uint8_t*>(slot->data) + from * width, 0, (to - from) * width);
    set_ref_bits(slot->bits, from, to, false);
}

// Capacity starts at 4 and doubles until it covers the length.
static int64_t grown_capacity(uint32_t capacity, int32_t length) {
    // Counts in 64 bits so that doubling cannot overflow. From capacity 0, length 9 gives 4, 8,
    // then 16; from capacity 10, length 11 gives 20.
    int64_t grown = capacity ? capacity : 4;
    while (grown < length) grown *= 2;
    return grown;
}

// Shrinking keeps the block and its capacity. Write permission and sharing are the caller's to
// check.
int resize_array(Heap* heap, ObjectSlot* slot, int32_t length) {
    if (length < 0) return OUT_OF_BOUNDS;
    if (uint32_t(length) > slot->capacity) {
        int64_t capacity = grown_capacity(slot->capacity, length);
        // The limit applies to the doubled capacity, not to the requested length.
        if (capacity > MAX_ARRAY_CAPACITY) return OUT_OF_MEMORY;
        int error = grow_capacity(heap, slot, uint32_t(capacity));
        if (error) return error;
    }
    // Elements dropped by an earlier shrink may still hold old values, so clearing starts at the
    // old length even when the capacity did not change. It therefore runs before the new length is
    // stored.
    if (length > slot->length) clear_range(slot, uint32_t(slot->length), uint32_t(length));
    slot->length = length;
    return OK;
}

// Starts at width 1 with a capacity of exactly the length; later stores widen it as their values
// require.
Value create_array(Heap* heap, int32_t length) {
    if (length < 0 || uint32_t(length) > MAX_ARRAY_CAPACITY) return NONE_VALUE;
    uint32_t index = new_array_slot(heap, uint32_t(length), 1);
    if (!index) return NONE_VALUE;
    heap->slots[index].length = length;
    return finish_new_object(heap, index);
}

Value create_byte_array(Heap* heap, const uint8_t* bytes, int32_t length) {
    Value array = create_array(heap, length);
    // A new array has one byte per element, so the bytes go in directly. An empty array has no
    // data block, hence the length test.
    if (array.value && length) std::memcpy(heap->slots[array.value].data, bytes, size_t(length));
    return array;
}

bool is_array(Heap* heap, Value v) { return array_slot(heap, v) != nullptr; }

// Looks up any live object, not just arrays; handles report length 0.
int get_array_length(Heap* heap, Value v, int32_t* length) {
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    *length = slot_is_handle(slot) ? 0 : slot->length;
    return OK;
}

int set_array_length(Heap* heap, Value v, int32_t length) {
    ObjectSlot* slot = array_slot(heap, v);
    int error = check_writable_array(slot);
    if (error) return error;
    if (slot->flags & SLOT_SHARED) return INVALID_SHARED_ARRAY_OPERATION;
    return resize_array(heap, slot, length);
}

int get_array_element_size(Heap* heap, Value v, int* size) {
    ObjectSlot* slot = array_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    *size = array_width(slot);
    return OK;
}

int get_array_elem(Heap* heap, Value v, int32_t index, Value* out) {
    ObjectSlot* slot = array_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (index < 0 || index >= slot->length) return OUT_OF_BOUNDS;
    *out = read_elem(slot, uint32_t(index));
    return OK;
}

int set_array_elem(Heap* heap, Value v, int32_t index, Value element) {
    ObjectSlot* slot = array_slot(heap, v);
    int error = check_writable_array(slot);
    if (error) return error;
    // Checked before store_elem, so a bad index cannot widen the array.
    if (index < 0 || index >= slot->length) return OUT_OF_BOUNDS;
    return store_elem(heap, slot, uint32_t(index), element);
}

int append_array_elem(Heap* heap, Value v, Value element) {
    ObjectSlot* slot = array_slot(heap, v);
    int error = check_writable_array(slot);
    if (error) return error;
    if (slot->flags & SLOT_SHARED) return INVALID_SHARED_ARRAY_OPERATION;
    // One more element would overflow the 32-bit length.
    if (slot->length == 0x7FFFFFFF) return OUT_OF_MEMORY;
    int32_t old_length = slot->length;
    // Widen before growing so a failed widening leaves the length alone.
    error = widen_array(heap, slot, width_for(uint32_t(element.value)));
    if (error) return error;
    if (uint32_t(old_length) < slot->capacity) {
        slot->length = old_length + 1;     // the store below sets the element and its bit
    } else {
        // No spare room: this grows the storage and zeroes the new element before the store.
        error = resize_array(heap, slot, old_length + 1);
        if (error) return error;
    }
    // The array is already wide enough, so this store needs no allocation.
    return store_elem(heap, slot, uint32_t(old_length), element);
}

// Copies what exists even when the range runs past the end: with length 5, offset 3 and count 4,
// two values are filled in and OUT_OF_BOUNDS is returned. A count of 0 or less succeeds whatever
// the offset.
int get_array_range(Heap* heap, Value v, int32_t offset, int32_t count, Value* values) {
    ObjectSlot* slot = array_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (count <= 0) return OK;
    if (offset < 0 || offset >= slot->length) return OUT_OF_BOUNDS;
    // Subtracting avoids the overflow that offset + count could cause.
    int32_t available = slot->length - offset;
    int32_t n = count < available ? count : available;
    for (int32_t i = 0; i < n; i++) values[i] = read_elem(slot, uint32_t(offset + i));
    return n < count ? OUT_OF_BOUNDS : OK;
}

// Widens once for the largest value, then stores one by one. A failure midway keeps the earlier
// stores: with length 4, offset 2 and count 5, elements 2 and 3 are written before OUT_OF_BOUNDS.
int set_array_range(Heap* heap, Value v, int32_t offset, int32_t count, const Value* values) {
    ObjectSlot* slot = array_slot(heap, v);
    int error = check_writable_array(slot);
    if (error) return error;
    if (count <= 0) return OK;
    // Values are compared as unsigned words, so -1 counts as 0xFFFFFFFF and needs the full width.
    uint32_t largest = 0;
    for (int32_t i = 0; i < count; i++)
        if (uint32_t(values[i].value) > largest) largest = uint32_t(values[i].value);
    // A shared array cannot widen, so values that do not fit fail here, before any store.
    error = widen_array(heap, slot, width_for(largest));
    if (error) return error;
    for (int32_t i = 0; i < count; i++) {
        int64_t index = int64_t(offset) + i;
        if (index < 0 || index >= slot->length) return OUT_OF_BOUNDS;
        error = store_elem(heap, slot, uint32_t(index), values[i]);
        if (error) return error;
    }
    return OK;
}

// True when [offset, offset + length) is a valid range of the slot.
static bool range_ok(const ObjectSlot* slot, int32_t offset, int32_t length) {
    // The sum is taken in 64 bits so it cannot wrap. An empty range right at the end is valid.
    return offset >= 0 && length >= 0 && int64_t(offset) + length <= slot->length;
}

int get_array_bytes(Heap* heap, Value v, int32_t offset, int32_t length, uint8_t* bytes) {
    ObjectSlot* slot = array_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (!range_ok(slot, offset, length)) return OUT_OF_BOUNDS;
    bool shared = slot->flags & SLOT_SHARED;
    for (int32_t i = 0; i < length; i++) {
        uint32_t index = uint32_t(offset + i);
        uint32_t word = read_raw(slot, index);
        // A marked element is refused even if its value is below 256; shared arrays are judged by
        // value alone. Bytes copied before the failure stay in the output.
        if (word > 255 || (!shared && ref_bit(slot->bits, index))) return INVALID_BYTE_ARRAY;
        bytes[i] = uint8_t(word);
    }
    return OK;
}

int set_array_bytes(Heap* heap, Value v, int32_t offset, int32_t length, const uint8_t* bytes) {
    ObjectSlot* slot = array_slot(heap, v);
    int error = check_writable_array(slot);
    if (error) return error;
    if (!range_ok(slot, offset, length)) return OUT_OF_BOUNDS;
    if (slot->type == TYPE_ARRAY8 && length) {
        std::memcpy(static_cast<uint8_t*>(slot->data) + offset, bytes, size_t(length));
    } else {
        // A byte fits at every width, so no widening is needed.
        for (int32_t i = 0; i < length; i++) write_raw(slot, uint32_t(offset + i), bytes[i]);
    }
    // These writes bypass store_elem, so the marks of overwritten references are cleared here.
    if (!(slot->flags & SLOT_SHARED))
        for (int32_t i = 0; i < length; i++) set_ref_bit(slot->bits, uint32_t(offset + i), false);
    return OK;
}

// Reports whether the range holds a marked element. With include_floats any mark counts; without
// it, is_real_reference also has to accept the value at the array's width. An empty range gives
// false, and on an error the result is left unset.
int has_array_references(Heap* heap, Value v, int32_t offset, int32_t length,
                         bool include_floats, bool* result) {
    ObjectSlot* slot = array_slot(heap, v);
    if (!slot) return INVALID_ARRAY_ACCESS;
    if (!range_ok(slot, offset, length)) return OUT_OF_BOUNDS;
    int width = array_width(slot);
    *result = false;
    for (int32_t i = 0; i < length; i++) {
        uint32_t index = uint32_t(offset + i);
        if (!ref_bit(slot->bits, index)) continue;
        if (include_floats || is_real_reference(width, read_raw(slot, index))) {
            *result = true;
            break;
        }
    }
    return OK;
}
