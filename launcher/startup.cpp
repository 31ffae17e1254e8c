// The archive half of program start-up: open the executable, check the trailer, read and
// parse the directory. Every failure is reported once, here, with its exit status.

#include "launcher/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "archive/archive.h"

namespace {

bool fail(const char* message, int status, int* exit_status) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    *exit_status = status;
    return false;
}

uint32_t read_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool open_embedded_archive(const char* path, int* exit_status) {
    // An executable that cannot be opened is a failure; it ends with status 1 like every
    // other start-up failure, so that callers never mistake it for success.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("error: can't open executable", 1, exit_status);
    set_archive_file(fd);

    struct stat info;
    if (fstat(fd, &info) != 0) return fail("error reading from executable", 1, exit_status);
    uint32_t size = uint32_t(uint64_t(info.st_size));  // archive offsets are 32-bit
    if (size < ARCHIVE_TRAILER_SIZE) {
        return fail("error reading from executable (scripts not present)", 1, exit_status);
    }

    uint8_t trailer[ARCHIVE_TRAILER_SIZE];
    read_archive_bytes(size - ARCHIVE_TRAILER_SIZE, trailer, ARCHIVE_TRAILER_SIZE);
    if (read_u32(trailer) != ARCHIVE_MAGIC_1 || read_u32(trailer + 4) != ARCHIVE_MAGIC_2) {
        return fail("error reading from executable (scripts not present)", 1, exit_status);
    }

    uint32_t directory_offset = read_u32(trailer + 8);
    uint32_t directory_end = size - ARCHIVE_TRAILER_SIZE;
    if (directory_offset > directory_end) {
        return fail("error reading from executable", 1, exit_status);
    }
    uint32_t directory_size = directory_end - directory_offset;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[directory_size + 1]);
    if (!bytes) return fail("error reading from executable", 1, exit_status);
    read_archive_bytes(directory_offset, bytes.get(), directory_size);

    ArchiveDirectory directory;
    if (!parse_archive_directory(bytes.get(), directory_size, &directory)) {
        return fail("error reading from executable (script directory damaged)", 1, exit_status);
    }
    install_archive_directory(std::move(directory));
    return true;
}
