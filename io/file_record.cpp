// File handles are value handles of one type of the I/O library, so that a handle copied to
// another task shares the record (and the descriptor) instead of failing to copy.
#include "io/file_record.h"

#include <unistd.h>

#include "io/fd_transfer.h"
#include "io/shared_record.h"

static int file_handle_type = 0;

void release_record(FileRecord* record) {
    if (!record->closed.load()) close(record->fd);
    delete record;
}

Value create_file_handle(Heap* heap, int fd, int mode) {
    alloc_handle_types(&file_handle_type, 1);
    FileRecord* record = new (std::nothrow) FileRecord;
    if (!record) {
        close(fd);
        return NONE_VALUE;
    }
    record->fd = fd;
    record->mode = mode;
    return create_value_handle(heap, file_handle_type, record,
                               shared_record_callback<FileRecord>);
}

FileRecord* open_file_argument(Heap* heap, Value* error, Value file) {
    alloc_handle_types(&file_handle_type, 1);
    auto* record = static_cast<FileRecord*>(get_handle(heap, file, file_handle_type, nullptr));
    if (!record) {
        native_fail(heap, error, "invalid file handle");
        return nullptr;
    }
    if (record->closed.load()) {
        native_fail(heap, error, "file is already closed");
        return nullptr;
    }
    return record;
}
