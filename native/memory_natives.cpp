// Native memory blocks and raw access through pointers. Accesses through memory handles are
// bounds-tested against the block; accesses through bare pointers are as safe as the address.

#include <cstdlib>
#include <cstring>
#include <new>

#include "native/native_handles.h"
#include "native/native_library.h"

namespace {

// Native widths on this build (x86-64): pointers and native longs have 8 bytes.
constexpr int POINTER_BYTES = 8;
// The nlong natives move a uint64_t whatever this says, so a smaller width here would make the
// bounds test cover fewer bytes than are accessed.
constexpr int NLONG_BYTES = 8;

// Returns nullptr with the error already set, so callers just return NONE_VALUE.
MemoryBlock* memory_argument(Heap* heap, Value* error, Value argument) {
    auto* block = static_cast<MemoryBlock*>(get_handle(heap, argument, memory_handle_type(), nullptr));
    if (!block) native_fail(heap, error, "invalid memory handle");
    return block;
}

// Takes over what it is given, on success and on failure: the memory when `owned` is set, and one
// reference to `shared` when that is not null. Callers must not free or unreference either after
// the call, even when it reports an error.
Value new_block(Heap* heap, Value* error, uint8_t* address, int64_t size, bool owned,
                SharedArrayHeader* shared) {
    auto* block = new (std::nothrow) MemoryBlock;
    if (!block) {
        if (owned) std::free(address);
        if (shared) unref_shared_array_header(shared);
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    block->address = address;
    block->size = size;
    block->owned = owned;
    block->shared = shared;
    Value handle = create_memory_handle(heap, block);  // releases the block on failure
    if (!handle.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return handle;
}

// Creates an owned block of `size` bytes, zeroed when `clear` is set.
Value allocate(Heap* heap, Value* error, Value size, bool clear) {
    if (!is_int_value(size)) return native_fail(heap, error, "size must be an integer");
    if (size.value < 0) return native_fail(heap, error, "negative length");
    // A size of 0 still allocates one byte, because malloc(0) may return null and would look like
    // a lack of memory. The block keeps the requested size 0, so the extra byte is not part of it.
    size_t bytes = size.value ? size_t(size.value) : 1;
    void* memory = clear ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (!memory) return error_from_code(heap, error, OUT_OF_MEMORY);
    return new_block(heap, error, static_cast<uint8_t*>(memory), size.value, true, nullptr);
}

Value native_memory_alloc(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return allocate(heap, error, params[0], true);
}

// Skips the zeroing: the contents are indeterminate until the script writes them.
Value native_memory_alloc_fast(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return allocate(heap, error, params[0], false);
}

// Moves the memory into a new handle and leaves the old one empty, so scripts must go on with the
// returned handle. Only owned blocks qualify, as realloc accepts nothing but memory from the
// malloc family.
Value native_memory_realloc(Heap* heap, Value* error, int32_t, Value* params, void*) {
    MemoryBlock* block = memory_argument(heap, error, params[0]);
    if (!block) return NONE_VALUE;
    if (!block->owned) return native_fail(heap, error, "memory not owned");
    if (!is_int_value(params[1])) return native_fail(heap, error, "size must be an integer");
    if (params[1].value < 0) return native_fail(heap, error, "negative length");
    int32_t size = params[1].value;
    // When realloc fails, the old memory stays valid and the block has not been touched, so the
    // script can keep using its handle.
    void* memory = std::realloc(block->address, size ? size_t(size) : 1);
    if (!memory) return error_from_code(heap, error, OUT_OF_MEMORY);
    // Clears only the added part: growing from 16 to 24 bytes zeroes 8 bytes from offset 16.
    // Shrinking clears nothing.
    if (size > block->size) std::memset(static_cast<uint8_t*>(memory) + block->size, 0, size_t(size - block->size));
    // The old block has to give up the address before a new one takes it; otherwise both would own
    // the same memory and it would be freed twice.
    block->address = nullptr;
    block->size = 0;
    block->owned = false;
    return new_block(heap, error, static_cast<uint8_t*>(memory), size, true, nullptr);
}

// Frees the memory but not the handle, which stays behind as an unowned block of size 0. A second
// memory_free on it therefore fails with "memory not owned" and does not free twice.
Value native_memory_free(Heap* heap, Value* error, int32_t, Value* params, void*) {
    MemoryBlock* block = memory_argument(heap, error, params[0]);
    if (!block) return NONE_VALUE;
    if (!block->owned) return native_fail(heap, error, "memory not owned");
    std::free(block->address);
    block->address = nullptr;
    block->size = 0;
    block->owned = false;
    return NONE_VALUE;
}

Value native_memory_get_size(Heap* heap, Value* error, int32_t, Value* params, void*) {
    MemoryBlock* block = memory_argument(heap, error, params[0]);
    // The narrowing loses nothing for blocks made by these natives: their sizes come from 32-bit
    // arguments or are limited to 0x7FFFFFFF.
    return block ? int_value(int32_t(block->size)) : NONE_VALUE;
}

// Tells whether memory_realloc and memory_free will accept the block. It is 0 for blocks over
// shared arrays and for blocks already freed or reallocated.
Value native_memory_is_owned(Heap* heap, Value* error, int32_t, Value* params, void*) {
    MemoryBlock* block = memory_argument(heap, error, params[0]);
    return block ? int_value(block->owned) : NONE_VALUE;
}

// Wraps an existing address, given as two words in the first two parameters, followed by the size
// and the ownership flag. The address is not examined. With a non-zero flag the block will be
// released by std::free, so the address must then come from the malloc family.
Value native_memory_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint64_t address;
    if (!argument_words(params, &address) || !is_int_value(params[2]) || !is_int_value(params[3])) {
        return native_fail(heap, error, "arguments must be integers");
    }
    if (params[2].value < 0) return native_fail(heap, error, "negative length");
    return new_block(heap, error, reinterpret_cast<uint8_t*>(uintptr_t(address)), params[2].value,
                     params[3].value != 0, nullptr);
}

// Callers get a header for which no reference is taken here; whoever keeps it, as
// block_over_shared does, adds one.
SharedArrayHeader* shared_argument(Heap* heap, Value* error, Value argument) {
    SharedArrayHeader* header = get_shared_array_header(heap, argument, -1, nullptr);
    if (!header) native_fail(heap, error, "invalid shared array");
    return header;
}

Value block_over_shared(Heap* heap, Value* error, SharedArrayHeader* header, int64_t offset,
                        int64_t size) {
    // The block needs its own reference so that the array's data outlives the script's other uses
    // of it. It is taken first because new_block gives it back if it fails.
    ref_shared_array_header(header);
    // Passed as not owned: the data belongs to the shared array, so the script can neither free
    // nor reallocate it through the block.
    return new_block(heap, error, static_cast<uint8_t*>(header->data) + offset, size, false, header);
}

Value native_memory_from_shared_array(Heap* heap, Value* error, int32_t, Value* params, void*) {
    SharedArrayHeader* header = shared_argument(heap, error, params[0]);
    if (!header) return NONE_VALUE;
    // Multiplied in 64 bits, as 0x40000000 elements of 4 bytes make 2^32 bytes and would wrap to 0
    // in 32 bits. The limit below keeps the size within what memory_get_size can return.
    int64_t bytes = int64_t(header->length) * header->element_size;
    if (bytes > 0x7FFFFFFF) return native_fail(heap, error, "shared array is too big");
    return block_over_shared(heap, error, header, 0, bytes);
}

// Offset and size count bytes, not elements, so a block may start in the middle of an element.
Value native_memory_from_shared_array_range(Heap* heap, Value* error, int32_t, Value* params, void*) {
    SharedArrayHeader* header = shared_argument(heap, error, params[0]);
    if (!header) return NONE_VALUE;
    if (!is_int_value(params[1]) || !is_int_value(params[2])) {
        return native_fail(heap, error, "arguments must be integers");
    }
    // Widened to 64 bits so that the sum below cannot overflow. For 10 elements of 4 bytes the
    // limit is 40: offset 36 with size 4 is accepted, with size 5 it gives 41 and OUT_OF_BOUNDS,
    // and offset 40 with size 0 is an empty block.
    int64_t offset = params[1].value, size = params[2].value;
    if (offset < 0) return native_fail(heap, error, "negative offset");
    if (size < 0) return native_fail(heap, error, "negative size");
    if (offset + size > int64_t(header->length) * header->element_size) {
        return error_from_code(heap, error, OUT_OF_BOUNDS);
    }
    return block_over_shared(heap, error, header, offset, size);
}

// Any 64-bit number is accepted as an address; nothing is read from it until an access is made.
Value native_pointer_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint64_t address;
    if (!argument_words(params, &address)) return native_fail(heap, error, "arguments must be integers");
    return create_pointer_handle(heap, reinterpret_cast<void*>(uintptr_t(address)));
}

// Passes on just the data address and adds no reference to the array, unlike block_over_shared, so
// the script has to keep the array alive while it uses the pointer.
Value native_pointer_from_shared_array(Heap* heap, Value* error, int32_t, Value* params, void*) {
    SharedArrayHeader* header = shared_argument(heap, error, params[0]);
    return header ? create_pointer_handle(heap, header->data) : NONE_VALUE;
}

Value native_pointer_get_value(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress where;
    if (!read_pointer_argument(heap, error, params[0], &where)) return NONE_VALUE;
    // A 64-bit result does not fit one Value, so result_words gets `error` as well to carry the
    // other word; that is not a failure.
    return result_words(error, uint64_t(reinterpret_cast<uintptr_t>(where.address)));
}

// The offset is in bytes and may be negative. No bounds are tested here, and the result is made
// from the address alone, so later accesses through it are not tied to the block it was derived
// from.
Value native_pointer_with_offset(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress where;
    if (!read_pointer_argument(heap, error, params[0], &where)) return NONE_VALUE;
    if (!is_int_value(params[1])) return native_fail(heap, error, "offset must be an integer");
    // An offset from null would look like a usable address, so null gives NONE_VALUE instead.
    if (!where.address) return NONE_VALUE;
    return create_pointer_handle(heap, where.address + params[1].value);
}

// Makes a shared array over native memory. The offset is in bytes while the length counts elements
// of 1, 2 or 4 bytes.
Value native_pointer_get_view(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress where;
    if (!read_pointer_argument(heap, error, params[0], &where)) return NONE_VALUE;
    for (int k = 1; k <= 3; ++k) {
        if (!is_int_value(params[k])) return native_fail(heap, error, "arguments must be integers");
    }
    int32_t offset = params[1].value, length = params[2].value, element_size = params[3].value;
    if (element_size != 1 && element_size != 2 && element_size != 4) {
        return native_fail(heap, error, "invalid element size");
    }
    if (length < 0) return native_fail(heap, error, "negative length");
    uint8_t* address;
    // The byte count is computed in 64 bits, since length times element size can exceed 32 bits.
    // This call also sets `address`, so the alignment test has to follow it.
    if (!accessible(heap, error, where, offset, int64_t(length) * element_size, &address)) {
        return NONE_VALUE;
    }
    // Array elements are accessed as whole units and need natural alignment: an address ending in
    // 0x2 is fine for 2-byte elements but leaves remainder 2 for 4-byte ones. Single reads and
    // writes have no such limit because they go through memcpy.
    if (reinterpret_cast<uintptr_t>(address) % uintptr_t(element_size) != 0) {
        return native_fail(heap, error, "unaligned access");
    }
    Value view = create_shared_array_from(heap, -1, address, length, element_size, nullptr,
                                          nullptr, nullptr);
    if (!view.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return view;
}

// ---- Reads and writes of single values ----

// The checked address of an access of `width` bytes at params[0] + params[1].
uint8_t* access(Heap* heap, Value* error, Value* params, int64_t width) {
    // The step shared by the single-value natives and copy_bytes. A null result means the error is
    // already set, so callers only have to skip the access.
    NativeAddress where;
    if (!read_pointer_argument(heap, error, params[0], &where)) return nullptr;
    if (!is_int_value(params[1])) {
        native_fail(heap, error, "offset must be an integer");
        return nullptr;
    }
    uint8_t* address;
    return accessible(heap, error, where, params[1].value, width, &address) ? address : nullptr;
}

// memcpy instead of a cast pointer: the address may be unaligned and the memory may hold another
// type, and both would be undefined behaviour through a T*. The type of `value` decides how many
// bytes are written, so it must match the width given to access.
template <typename T>
void store(uint8_t* address, T value) { std::memcpy(address, &value, sizeof value); }
// The counterpart of store, with memcpy for the same reasons.
template <typename T>
T load(const uint8_t* address) {
    T value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

Value integer_argument_fail(Heap* heap, Value* error) {
    return native_fail(heap, error, "value must be an integer");
}

// Keeps the low 8 bits, so 300 is stored as 44 and -1 as 255. The value's type is tested before
// the address, so a bad value is the error reported when both are wrong.
Value native_pointer_set_byte(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_int_value(params[2])) return integer_argument_fail(heap, error);
    if (uint8_t* at = access(heap, error, params, 1)) store(at, uint8_t(params[2].value));
    return NONE_VALUE;
}

// Keeps the low 16 bits: 70000 is stored as 4464.
Value native_pointer_set_short(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_int_value(params[2])) return integer_argument_fail(heap, error);
    if (uint8_t* at = access(heap, error, params, 2)) store(at, uint16_t(params[2].value));
    return NONE_VALUE;
}

Value native_pointer_set_int(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (!is_int_value(params[2])) return integer_argument_fail(heap, error);
    if (uint8_t* at = access(heap, error, params, 4)) store(at, params[2].value);
    return NONE_VALUE;
}

// Integers are accepted too and converted by value, so 3 is stored as 3.0f and not as the bit
// pattern 3.
Value native_pointer_set_float(Heap* heap, Value* error, int32_t, Value* params, void*) {
    float f = is_float_value(params[2]) ? value_to_float(params[2]) : float(params[2].value);
    // A reference that is no float is refused here, before `f` is used; what the line above
    // computed for it is dropped.
    if (params[2].is_ref && !is_float_value(params[2])) {
        return native_fail(heap, error, "value must be a float");
    }
    if (uint8_t* at = access(heap, error, params, 4)) store(at, f);
    return NONE_VALUE;
}

// The pointer to store is read before the destination is checked, so nothing is written when
// either is invalid.
Value native_pointer_set_pointer(Heap* heap, Value* error, int32_t, Value* params, void*) {
    NativeAddress value;
    if (!read_pointer_argument(heap, error, params[2], &value)) return NONE_VALUE;
    if (uint8_t* at = access(heap, error, params, POINTER_BYTES)) store(at, value.address);
    return NONE_VALUE;
}

// A 64-bit store: the high word gets the sign of the low word OR-ed in, so that a negative
// 32-bit number written with a high word of 0 stays negative.
Value store_long(Heap* heap, Value* error, Value* params, int width) {
    if (!is_int_value(params[2]) || !is_int_value(params[3])) return integer_argument_fail(heap, error);
    // For example, low word -5 with high word 0 becomes 0xFFFFFFFFFFFFFFFB, which is -5 in 64
    // bits. With a non-negative low word the high word is stored as given.
    uint32_t high = uint32_t(params[3].value) | (params[2].value < 0 ? 0xFFFFFFFFu : 0);
    // The low word is converted to unsigned first; as a negative int it would be sign-extended and
    // overwrite the high half.
    uint64_t value = uint64_t(high) << 32 | uint32_t(params[2].value);
    if (uint8_t* at = access(heap, error, params, width)) store(at, value);
    return NONE_VALUE;
}

Value native_pointer_set_long(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return store_long(heap, error, params, 8);
}

Value native_pointer_set_nlong(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return store_long(heap, error, params, NLONG_BYTES);
}

// Does not go through store_long, because its sign rule would damage the bits of a double: 0.1 is
// 0x3FB999999999999A, whose low word has its top bit set, so the high word would become
// 0xFFFFFFFF.
Value native_pointer_set_double(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint64_t bits;
    if (!argument_words(params + 2, &bits)) return integer_argument_fail(heap, error);
    if (uint8_t* at = access(heap, error, params, 8)) store(at, bits);
    return NONE_VALUE;
}

// Read as unsigned, 0 to 255: a byte written as -1 comes back as 255.
Value native_pointer_get_byte(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 1);
    return at ? int_value(load<uint8_t>(at)) : NONE_VALUE;
}

// Read as unsigned, 0 to 65535; a script that wants a signed short has to convert it.
Value native_pointer_get_short(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 2);
    return at ? int_value(load<uint16_t>(at)) : NONE_VALUE;
}

Value native_pointer_get_int(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 4);
    return at ? int_value(load<int32_t>(at)) : NONE_VALUE;
}

// Both words come back exactly as stored; the sign rule of store_long applies to writes only.
Value native_pointer_get_long(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 8);
    return at ? result_words(error, load<uint64_t>(at)) : NONE_VALUE;
}

Value native_pointer_get_nlong(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, NLONG_BYTES);
    return at ? result_words(error, load<uint64_t>(at)) : NONE_VALUE;
}

Value native_pointer_get_float(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 4);
    return at ? float_value(load<float>(at)) : NONE_VALUE;
}

// Returns the raw bits of the double as two words, without converting them to a float.
Value native_pointer_get_double(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, 8);
    return at ? result_words(error, load<uint64_t>(at)) : NONE_VALUE;
}

Value native_pointer_get_pointer(Heap* heap, Value* error, int32_t, Value* params, void*) {
    uint8_t* at = access(heap, error, params, POINTER_BYTES);
    return at ? create_pointer_handle(heap, load<void*>(at)) : NONE_VALUE;
}

// ---- Byte ranges ----

// The array range of set_bytes/get_bytes: the whole array (#3) or (offset, length) (#5).
bool array_range(Heap* heap, Value* error, int32_t count, Value* params, int32_t* offset,
                 int32_t* length) {
    *offset = 0;
    // The offset and length of the five-argument form are passed on unchecked apart from their
    // type: copy_bytes refuses a negative length, and the array access reports a range outside the
    // array.
    if (count == 5) {
        if (!is_int_value(params[3]) || !is_int_value(params[4])) {
            native_fail(heap, error, "arguments must be integers");
            return false;
        }
        *offset = params[3].value;
        *length = params[4].value;
        return true;
    }
    if (int code = get_array_length(heap, params[2], length)) {
        error_from_code(heap, error, code);
        return false;
    }
    return true;
}

// Copies bytes between an array range and memory: to memory for set_bytes, from it for
// get_bytes.
Value copy_bytes(Heap* heap, Value* error, int32_t count, Value* params, bool to_memory) {
    int32_t offset, length;
    if (!array_range(heap, error, count, params, &offset, &length)) return NONE_VALUE;
    // Tested before access, which takes the length as the width of the memory range and should not
    // be given a negative one.
    if (length < 0) return error_from_code(heap, error, OUT_OF_BOUNDS);
    // The memory side is checked in full before a byte moves. The array side is checked by the
    // call below, whose error code is passed on.
    uint8_t* at = access(heap, error, params, length);
    if (!at) return NONE_VALUE;
    int code = to_memory ? get_array_bytes(heap, params[2], offset, length, at)
                         : set_array_bytes(heap, params[2], offset, length, at);
    return code ? error_from_code(heap, error, code) : NONE_VALUE;
}

Value native_pointer_set_bytes(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return copy_bytes(heap, error, count, params, true);
}

Value native_pointer_get_bytes(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return copy_bytes(heap, error, count, params, false);
}

// find_*: the byte offset of the first element equal to the value, searching from the
// offset to the end offset (#4), to the end of a memory block, or (bare pointer, #3)
// until one is found.
template <typename T>
Value find_element(Heap* heap, Value* error, int32_t count, Value* params) {
    NativeAddress where;
    if (!read_pointer_argument(heap, error, params[0], &where)) return NONE_VALUE;
    // The value is the last parameter in both forms: params[2] with three arguments, params[3]
    // with four, where params[2] is the end offset.
    Value value = params[count - 1];
    if (!is_int_value(params[1]) || !is_int_value(value) || (count == 4 && !is_int_value(params[2]))) {
        return native_fail(heap, error, "arguments must be integers");
    }
    int64_t offset = params[1].value;
    // A bare pointer without an end offset has no known size, so INT64_MAX stands for no end; the
    // caller must be sure that the value occurs.
    int64_t end = count == 4 ? params[2].value : where.block ? where.block->size : INT64_MAX;
    // Only a block has a size to test against. For a bare pointer the script's offsets are taken
    // as they are, and a negative start is allowed.
    if (where.block && (offset < 0 || end > where.block->size)) {
        return error_from_code(heap, error, OUT_OF_BOUNDS);
    }
    if (!where.address) return native_fail(heap, error, "invalid pointer handle");
    // The wanted value is cut to the element width like the elements themselves, so a byte search
    // for -1 finds 255.
    T wanted = T(value.value);
    // Steps by whole elements from the start offset, so a match lying across two elements is not
    // found. A tail shorter than an element is skipped: shorts in a 7-byte block are tested at 0,
    // 2 and 4, as 6 + 2 exceeds 7.
    for (int64_t at = offset; at + int64_t(sizeof(T)) <= end; at += int64_t(sizeof(T))) {
        // The result counts from the base address, not from the start offset: a search from 4 that
        // matches at 6 returns 6.
        if (load<T>(where.address + at) == wanted) return int_value(int32_t(at));
        if (at > INT32_MAX) break;
    }
    return int_value(-1);
}

Value native_pointer_find_byte(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return find_element<uint8_t>(heap, error, count, params);
}

Value native_pointer_find_short(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return find_element<uint16_t>(heap, error, count, params);
}

Value native_pointer_find_int(Heap* heap, Value* error, int32_t count, Value* params, void*) {
    return find_element<int32_t>(heap, error, count, params);
}

// The number after '#' is the argument count. Where one function stands under two counts, as for
// set_bytes and find_byte, it tells the forms apart by its `count` parameter.
const NativeEntry MEMORY_NATIVES[] = {
    {"memory_alloc#1", native_memory_alloc},
    {"memory_alloc_fast#1", native_memory_alloc_fast},
    {"memory_realloc#2", native_memory_realloc},
    {"memory_free#1", native_memory_free},
    {"memory_get_size#1", native_memory_get_size},
    {"memory_is_owned#1", native_memory_is_owned},
    {"memory_create#4", native_memory_create},
    {"memory_from_shared_array#1", native_memory_from_shared_array},
    {"memory_from_shared_array#3", native_memory_from_shared_array_range},
    {"pointer_create#2", native_pointer_create},
    {"pointer_from_shared_array#1", native_pointer_from_shared_array},
    {"pointer_get_value#1", native_pointer_get_value},
    {"pointer_with_offset#2", native_pointer_with_offset},
    {"pointer_get_view#4", native_pointer_get_view},
    {"pointer_set_byte#3", native_pointer_set_byte},
    {"pointer_set_short#3", native_pointer_set_short},
    {"pointer_set_int#3", native_pointer_set_int},
    {"pointer_set_float#3", native_pointer_set_float},
    {"pointer_set_pointer#3", native_pointer_set_pointer},
    {"pointer_set_long#4", native_pointer_set_long},
    {"pointer_set_nlong#4", native_pointer_set_nlong},
    {"pointer_set_double#4", native_pointer_set_double},
    {"pointer_get_byte#2", native_pointer_get_byte},
    {"pointer_get_short#2", native_pointer_get_short},
    {"pointer_get_int#2", native_pointer_get_int},
    {"pointer_get_long#2", native_pointer_get_long},
    {"pointer_get_nlong#2", native_pointer_get_nlong},
    {"pointer_get_float#2", native_pointer_get_float},
    {"pointer_get_double#2", native_pointer_get_double},
    {"pointer_get_pointer#2", native_pointer_get_pointer},
    {"pointer_set_bytes#3", native_pointer_set_bytes},
    {"pointer_set_bytes#5", native_pointer_set_bytes},
    {"pointer_get_bytes#3", native_pointer_get_bytes},
    {"pointer_get_bytes#5", native_pointer_get_bytes},
    {"pointer_find_byte#3", native_pointer_find_byte},
    {"pointer_find_byte#4", native_pointer_find_byte},
    {"pointer_find_short#3", native_pointer_find_short},
    {"pointer_find_short#4", native_pointer_find_short},
    {"pointer_find_int#3", native_pointer_find_int},
    {"pointer_find_int#4", native_pointer_find_int},
};

}  // namespace

bool register_memory_natives(Heap* heap) { return register_natives(heap, MEMORY_NATIVES); }
