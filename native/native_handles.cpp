/*
 * Wraps addresses and counted memory blocks in script handles, and turns script values back into
 * addresses. A handle is created with a callback that answers requests such as copy, compare, hash
 * and text; for memory blocks the callback also moves the reference count, and the block is
 * destroyed when that reaches zero. An incoming argument is first resolved by its type number,
 * then checked for bounds and null before its address is used. 64-bit numbers cross the script
 * boundary as two 32-bit integers.
 */
#include "native/native_handles.h"

#include "native/native_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// First of four consecutive type numbers. The accessors below add 0 to 3 to it, so their offsets
// must stay distinct and below the count reserved.
int handle_types = 0;  // pointer, memory, callback, destructor

// Every accessor comes through here, so whichever runs first makes the reservation and no set-up
// call is needed.
int first_type() {
    alloc_handle_types(&handle_types, 4);
    return handle_types;
}

// Gives the caller a malloc'ed copy, since the callbacks format into local buffers that die on
// return. Null when memory runs out.
char* copy_text(const char* text) {
    size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

// The low three bits are dropped because they are zero in 8-byte aligned addresses. The second
// term folds in bits 35 and up, which the first loses when cut to 32 bits; 0x1000 hashes to 0x200.
uint32_t address_hash(const void* pointer) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(pointer);
    return uint32_t(bits >> 3) ^ uint32_t(uint64_t(bits) >> 35);
}

// A pointer handle's data is the address itself; nothing to release or keep alive.
void* pointer_callback(Heap*, int operation, void* pointer, void* argument) {
    switch (operation) {
        case HANDLE_OP_COPY: return pointer;
        // Numeric answers travel in the pointer-sized return value: 1 for equal, null for
        // different.
        case HANDLE_OP_COMPARE: return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_HASH: return reinterpret_cast<void*>(uintptr_t(address_hash(pointer)));
        case HANDLE_OP_TO_STRING: {
            char text[48];
            std::snprintf(text, sizeof text, "pointer(%p)", pointer);
            return copy_text(text);
        }
        default: return nullptr;
    }
}

void* memory_callback(Heap*, int operation, void* pointer, void* argument) {
    MemoryBlock* block = static_cast<MemoryBlock*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_memory_block(block);
            return nullptr;
        case HANDLE_OP_COPY:
            // Relaxed order is enough, as the handle being copied already keeps the block alive.
            block->count.fetch_add(1, std::memory_order_relaxed);
            return block;
        case HANDLE_OP_COMPARE: return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_HASH: return reinterpret_cast<void*>(uintptr_t(address_hash(pointer)));
        case HANDLE_OP_TO_STRING: {
            char text[80];
            std::snprintf(text, sizeof text, "memory(%p,%lld%s)", static_cast<void*>(block->address),
                          static_cast<long long>(block->size), block->owned ? ",owned" : "");
            return copy_text(text);
        }
        default: return nullptr;
    }
}

}  // namespace

int pointer_handle_type() { return first_type(); }
int memory_handle_type() { return first_type() + 1; }
int callback_handle_type() { return first_type() + 2; }
int destructor_handle_type() { return first_type() + 3; }

Value create_pointer_handle(Heap* heap, void* address) {
    return create_value_handle(heap, pointer_handle_type(), address, pointer_callback);
}

// The count is not raised here: the handle takes over the caller's reference, so a caller that
// keeps using the block needs one of its own.
Value create_memory_handle(Heap* heap, MemoryBlock* block) {
    return create_value_handle(heap, memory_handle_type(), block, memory_callback);
}

void release_memory_block(MemoryBlock* block) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' writes to the block visible before it is
    // destroyed.
    if (block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (block->owned) std::free(block->address);
    if (block->shared) unref_shared_array_header(block->shared);
    delete block;
}

bool read_pointer_argument(Heap* heap, Value* error, Value argument, NativeAddress* out) {
    *out = NativeAddress{};
    // Null succeeds with an empty address, so a native may receive it as a valid argument;
    // accessible refuses it when memory is to be touched.
    if (!argument.is_ref && argument.value == 0) return true;
    int32_t type = -1;
    void* data = get_handle(heap, argument, -1, &type);
    if (data && type == pointer_handle_type()) {
        out->address = static_cast<uint8_t*>(data);
        return true;
    }
    if (data && type == callback_handle_type()) {
        // The handle's data is a record, not code, so the address has to be asked for.
        out->address = static_cast<uint8_t*>(callback_entry_point(data));
        return true;
    }
    if (data && type == memory_handle_type()) {
        // Keeping the block lets accessible apply its size. Its address may be null by now, which
        // is not an error at this point.
        out->block = static_cast<const MemoryBlock*>(data);
        out->address = out->block->address;
        return true;
    }
    native_fail(heap, error, "invalid pointer handle");
    return false;
}

bool accessible(Heap* heap, Value* error, const NativeAddress& where, int32_t offset,
                int64_t width, uint8_t** address) {
    // The sum is taken in 64 bits so that a large offset cannot wrap. With size 16, offset 12 and
    // width 4 end at 16 and pass, while offset 13 ends at 17 and fails. Bare pointers have no
    // known size, so any offset passes, even a negative one.
    if (where.block && (offset < 0 || int64_t(offset) + width > where.block->size)) {
        error_from_code(heap, error, OUT_OF_BOUNDS);
        return false;
    }
    // A null address (null itself, or a freed block) would only crash the process.
    if (!where.address) {
        native_fail(heap, error, "invalid pointer handle");
        return false;
    }
    *address = where.address + offset;
    return true;
}

// On success the error slot carries data: 0x100000002 returns 2 and leaves 1 in the error.
Value result_words(Value* error, uint64_t number) {
    *error = int_value(int32_t(uint32_t(number >> 32)));
    return int_value(int32_t(uint32_t(number)));
}

// The casts to unsigned stop a negative low word from spreading into the high one: (-1, 0) gives
// 4294967295.
bool argument_words(const Value* words, uint64_t* number) {
    if (words[0].is_ref || words[1].is_ref) return false;
    *number = uint64_t(uint32_t(words[1].value)) << 32 | uint32_t(words[0].value);
    return true;
}
