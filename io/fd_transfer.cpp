// Reads land in the array through lock_array; only the bytes actually read are reported back
// at unlock, so a converted buffer never writes zeros over the rest of the range.
#include "io/fd_transfer.h"

#include <cerrno>
#include <unistd.h>

Value io_result64(Value* error, int64_t number) {
    *error = int_value(int32_t(uint32_t(uint64_t(number) >> 32)));
    return int_value(int32_t(uint32_t(uint64_t(number))));
}

bool io_argument64(const Value* words, int64_t* number) {
    if (words[0].is_ref || words[1].is_ref) return false;
    *number = int64_t((uint64_t(uint32_t(words[1].value)) << 32) | uint32_t(words[0].value));
    return true;
}

// One system call, repeated only when a signal interrupted it before anything moved.
static ssize_t transfer_once(int fd, void* bytes, size_t length, Transfer direction) {
    for (;;) {
        ssize_t done = direction == Transfer::READ ? read(fd, bytes, length)
                                                   : write(fd, bytes, length);
        if (done >= 0 || errno != EINTR) return done;
    }
}

Value transfer_array_range(Heap* heap, Value* error, int fd, const Value* range,
                           Transfer direction) {
    Value array = range[0];
    if (range[1].is_ref) return native_fail(heap, error, "offset must be an integer");
    if (range[2].is_ref) return native_fail(heap, error, "length must be an integer");
    int32_t offset = range[1].value, length = range[2].value;
    int mode = direction == Transfer::READ ? LOCK_WRITE : LOCK_READ;
    void* pointer = nullptr;
    int code = lock_array(heap, array, offset, length, &pointer, 1, mode);
    if (code) return error_from_code(heap, error, code);
    ssize_t done = transfer_once(fd, pointer, size_t(length), direction);
    int32_t stored = direction == Transfer::READ && done > 0 ? int32_t(done) : 0;
    code = unlock_array(heap, array, offset, direction == Transfer::READ ? stored : length,
                        &pointer, 1, mode);
    if (code) return error_from_code(heap, error, code);
    if (done <= 0 && (direction == Transfer::READ || done < 0)) return int_value(-1);
    return int_value(int32_t(done));
}
