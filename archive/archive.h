// The script archive appended behind the executable: its trailer, its directory of entries
// and the one shared file handle through which every thread reads entry data.
//
// Layout: entry data back to back, then the directory (main script name, then entries of
// name, offset, length, flags), then a 12-byte trailer of two magic words and the directory
// offset. All integers are little-endian u32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t ARCHIVE_MAGIC_1 = 0x093C1FBE;
constexpr uint32_t ARCHIVE_MAGIC_2 = 0x8404665A;
constexpr uint32_t ARCHIVE_TRAILER_SIZE = 12;

constexpr uint8_t ENTRY_RESOURCE = 0x01;
constexpr uint8_t ENTRY_COMPRESSED = 0x02;

struct ArchiveEntry {
    std::string name;  // path-like, with extension: "io/file.orl", "images/logo.png"
    uint32_t offset = 0;
    uint32_t length = 0;  // stored bytes
    uint8_t flags = 0;

    bool is_resource() const { return flags & ENTRY_RESOURCE; }
    bool is_compressed() const { return flags & ENTRY_COMPRESSED; }
};

// The directory in file order; lookups take the first match.
struct ArchiveDirectory {
    std::string main_script;  // without extension, e.g. "blobverse/server/main"
    std::vector<ArchiveEntry> entries;
};

// Parses the directory bytes. False when the directory is damaged: the main name or an
// entry's name lacks its terminator, or an entry's 9 trailing bytes lie past the end.
// Nothing outside [bytes, bytes + size) is read.
[[nodiscard]] bool parse_archive_directory(const uint8_t* bytes, size_t size,
                                           ArchiveDirectory* directory);

// Serialises a directory (the packer's half of the format).
std::vector<uint8_t> write_archive_directory(const ArchiveDirectory& directory);

// Makes `fd` the archive file that read_archive_bytes reads from.
void set_archive_file(int fd);

// Reads `length` bytes at `offset` of the archive file under the archive read lock. Any
// failure prints "error reading from executable" and ends the process with status 1.
void read_archive_bytes(uint32_t offset, void* buffer, uint32_t length);

// The process-wide directory, installed once at start-up and read-only afterwards.
void install_archive_directory(ArchiveDirectory directory);
const ArchiveDirectory& archive_directory();

// First script (bit 0 clear) or resource (bit 0 set) entry of that full name, or nullptr.
const ArchiveEntry* find_archive_script(const std::string& file_name);
const ArchiveEntry* find_archive_resource(const std::string& name);
