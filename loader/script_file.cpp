// Reading script files: open without blocking (a pipe would wait for a writer), check that it
// is a regular file, then read it in pieces up to the size limit.

#include "loader/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

ScriptFileStatus read_all(int fd, const struct stat& info, std::string* text) {
    if (size_t(info.st_size) > MAX_SCRIPT_FILE) return ScriptFileStatus::READ_FAILED;
    text->clear();
    text->reserve(size_t(info.st_size));
    char piece[4096];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ScriptFileStatus::READ_FAILED;
        if (n == 0) return ScriptFileStatus::OK;
        // A file that grows while it is read is still cut off at the limit.
        if (text->size() + size_t(n) > MAX_SCRIPT_FILE) return ScriptFileStatus::READ_FAILED;
        text->append(piece, size_t(n));
    }
}

}  // namespace

ScriptFileStatus read_script_file(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ScriptFileStatus::NOT_FOUND;
    struct stat info;
    ScriptFileStatus status = ScriptFileStatus::NOT_A_FILE;
    if (fstat(fd, &info) != 0) {
        status = ScriptFileStatus::READ_FAILED;
    } else if (S_ISREG(info.st_mode)) {
        try {
            status = read_all(fd, info, text);
        } catch (const std::bad_alloc&) {
            status = ScriptFileStatus::OUT_OF_MEMORY;
        }
    }
    close(fd);
    return status;
}
