// Records behind handles that several Heaps may hold at once (files, processes). Each record
// starts with an atomic count: copying its handle into another Heap adds one, and the free
// operation of the last handle releases the record.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/oriel.h"

// The value-handle callback of a record type with a member `std::atomic<int32_t> count` and a
// function `void release_record(Record*)` that closes and deletes it.
template <typename Record>
void* shared_record_callback(Heap*, int operation, void* pointer, void* argument) {
    Record* record = static_cast<Record*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            if (record->count.fetch_sub(1, std::memory_order_acq_rel) == 1) release_record(record);
            return nullptr;
        case HANDLE_OP_COPY:
            record->count.fetch_add(1, std::memory_order_relaxed);
            return record;
        case HANDLE_OP_COMPARE:
            return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_HASH: {
            uintptr_t bits = reinterpret_cast<uintptr_t>(pointer);
            return reinterpret_cast<void*>(uintptr_t(uint32_t(bits >> 4) ^ uint32_t(bits >> 36)));
        }
        default:
            return nullptr;  // no text form of its own, no values kept alive
    }
}
