// The handles of the native interface: bare pointers and memory blocks, and the rule that
// turns a script argument into an address. Pointers cross the script boundary as handles;
// their numeric form is two 32-bit words, low first.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/oriel.h"

// A block of native memory. Owned blocks are freed with their last handle (or by
// memory_free#1); blocks over a shared array keep its storage alive instead.
struct MemoryBlock {
    std::atomic<int32_t> count{1};
    uint8_t* address = nullptr;  // nullptr once freed or moved by memory_realloc#2
    int64_t size = 0;            // bytes
    bool owned = false;
    SharedArrayHeader* shared = nullptr;
};

// The handle types, reserved together on first use: pointer, memory, callback, destructor.
int pointer_handle_type();
int memory_handle_type();
int callback_handle_type();
int destructor_handle_type();

// A pointer handle for the address; null for address 0.
Value create_pointer_handle(Heap* heap, void* address);
// A memory handle owning a new reference to the block (released on failure).
Value create_memory_handle(Heap* heap, MemoryBlock* block);
void release_memory_block(MemoryBlock* block);

// What a "pointer" argument designates: an address and, for memory blocks, the block whose
// size bounds every access.
struct NativeAddress {
    uint8_t* address = nullptr;
    const MemoryBlock* block = nullptr;
};

// Accepts a pointer handle, a memory handle or null; otherwise fails with "invalid pointer
// handle" and returns false.
bool read_pointer_argument(Heap* heap, Value* error, Value argument, NativeAddress* out);

// An address and offset that an access of `width` bytes may use: inside the block for
// memory handles ("array out of bounds access"), not null ("invalid pointer handle").
bool accessible(Heap* heap, Value* error, const NativeAddress& where, int32_t offset,
                int64_t width, uint8_t** address);

// The integer pair (low, high) of a 64-bit number: low as the result, high in the error.
Value result_words(Value* error, uint64_t number);
// Two integer arguments as one 64-bit number; false if either is not an integer.
bool argument_words(const Value* words, uint64_t* number);
