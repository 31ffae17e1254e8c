// Core natives for arrays: creation, length, copying, filling and range edits. Every move of
// elements goes through copy_array, so element sizes widen as needed and overlapping moves
// inside one array are safe. Edits check what can fail before they change anything.
#include <iterator>

#include "runtime/array.h"
#include "runtime/natives_common.h"

namespace {

// Implements the array natives as argument checks in front of a few shared helpers. A native
// validates its parameters, calls the helper and turns a non-zero code into an error value.
// Inserting, appending or replacing with the elements of another array comes down to splice, while
// inserting one value and removing a range do their own shifting. Fills write the element storage
// directly after a single round of checks. A created array whose value is zero stands for a failed
// allocation.
constexpr int32_t MAX_LENGTH = 0x7FFFFFFF;

// Checks that an array may change its length: 0, or the code set_array_length would give.
int check_resizable(const ObjectSlot* slot) {
    int error = check_writable_array(slot);
    if (error) return error;
    // Shared arrays may have elements overwritten but not change length, so callers need this
    // check only when the length differs.
    return (slot->flags & SLOT_SHARED) ? INVALID_SHARED_ARRAY_OPERATION : OK;
}

// Widens a plain array ahead of an edit so the copy that ends the edit cannot fail halfway.
int prepare_width(Heap* heap, Value array, int width) {
    ObjectSlot* slot = array_slot_of(heap, array);
    // A value that is no array, or a shared array, passes through untouched. Shared arrays are not
    // widened, and the copy that follows is left to accept or refuse the elements.
    if (!slot || (slot->flags & SLOT_SHARED)) return OK;
    return widen_array(heap, slot, width);
}

// Replaces the elements [start, end) with `count` elements of `source` from `source_offset`.
// Shrinking edits move the tail down before the length changes, growing ones after.
int splice(Heap* heap, Value array, int32_t start, int32_t end, Value source,
           int32_t source_offset, int32_t count) {
    ObjectSlot* slot = array_slot_of(heap, array);
    ObjectSlot* from = array_slot_of(heap, source);
    if (!slot || !from) return INVALID_ARRAY_ACCESS;
    int32_t length = slot->length;
    if (start < 0 || end < start || end > length) return OUT_OF_BOUNDS;
    // The sum is taken in 64 bits: an offset of 2147483647 plus a count of 1 would not fit in an
    // int32_t, and the bounds test could not be relied on.
    if (source_offset < 0 || count < 0 || int64_t(source_offset) + count > from->length)
        return OUT_OF_BOUNDS;
    // Replacing [1, 3) of a 5-element array with 4 elements gives 5 - 2 + 4 = 7. The sum is 64-bit
    // so that it can be compared with MAX_LENGTH before it is narrowed.
    int64_t new_length = int64_t(length) - (end - start) + count;
    if (new_length > MAX_LENGTH) return OUT_OF_MEMORY;
    if (new_length != length) {
        // A replacement of equal size skips this check, because it leaves the length alone and so
        // is not ruled out for shared arrays here.
        int error = check_resizable(slot);
        if (error) return error;
    }
    if (source == array && count > 0) {  // the edit would move the source under the copy
        // Only the wanted elements are copied, so the offset restarts at 0. Inserting [1, 2, 3]
        // into itself at 1 then gives [1, 1, 2, 3, 2, 3], because the tail move cannot disturb the
        // copy.
        Value copy = create_array(heap, count);
        if (!copy.value) return OUT_OF_MEMORY;
        int error = copy_array(heap, copy, 0, source, source_offset, count);
        if (error) return error;
        source = copy;
        source_offset = 0;
    }
    if (count > 0) {
        // This must come before the tail moves. If widening failed after that, the array would be
        // left with its tail shifted and the new elements missing. The source is looked up again
        // because it may now be the copy.
        int error = prepare_width(heap, array, array_width(array_slot_of(heap, source)));
        if (error) return error;
    }
    int32_t tail = length - end;
    // This cannot overflow: start + count equals new_length - tail, and new_length has already
    // been held to MAX_LENGTH.
    int32_t target = start + count;
    if (new_length < length) {
        // With length 6, range [1, 4) and count 1, the two tail elements move from 4 to 2 and the
        // length becomes 4. Cutting the length first would drop the tail before it was moved.
        int error = copy_array(heap, array, target, array, end, tail);
        if (!error) error = set_array_length(heap, array, int32_t(new_length));
        if (error) return error;
    } else if (new_length > length) {
        // With length 5, range [1, 3) and count 4, the length becomes 7 first so that the two tail
        // elements have somewhere to go, from 3 to 5.
        int error = set_array_length(heap, array, int32_t(new_length));
        if (error) return error;
        error = copy_array(heap, array, target, array, end, tail);
        if (error) return error;
    }
    // By now the gap at start is exactly count elements wide. For an edit that keeps the length,
    // this is the only move.
    return copy_array(heap, array, start, source, source_offset, count);
}

Value native_array_create_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // Zero is accepted; only negative and non-integer lengths are turned away.
    if (!is_integer(params[0]) || params[0].value < 0)
        return native_fail(heap, error, "length must be positive integer");
    Value array = create_array(heap, params[0].value);
    if (!array.value) return native_fail(heap, error, "out of memory");
    return array;
}

// Checks the length and element size of the two-argument creators; nullptr when both are
// usable, else the message.
const char* check_length_and_size(Value length, Value size) {
    if (!is_integer(length) || length.value < 0) return "length must be positive integer";
    if (!is_integer(size)) return "element size must be integer";
    // Integer types are tested before values, so a size that is not an integer gets the type
    // message whatever number it carries.
    if (size.value != 1 && size.value != 2 && size.value != 4)
        return "element size must be 1, 2 or 4";
    return nullptr;
}

Value native_array_create_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_length_and_size(params[0], params[1]))
        return native_fail(heap, error, message);
    int32_t length = params[0].value;
    // The length is known not to be negative, so the cast keeps its value. Lengths above the
    // capacity limit are reported as out of memory without trying to allocate.
    if (uint32_t(length) > MAX_ARRAY_CAPACITY) return native_fail(heap, error, "out of memory");
    uint32_t index = new_array_slot(heap, uint32_t(length), params[1].value);
    if (!index) return native_fail(heap, error, "out of memory");
    // new_array_slot is given the length as a capacity, so the length itself is set here, before
    // finish_new_object turns the slot into a value. Index 0 means that no slot was obtained.
    heap->slots[index].length = length;
    Value array = finish_new_object(heap, index);
    if (!array.value) return native_fail(heap, error, "out of memory");
    return array;
}

Value native_array_create_shared(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_length_and_size(params[0], params[1]))
        return native_fail(heap, error, message);
    // Unlike the creator above, this one has no capacity test of its own and reports any zero
    // value from create_shared_array as out of memory.
    Value array = create_shared_array(heap, params[0].value, params[1].value);
    if (!array.value) return native_fail(heap, error, "out of memory");
    return array;
}

Value native_array_get_shared_count(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t type;
    SharedArrayHeader* header = get_shared_array_header(heap, params[0], -1, &type);
    if (!header) return native_fail(heap, error, "invalid value (not a shared array)");
    // The atomic load gives a snapshot of the count, which may be out of date by the time the
    // script looks at it.
    return int_value(__atomic_load_n(&header->count, __ATOMIC_ACQUIRE));
}

Value native_array_get_element_size(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return native_fail(heap, error, "invalid value (not an array)");
    return int_value(array_width(slot));
}

// The two messages of a length argument; nullptr when it is a usable length.
const char* check_length(Value length) {
    if (!is_integer(length)) return "length must be an integer";
    if (length.value < 0) return "length must not be negative";
    return nullptr;
}

Value native_array_set_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_length(params[1])) return native_fail(heap, error, message);
    // The native does not look at the array itself; whatever set_array_length refuses comes back
    // as a code and becomes the error.
    int code = set_array_length(heap, params[0], params[1].value);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_clear(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // Clearing is setting the length to 0, so it is refused in the same cases as array_set_length.
    int code = set_array_length(heap, params[0], 0);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_object_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_length(params[0])) return native_fail(heap, error, message);
    Value array = create_array(heap, params[0].value);
    if (!array.value) return native_fail(heap, error, "out of memory");
    return array;
}

Value native_object_extend(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_length(params[1])) return native_fail(heap, error, message);
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return native_fail(heap, error, "invalid array access");
    // An equal length is allowed, so extending a 3-element array to 3 passes this test while 2 is
    // an error.
    if (params[1].value < slot->length)
        return native_fail(heap, error, "new length must not be smaller");
    int code = set_array_length(heap, params[0], params[1].value);
    // Success returns the array passed in, where array_set_length returns null.
    return code ? error_from_code(heap, error, code) : params[0];
}

Value native_array_copy(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // Of several non-integer arguments the last one is reported.
    const char* message = nullptr;
    if (!is_integer(params[1])) message = "dest_off must be an integer";
    if (!is_integer(params[3])) message = "src_off must be an integer";
    if (!is_integer(params[4])) message = "count must be an integer";
    if (message) return native_fail(heap, error, message);
    if (params[1].value < 0) return native_fail(heap, error, "negative dest_off");
    if (params[3].value < 0) return native_fail(heap, error, "negative src_off");
    if (params[4].value < 0) return native_fail(heap, error, "negative count");
    // Only the integers are checked above. The two array values and the upper ends of both ranges
    // are left to copy_array, which reports them by code.
    int code = copy_array(heap, params[0], params[1].value, params[2], params[3].value,
                          params[4].value);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// Stores one value into [offset, offset + count): checks and widens once, then writes the
// words directly.
int fill_range(Heap* heap, Value array, int32_t offset, int32_t count, Value value) {
    ObjectSlot* slot = array_slot_of(heap, array);
    if (!slot) return INVALID_ARRAY_ACCESS;
    int error = check_writable_array(slot);
    if (error) return error;
    uint32_t word = uint32_t(value.value);
    bool shared = slot->flags & SLOT_SHARED;
    // A reference must not be stored in a shared array. The value counts as one only if it is
    // flagged as a reference and also lies in the reference range.
    if (shared && value.is_ref && in_ref_range(value.value)) return INVALID_SHARED_ARRAY_OPERATION;
    // Negative offsets and counts end up here too, since array_fill#4 checks only that they are
    // integers. Passing this test also means offset + count fits in an int32_t, which the loop
    // below relies on.
    if (offset < 0 || count < 0 || int64_t(offset) + count > slot->length) return OUT_OF_BOUNDS;
    if (shared) {
        // A shared array keeps its element size, so a value that is too wide is an error. A plain
        // array is widened instead, once, before the first write.
        if (width_for(word) > array_width(slot)) return INVALID_SHARED_ARRAY_OPERATION;
    } else if ((error = widen_array(heap, slot, width_for(word))) != 0) {
        return error;
    }
    for (int32_t i = offset; i < offset + count; i++) {
        write_raw(slot, uint32_t(i), word);
        // The reference bit is written for plain elements even when it is false; otherwise a
        // number stored over a reference would still be marked as one.
        if (!shared) set_ref_bit(slot->bits, uint32_t(i), value.is_ref);
    }
    return OK;
}

Value native_array_fill_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return native_fail(heap, error, "invalid array access");
    // The lookup above is needed for the length. An empty array still goes through the writability
    // and width checks, then writes nothing.
    int code = fill_range(heap, params[0], 0, slot->length, params[1]);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_fill_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_integer(params[1])) return native_fail(heap, error, "off must be an integer");
    if (!is_integer(params[2])) return native_fail(heap, error, "count must be an integer");
    int code = fill_range(heap, params[0], params[1].value, params[2].value, params[3]);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// The shared checks of an offset and a count; nullptr when both are usable.
const char* check_offset_and_count(Value offset, Value count) {
    // Both types are checked before either sign, so a non-integer count is reported ahead of a
    // negative offset.
    if (!is_integer(offset)) return "off must be an integer";
    if (!is_integer(count)) return "count must be an integer";
    if (offset.value < 0) return "negative off";
    if (count.value < 0) return "negative count";
    return nullptr;
}

Value native_array_extract(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_offset_and_count(params[1], params[2]))
        return native_fail(heap, error, message);
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return native_fail(heap, error, "invalid array access");
    int32_t offset = params[1].value, count = params[2].value;
    if (int64_t(offset) + count > slot->length) return error_from_code(heap, error, OUT_OF_BOUNDS);
    // The flag is read before create_array, and the slot pointer is not used after it, so nothing
    // depends on that pointer outliving an allocation.
    bool string = slot->flags & SLOT_STRING;
    Value copy = create_array(heap, count);
    if (!copy.value) return native_fail(heap, error, "out of memory");
    // The result is marked as a string when the source is one, so a piece of a string is still a
    // string.
    if (string) heap->slots[copy.value].flags |= SLOT_STRING;
    int code = copy_array(heap, copy, 0, params[0], offset, count);
    return code ? error_from_code(heap, error, code) : copy;
}

Value native_array_insert(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_integer(params[1])) return native_fail(heap, error, "off must be an integer");
    if (params[1].value < 0) return native_fail(heap, error, "negative off");
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return native_fail(heap, error, "invalid array access");
    int32_t offset = params[1].value, length = slot->length;
    // An offset equal to the length is valid and appends. The MAX_LENGTH test keeps length + 1
    // below from overflowing.
    if (offset > length || length == MAX_LENGTH)
        return native_fail(heap, error, "array out of bounds access");
    int code = check_resizable(slot);
    // Each step runs only if the ones before it succeeded. Widening for the new value comes before
    // the length grows, so a failure to widen leaves the elements where they were.
    if (!code) code = widen_array(heap, slot, width_for(uint32_t(params[2].value)));
    if (!code) code = set_array_length(heap, params[0], length + 1);
    // Inserting at 1 in a 3-element array moves two elements from 1 to 2, which frees position 1
    // for the value.
    if (!code) code = copy_array(heap, params[0], offset + 1, params[0], offset, length - offset);
    if (!code) code = set_array_elem(heap, params[0], offset, params[2]);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

// An offset and a count given as the range of a source; false when either is negative.
bool usable_range(Value offset, Value count) {
    // Non-integers are refused as well, so callers report them with the same message as negative
    // numbers.
    return is_integer(offset) && is_integer(count) && offset.value >= 0 && count.value >= 0;
}

// Inserts `count` elements of the source at the offset.
Value insert_range(Heap* heap, Value* error, Value array, Value offset, Value source,
                   int32_t source_offset, int32_t count) {
    if (!is_integer(offset) || offset.value < 0)
        return native_fail(heap, error, "negative start or end");
    // Start and end are the same offset, so splice removes nothing and only opens a gap. An offset
    // past the length comes back as OUT_OF_BOUNDS.
    int code = splice(heap, array, offset.value, offset.value, source, source_offset, count);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_insert_array_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* from = array_slot_of(heap, params[2]);
    if (!from) return native_fail(heap, error, "invalid array access");
    // The source length is passed by value before the edit begins, so inserting an array into
    // itself takes its original elements only.
    return insert_range(heap, error, params[0], params[1], params[2], 0, from->length);
}

Value native_array_insert_array_5(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // insert_range repeats this test, but making it here first lets a bad insert offset be
    // reported ahead of a bad source range.
    if (!is_integer(params[1]) || params[1].value < 0)
        return native_fail(heap, error, "negative start or end");
    if (!usable_range(params[3], params[4]))
        return native_fail(heap, error, "negative offset or length");
    return insert_range(heap, error, params[0], params[1], params[2], params[3].value,
                        params[4].value);
}

// Appends `count` elements of the source.
Value append_range(Heap* heap, Value* error, Value array, Value source, int32_t source_offset,
                   int32_t count) {
    ObjectSlot* slot = array_slot_of(heap, array);
    if (!slot) return native_fail(heap, error, "invalid array access");
    int32_t length = slot->length;
    // An empty range at the very end makes the splice an append with no tail to move. Appending an
    // array to itself works through the copy splice makes.
    int code = splice(heap, array, length, length, source, source_offset, count);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_append_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* from = array_slot_of(heap, params[1]);
    if (!from) return native_fail(heap, error, "invalid array access");
    return append_range(heap, error, params[0], params[1], 0, from->length);
}

Value native_array_append_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // The source range is checked for sign here and against the source length in splice.
    if (!usable_range(params[2], params[3]))
        return native_fail(heap, error, "negative offset or count");
    return append_range(heap, error, params[0], params[1], params[2].value, params[3].value);
}

// Replaces start .. end - 1 with `count` elements of the source.
Value replace_range(Heap* heap, Value* error, Value* params, int32_t source_offset,
                    int32_t count) {
    Value start = params[1], end = params[2];
    if (!is_integer(start) || !is_integer(end) || start.value < 0 || end.value < 0)
        return native_fail(heap, error, "negative start or end");
    // Equal start and end are allowed and make the replacement a plain insertion. An end beyond
    // the array is left for splice to refuse.
    if (end.value < start.value) return native_fail(heap, error, "invalid range");
    int code = splice(heap, params[0], start.value, end.value, params[3], source_offset, count);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_replace_range_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* from = array_slot_of(heap, params[3]);
    if (!from) return native_fail(heap, error, "invalid array access");
    // The whole source is used, so an empty source simply deletes the range.
    return replace_range(heap, error, params, 0, from->length);
}

Value native_array_replace_range_6(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!usable_range(params[4], params[5]))
        return native_fail(heap, error, "negative offset or length");
    return replace_range(heap, error, params, params[4].value, params[5].value);
}

// Removes `count` elements at the offset: the tail moves down, then the length shrinks.
Value remove_range(Heap* heap, Value* error, Value array, int32_t offset, int32_t count) {
    ObjectSlot* slot = array_slot_of(heap, array);
    if (!slot) return native_fail(heap, error, "invalid array access");
    int32_t length = slot->length;
    // The 64-bit sum matters for array_remove#2, where an offset of 2147483647 plus 1 would
    // overflow. Once this test passes, the int32_t sums below are in range.
    if (int64_t(offset) + count > length)
        return native_fail(heap, error, "array out of bounds access");
    // This runs before the move, so an array that cannot shrink is refused with its elements still
    // in place. It applies even when count is 0.
    int code = check_resizable(slot);
    // Removing 2 elements at 1 from a length of 5 moves the 5 - 1 - 2 = 2 tail elements from 3 to
    // 1, and the length then drops to 3.
    if (!code) code = copy_array(heap, array, offset, array, offset + count, length - offset - count);
    if (!code) code = set_array_length(heap, array, length - count);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_array_remove_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_integer(params[1])) return native_fail(heap, error, "off must be an integer");
    if (params[1].value < 0) return native_fail(heap, error, "negative off");
    // The single-element form has a fixed count of 1, so an offset equal to the length is out of
    // bounds here, though array_remove#3 accepts it with a count of 0.
    return remove_range(heap, error, params[0], params[1].value, 1);
}

Value native_array_remove_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (const char* message = check_offset_and_count(params[1], params[2]))
        return native_fail(heap, error, message);
    return remove_range(heap, error, params[0], params[1].value, params[2].value);
}

// The number after '#' becomes the record's parameter count and must match the params the function
// reads. Forms with different counts are separate keys with functions of their own. No entry sets
// a data word, and the functions ignore that argument.
const NativeEntry ARRAY_NATIVES[] = {
    {"array_create#1", native_array_create_1},
    {"array_create#2", native_array_create_2},
    {"array_create_shared#2", native_array_create_shared},
    {"array_get_shared_count#1", native_array_get_shared_count},
    {"array_get_element_size#1", native_array_get_element_size},
    {"array_set_length#2", native_array_set_length},
    {"array_clear#1", native_array_clear},
    {"object_create#1", native_object_create},
    {"object_extend#2", native_object_extend},
    {"array_copy#5", native_array_copy},
    {"array_fill#2", native_array_fill_2},
    {"array_fill#4", native_array_fill_4},
    {"array_extract#3", native_array_extract},
    {"array_insert#3", native_array_insert},
    {"array_insert_array#3", native_array_insert_array_3},
    {"array_insert_array#5", native_array_insert_array_5},
    {"array_append#2", native_array_append_2},
    {"array_append#4", native_array_append_4},
    {"array_replace_range#4", native_array_replace_range_4},
    {"array_replace_range#6", native_array_replace_range_6},
    {"array_remove#2", native_array_remove_2},
    {"array_remove#3", native_array_remove_3},
};

}  // namespace

// The entry count comes from the table's type, so new rows need no change here. Every key has a
// '#', so false means that an allocation failed, possibly with earlier entries already registered.
bool register_array_natives(Heap* heap) { return register_natives(heap, ARRAY_NATIVES); }
