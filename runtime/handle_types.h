// The callback types and constants of handles, shared arrays and per-heap data: what a
// native library needs to make and release the records behind its handles. Part of the
// embedding interface (oriel.h); the Heap's own layout stays in heap.h.
#pragma once

#include <cstdint>

struct Heap;

// Release function of a plain handle, called with its pointer.
using HandleFreeFunction = void (*)(void* pointer);
// Operations of a value handle; see HandleOperation for arguments and results.
using HandleCallback = void* (*)(Heap* heap, int operation, void* pointer, void* argument);
// Release function of a shared array's memory, called with its free data.
using SharedFreeFunction = void (*)(void* free_data);
// Release function of per-heap data and of cleanup registrations.
using DataFreeFunction = void (*)(void* data);

enum HandleOperation : int {
    HANDLE_OP_FREE = 0,        // release the pointer
    HANDLE_OP_COPY = 1,        // argument: destination Heap; result: new pointer or nullptr
    HANDLE_OP_COMPARE = 2,     // argument: other pointer of the same type; non-zero if equal
    HANDLE_OP_HASH = 3,        // result: 32-bit hash in the pointer-sized result
    HANDLE_OP_TO_STRING = 4,   // result: malloc'ed UTF-8 text or nullptr
    HANDLE_OP_MARK_REFS = 5,   // call mark_ref for every value the pointer keeps alive
    HANDLE_OP_COPY_REFS = 6,   // argument: clone context
};

// Reserved handle types; alloc_handle_types hands out numbers below these.
constexpr int32_t HANDLE_TYPE_CLEANUP = 2147483645;
constexpr int32_t HANDLE_TYPE_WEAK_REF = 2147483646;
constexpr int32_t HANDLE_TYPE_UNRESOLVED_FUNCREF = 2147483647;
