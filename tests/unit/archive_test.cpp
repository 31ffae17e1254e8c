// The archive directory format, the lookups by name, and the packer and reader together.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "loader/lz4.h"
#include "launcher/startup.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string source_dir() { return std::getenv("ORIEL_SOURCE_DIR"); }

TEST(ArchiveDirectory, RoundTripsThroughWriterAndParser) {
    ArchiveDirectory directory{"blobverse/server/main",
                               {{"io/file.orl", 100, 20, ENTRY_COMPRESSED},
                                {"images/logo.png", 120, 7, ENTRY_RESOURCE}}};
    Bytes bytes = write_archive_directory(directory);
    ArchiveDirectory parsed;
    ASSERT_TRUE(parse_archive_directory(bytes.data(), bytes.size(), &parsed));
    EXPECT_EQ(parsed.main_script, "blobverse/server/main");
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[1].name, "images/logo.png");
    EXPECT_EQ(parsed.entries[1].offset, 120u);
    EXPECT_EQ(parsed.entries[1].length, 7u);
    EXPECT_TRUE(parsed.entries[1].is_resource());
    EXPECT_TRUE(parsed.entries[0].is_compressed());
}

TEST(ArchiveDirectory, DamagedDirectoriesAreRefusedWithoutOverread) {
    ArchiveDirectory directory{"main", {{"a.orl", 1, 2, ENTRY_COMPRESSED}}};
    Bytes whole = write_archive_directory(directory);
    // Every proper prefix that cuts into the entry is damaged; the prefix holding only the
    // main name is a valid empty directory. Each prefix is copied to an exact-size buffer so
    // that the sanitizer build catches any read past it.
    for (size_t size = 0; size < whole.size(); ++size) {
        Bytes prefix(whole.begin(), whole.begin() + long(size));
        ArchiveDirectory parsed;
        bool ok = parse_archive_directory(prefix.data(), prefix.size(), &parsed);
        EXPECT_EQ(ok, size == 5) << "prefix of " << size << " bytes";
    }
}

TEST(ArchiveDirectory, ScriptsAndResourcesOfOneNameStayApart) {
    install_archive_directory({"main",
                               {{"x.orl", 10, 1, ENTRY_RESOURCE},
                                {"x.orl", 20, 2, ENTRY_COMPRESSED},
                                {"x.orl", 30, 3, ENTRY_COMPRESSED}}});
    ASSERT_NE(find_archive_script("x.orl"), nullptr);
    EXPECT_EQ(find_archive_script("x.orl")->offset, 20u);  // first script, not the resource
    ASSERT_NE(find_archive_resource("x.orl"), nullptr);
    EXPECT_EQ(find_archive_resource("x.orl")->offset, 10u);
    EXPECT_EQ(find_archive_script("x"), nullptr);
    EXPECT_EQ(find_archive_resource("y.orl"), nullptr);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes read_entry(const ArchiveEntry& entry) {
    Bytes stored(entry.length);
    read_archive_bytes(entry.offset, stored.data(), entry.length);
    if (!entry.is_compressed()) return stored;
    uint32_t length = 0;
    uint8_t* text = decompress_stored_entry(stored.data(), entry.length, &length);
    EXPECT_NE(text, nullptr) << entry.name;
    Bytes out(text, text + length);
    std::free(text);
    return out;
}

// Packs the fixture folder behind a copy of a small file and reads it back with our reader.
TEST(ArchivePacker, PackedFolderReadsBack) {
    std::string fixture = source_dir() + "/tests/unit/fixtures/archive";
    std::string image = testing::TempDir() + "orlpack_image";
    std::string packed = testing::TempDir() + "orlpack_packed";
    {
        std::ofstream out(image, std::ios::binary);
        out << "not really an executable";
    }
    std::string command = std::string(ORLPACK_PATH) + " --launcher " + image +
                          " --main game/main --scripts " + fixture + " -o " + packed;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    int status = 0;
    ASSERT_TRUE(open_embedded_archive(packed.c_str(), &status));
    const ArchiveDirectory& directory = archive_directory();
    EXPECT_EQ(directory.main_script, "game/main");

    // Sorted names; .orl files outside the resource folders are scripts, the rest is skipped.
    std::vector<std::string> names;
    for (const ArchiveEntry& entry : directory.entries) {
        names.push_back(entry.name + (entry.is_resource() ? " R" : " S"));
        EXPECT_EQ(entry.flags, entry.is_resource() ? ENTRY_RESOURCE : ENTRY_COMPRESSED);
        EXPECT_EQ(read_entry(entry), read_file(fixture + "/" + entry.name)) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bots/example.orl R", "images/tile.bin R",
                                               "lib/util.orl S", "main.orl S",
                                               "scripts/common.orl R"}));
    EXPECT_EQ(find_archive_script("bots/example.orl"), nullptr);
    ASSERT_NE(find_archive_resource("bots/example.orl"), nullptr);

    // The image is untouched and entry data starts right behind it.
    Bytes whole = read_file(packed);
    EXPECT_EQ(std::string(whole.begin(), whole.begin() + 24), "not really an executable");
    EXPECT_EQ(directory.entries[0].offset, 24u);

    // Packing is reproducible byte for byte.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(packed), whole);
}

TEST(ArchiveReadDeathTest, ReadPastEndEndsTheProcess) {
    std::string path = testing::TempDir() + "short_file";
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789";
    }
    EXPECT_EXIT(
        {
            set_archive_file(open(path.c_str(), O_RDONLY));
            char buffer[8];
            read_archive_bytes(6, buffer, 8);
        },
        testing::ExitedWithCode(1), "^error reading from executable\n$");
}

}  // namespace
