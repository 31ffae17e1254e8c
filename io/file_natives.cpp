// The file natives: open, read, write, lengths and positions as 64-bit numbers in two words,
// sync, close and the advisory lock. POSIX descriptors stand in for the system handles.
// The engine's headers come first: <fcntl.h> defines LOCK_READ and LOCK_WRITE as macros.
#include "io/fd_transfer.h"
#include "io/file_library.h"
#include "io/file_record.h"
#include "io/script_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char* const IO_ERROR = "I/O error";

// The descriptor flags of a checked mode: append is write-only data access.
int open_flags(int mode) {
    int flags = O_CLOEXEC;
    if (mode & FILE_APPEND) flags |= O_WRONLY | O_APPEND;
    else if ((mode & FILE_READ) && (mode & FILE_WRITE)) flags |= O_RDWR;
    else flags |= (mode & FILE_WRITE) ? O_WRONLY : O_RDONLY;
    if (mode & FILE_CREATE) flags |= O_CREAT;
    if (mode & FILE_TRUNCATE) flags |= O_TRUNC;
    return flags;
}

// The most specific complaint wins: reading while appending (0x11), then a create, truncate
// or append request without the write bit (0x04), then no direction at all (0).
const char* mode_refusal(int mode) {
    if ((mode & FILE_APPEND) && (mode & FILE_READ))
        return "file must be opened in write only mode when appending";
    if ((mode & (FILE_CREATE | FILE_TRUNCATE | FILE_APPEND)) && !(mode & FILE_WRITE))
        return "file must be opened for writing when create, truncate and/or append mode is "
               "requested";
    if (!(mode & (FILE_READ | FILE_WRITE)))
        return "file must be opened for reading and/or writing";
    return nullptr;
}

// file_open#2: a directory is refused like any other path that is not a file to open.
Value native_file_open(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (params[1].is_ref) return native_fail(heap, error, "mode must be an integer");
    int mode = params[1].value;
    if (const char* refusal = mode_refusal(mode)) return native_fail(heap, error, refusal);
    ScriptText path;
    if (int code = path.read(heap, params[0])) return error_from_code(heap, error, code);
    int fd;
    do fd = open(path.text, open_flags(mode), 0666);
    while (fd < 0 && errno == EINTR);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) return native_fail(heap, error, ("can't open file '" + path.string() + "'").c_str());
    Value handle = create_file_handle(heap, fd, mode);
    if (!handle.value) return native_fail(heap, error, "out of memory");
    return handle;
}

Value native_file_close(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (file->closed.exchange(true)) return native_fail(heap, error, "file is already closed");
    if (close(file->fd) != 0 && errno != EINTR) return native_fail(heap, error, IO_ERROR);
    return NONE_VALUE;
}

Value native_file_read(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (!(file->mode & FILE_READ)) return native_fail(heap, error, "file not opened for reading");
    return transfer_array_range(heap, error, file->fd, params + 1, Transfer::READ);
}

Value native_file_write(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (!(file->mode & FILE_WRITE)) return native_fail(heap, error, "file not opened for writing");
    return transfer_array_range(heap, error, file->fd, params + 1, Transfer::WRITE);
}

// The open record of a length or position native; these are refused in append mode, where
// every write goes to the end whatever the position says.
FileRecord* seekable_file(Heap* heap, Value* error, Value argument) {
    FileRecord* file = open_file_argument(heap, error, argument);
    if (file && (file->mode & FILE_APPEND)) {
        native_fail(heap, error, "not supported in append mode");
        return nullptr;
    }
    return file;
}

Value native_file_get_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = seekable_file(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    struct stat info;
    if (fstat(file->fd, &info) != 0) return native_fail(heap, error, IO_ERROR);
    return io_result64(error, info.st_size);
}

Value native_file_get_position(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = seekable_file(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    off_t position = lseek(file->fd, 0, SEEK_CUR);
    if (position < 0) return native_fail(heap, error, IO_ERROR);
    return io_result64(error, position);
}

Value native_file_set_position(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = seekable_file(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    int64_t position;
    if (!io_argument64(params + 1, &position))
        return native_fail(heap, error, "position must be an integer");
    if (lseek(file->fd, off_t(position), SEEK_SET) < 0) return native_fail(heap, error, IO_ERROR);
    return NONE_VALUE;
}

// The position stays where it was, even beyond a shorter end.
Value native_file_set_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = seekable_file(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    int64_t length;
    if (!io_argument64(params + 1, &length))
        return native_fail(heap, error, "length must be an integer");
    if (length < 0 || ftruncate(file->fd, off_t(length)) != 0)
        return native_fail(heap, error, IO_ERROR);
    return NONE_VALUE;
}

Value native_file_sync(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (fsync(file->fd) != 0) return native_fail(heap, error, IO_ERROR);
    return NONE_VALUE;
}

// The lock covers one byte far beyond any real data (the last but one of the signed 64-bit
// range), so it never hinders reads and writes. Open-file-description locks belong to the
// descriptor, so two handles of the same process exclude each other as two processes do.
constexpr off_t LOCK_BYTE = 0x7FFFFFFFFFFFFFFE;

int lock_byte(int fd, short type, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = LOCK_BYTE;
    lock.l_len = 1;
    int result;
    do result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    while (result != 0 && errno == EINTR);
    return result;
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + (now.tv_nsec + 500000) / 1000000;
}

// Attempts that fail at once, 1 ms apart, until one succeeds or the timeout has passed. A
// refusal that waiting cannot change (a lock mode the descriptor's access does not allow)
// ends the attempts at once.
bool lock_within(int fd, short type, int32_t timeout) {
    int64_t start = monotonic_ms();
    for (;;) {
        if (lock_byte(fd, type, false) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (timeout == 0 || monotonic_ms() - start > timeout) return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

Value native_file_lock(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (params[2].is_ref) return native_fail(heap, error, "timeout must be an integer");
    int32_t unlocked = 0;
    if (!file->locked.compare_exchange_strong(unlocked, 1))
        return native_fail(heap, error, "file is already locked");
    short type = params[1].value != 0 || params[1].is_ref ? F_WRLCK : F_RDLCK;
    int32_t timeout = params[2].value;
    if (timeout < 0) {
        if (lock_byte(file->fd, type, true) == 0) return int_value(1);
        file->locked.store(0);
        return native_fail(heap, error, IO_ERROR);
    }
    if (lock_within(file->fd, type, timeout)) return int_value(1);
    file->locked.store(0);
    return int_value(0);
}

Value native_file_unlock(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    if (!file) return NONE_VALUE;
    if (file->locked.load() == 0) return native_fail(heap, error, "file is not locked");
    if (lock_byte(file->fd, F_UNLCK, false) != 0) return native_fail(heap, error, IO_ERROR);
    file->locked.store(0);
    return NONE_VALUE;
}

// On this platform the descriptor is both the native descriptor and the native handle.
Value native_file_get_native_handle(Heap* heap, Value* error, int32_t, Value* params, void*) {
    FileRecord* file = open_file_argument(heap, error, params[0]);
    return file ? int_value(file->fd) : NONE_VALUE;
}

Value native_file_exists(Heap* heap, Value* error, int32_t, Value*, void*) {
    return native_fail(heap, error, "not implemented yet");
}

const NativeEntry FILE_NATIVES[] = {
    {"file_open#2", native_file_open},
    {"file_close#1", native_file_close},
    {"file_read#4", native_file_read},
    {"file_write#4", native_file_write},
    {"file_get_length#1", native_file_get_length},
    {"file_set_length#3", native_file_set_length},
    {"file_get_position#1", native_file_get_position},
    {"file_set_position#3", native_file_set_position},
    {"file_sync#1", native_file_sync},
    {"file_lock#3", native_file_lock},
    {"file_unlock#1", native_file_unlock},
    {"file_get_native_descriptor#1", native_file_get_native_handle},
    {"file_get_native_handle#1", native_file_get_native_handle},
    {"file_exists#1", native_file_exists},
};

}  // namespace

bool register_file_natives(Heap* heap) {
    return register_natives(heap, FILE_NATIVES);
}
