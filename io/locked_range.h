// A byte range of a script array held locked (lock_array with 1-byte elements) for the
// length of a native call, and unlocked when it goes out of scope.
#pragma once

#include <cstdint>

#include "runtime/oriel.h"

// A locked range of an array, unlocked when it goes out of scope.
class LockedRange {
public:
    // A negative offset or length fails with OUT_OF_BOUNDS.
    LockedRange(Heap* heap, Value array, int32_t offset, int32_t length, int mode)
        : heap_(heap), array_(array), offset_(offset), length_(length), mode_(mode) {
        if (offset < 0 || length < 0) {
            status_ = OUT_OF_BOUNDS;
            return;
        }
        status_ = lock_array(heap, array, offset, length, &pointer_, 1, mode);
    }
    ~LockedRange() {
        if (status_ == OK) (void)unlock_array(heap_, array_, offset_, length_, &pointer_, 1, mode_);
    }
    LockedRange(const LockedRange&) = delete;
    LockedRange& operator=(const LockedRange&) = delete;

    int status() const { return status_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(pointer_); }
    int32_t length() const { return length_; }

private:
    Heap* heap_;
    Value array_;
    int32_t offset_;
    int32_t length_;
    int mode_;
    void* pointer_ = nullptr;
    int status_ = OK;
};
