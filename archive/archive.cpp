// Reading the archive: directory parsing, the shared file handle and lookups by name.

#include "archive/archive.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Converts the directory between its byte form and a list of entries, answers lookups by name, and
// reads entry data through one descriptor. A lookup yields an entry whose offset and length the
// caller passes to read_archive_bytes. The descriptor must be set first: at -1 the seek fails and
// the process exits. The mutex covers only seeking and reading; the descriptor and the directory
// are assigned without it, so both must be in place before other threads use them.
std::mutex archive_read_lock;
int archive_fd = -1;
ArchiveDirectory installed_directory;

// Assembling single bytes works at any alignment and host byte order: 78 56 34 12 gives
// 0x12345678.
uint32_t read_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Reads a NUL-terminated name starting at *pos; false when no terminator lies before `end`.
bool read_name(const uint8_t* bytes, size_t end, size_t* pos, std::string* name) {
    if (*pos >= end) return false;
    const void* nul = std::memchr(bytes + *pos, 0, end - *pos);
    if (!nul) return false;
    size_t name_end = static_cast<const uint8_t*>(nul) - bytes;
    name->assign(reinterpret_cast<const char*>(bytes + *pos), name_end - *pos);
    *pos = name_end + 1;
    return true;
}

[[noreturn]] void reading_failed() {
    std::fputs("error reading from executable\n", stderr);
    std::fflush(stderr);
    std::exit(1);
}

// Scans linearly and returns a pointer into the installed vector, so installing another directory
// invalidates earlier results.
const ArchiveEntry* find_entry(const std::string& name, bool resource) {
    for (const ArchiveEntry& entry : installed_directory.entries)
        if (entry.is_resource() == resource && entry.name == name) return &entry;
    return nullptr;
}

}  // namespace

bool parse_archive_directory(const uint8_t* bytes, size_t size, ArchiveDirectory* directory) {
    size_t pos = 0;
    // Entries parsed before damage is found stay in the list, so the contents count only when the
    // result is true.
    directory->entries.clear();
    if (!read_name(bytes, size, &pos, &directory->main_script)) return false;
    while (pos < size) {
        ArchiveEntry entry;
        if (!read_name(bytes, size, &pos, &entry.name)) return false;
        // The subtraction cannot wrap, because read_name leaves pos at most at size. With main
        // name "m" and one entry "a", size is 13 and pos is 4, leaving exactly 9.
        if (size - pos < 9) return false;
        entry.offset = read_u32(bytes + pos);
        entry.length = read_u32(bytes + pos + 4);
        entry.flags = bytes[pos + 8];
        pos += 9;
        directory->entries.push_back(std::move(entry));
    }
    return true;
}

std::vector<uint8_t> write_archive_directory(const ArchiveDirectory& directory) {
    std::vector<uint8_t> out(directory.main_script.begin(), directory.main_script.end());
    out.push_back(0);
    for (const ArchiveEntry& entry : directory.entries) {
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.push_back(0);
        put_u32(out, entry.offset);
        put_u32(out, entry.length);
        out.push_back(entry.flags);
    }
    return out;
}

void set_archive_file(int fd) { archive_fd = fd; }

void read_archive_bytes(uint32_t offset, void* buffer, uint32_t length) {
    // Threads share the descriptor's file position, so the lock must span the seek and the whole
    // read loop.
    std::lock_guard<std::mutex> guard(archive_read_lock);
    if (lseek(archive_fd, off_t(offset), SEEK_SET) != off_t(offset)) reading_failed();
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = read(archive_fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A short read just continues the loop, but 0 means the file ended before length bytes
        // arrived.
        if (n <= 0) reading_failed();
        done += uint32_t(n);
    }
}

void install_archive_directory(ArchiveDirectory directory) {
    installed_directory = std::move(directory);
}

const ArchiveDirectory& archive_directory() { return installed_directory; }

const ArchiveEntry* find_archive_script(const std::string& file_name) {
    return find_entry(file_name, false);
}

const ArchiveEntry* find_archive_resource(const std::string& name) {
    return find_entry(name, true);
}
