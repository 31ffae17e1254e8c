// The record behind a file handle, shared by every Heap the handle was copied into.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/oriel.h"

// Open mode bits, as the io/file module names them.
constexpr int FILE_READ = 0x01;
constexpr int FILE_WRITE = 0x02;
constexpr int FILE_CREATE = 0x04;
constexpr int FILE_TRUNCATE = 0x08;
constexpr int FILE_APPEND = 0x10;

struct FileRecord {
    std::atomic<int32_t> count{1};
    std::atomic<bool> closed{false};
    std::atomic<int32_t> locked{0};  // changed only by compare-and-swap
    int fd = -1;
    int mode = 0;
};

// Closes the descriptor unless the script closed it, then deletes the record.
void release_record(FileRecord* record);

// A new handle owning the descriptor (closed again when the handle cannot be made).
Value create_file_handle(Heap* heap, int fd, int mode);

// The open record behind a file argument, or null with "invalid file handle" or "file is
// already closed" in *error.
FileRecord* open_file_argument(Heap* heap, Value* error, Value file);
