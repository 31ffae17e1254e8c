// Fuzz target for the archive directory parser: any bytes are parsed or refused without
// reading past them, and a parsed directory writes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught by the address sanitizer.
    std::vector<uint8_t> bytes(data, data + size);
    ArchiveDirectory directory;
    if (!parse_archive_directory(bytes.data(), bytes.size(), &directory)) return 0;
    std::vector<uint8_t> written = write_archive_directory(directory);
    if (written != std::vector<uint8_t>(data, data + size)) std::abort();
    return 0;
}
