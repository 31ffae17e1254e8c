// orlpack: appends a script archive to a launcher binary.
//
//   orlpack --launcher BIN --main NAME --scripts DIR -o OUT [--packed-lines]
//
// With --packed-lines every script that begins with `use "__orllines";` is stored packed:
// its tokens on one line, the line table appended for the processor to restore them.
// Every file under DIR/bots, DIR/images, DIR/scripts and DIR/web is a resource, stored raw; every
// other .orl file under DIR is a script, stored LZ4-compressed. Entries are written in sorted
// name order so that the same inputs always give the same bytes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "loader/lz4.h"
#include "loader/pack_lines.h"

namespace fs = std::filesystem;

namespace {

// Builds the output file in memory as launcher bytes, then file contents, then a directory, then a
// trailer, and writes it to disk in one go. The parsed options drive a single pass: the folder is
// scanned into a sorted list, and each file is read, encoded if it is a script, and appended while
// its offset and size are recorded. The directory can only be written after that loop, because it
// holds those offsets. A failure at any step stops the run with a message and a nonzero exit
// status.
struct Options {
    std::string launcher, main_script, scripts, output;
    bool packed_lines = false;
};

struct SourceFile {
    std::string name;  // archive name: the path below the scripts folder, '/'-separated
    fs::path path;
    bool resource;
};

const char* const RESOURCE_FOLDERS[] = {"bots", "images", "scripts", "web"};

// Exit status 2 marks a bad command line; fail() returns 1 for errors met while working.
int usage() {
    std::fputs("usage: orlpack --launcher BIN --main NAME --scripts DIR -o OUT [--packed-lines]\n",
               stderr);
    return 2;
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--packed-lines") {
            options->packed_lines = true;
            continue;
        }
        // Any flag other than --packed-lines takes a value, so a trailing "-o" with nothing after
        // it is rejected here.
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (flag == "--launcher") options->launcher = value;
        else if (flag == "--main") options->main_script = value;
        else if (flag == "--scripts") options->scripts = value;
        else if (flag == "-o") options->output = value;
        else return false;
    }
    // An empty value counts as missing, so `--main ""` is refused too.
    return !options->launcher.empty() && !options->main_script.empty() &&
           !options->scripts.empty() && !options->output.empty();
}

// Matches a whole first path component: "web/a.js" passes because name[3] is '/', while
// "website/a.orl" and "sub/web/a.js" do not. The size test keeps name[n] inside the string.
bool is_resource_name(const std::string& name) {
    for (const char* folder : RESOURCE_FOLDERS) {
        size_t n = std::strlen(folder);
        if (name.size() > n && name.compare(0, n, folder) == 0 && name[n] == '/') return true;
    }
    return false;
}

std::vector<SourceFile> collect_files(const fs::path& root) {
    std::vector<SourceFile> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        // generic_string() gives '/' separators on every platform, which is_resource_name relies
        // on.
        std::string name = item.path().lexically_relative(root).generic_string();
        bool resource = is_resource_name(name);
        // Resources are kept whatever their extension; elsewhere, files not ending in .orl are
        // skipped silently.
        if (!resource && item.path().extension() != ".orl") continue;
        files.push_back({name, item.path(), resource});
    }
    // Directory iteration order is unspecified, so this sort is what makes the output repeatable.
    // It compares bytes, putting "B.orl" before "a.orl".
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    return files;
}

// Replaces the previous contents of bytes. An empty file is a success and gives an empty vector.
bool read_file(const fs::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Appends v lowest byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

int fail(const std::string& message) {
    std::fprintf(stderr, "orlpack: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) return usage();

    std::vector<uint8_t> image;
    if (!read_file(options.launcher, &image)) return fail("cannot read " + options.launcher);
    std::vector<SourceFile> files;
    // The directory iterator throws, for instance when the folder does not exist.
    try {
        files = collect_files(options.scripts);
    } catch (const fs::filesystem_error& e) {
        return fail(e.what());
    }

    ArchiveDirectory directory;
    directory.main_script = options.main_script;
    // Starting from the launcher image makes archive.size() an offset from the start of the output
    // file. With a 1000-byte launcher and a first entry of 200 bytes, the entries begin at 1000
    // and 1200.
    std::vector<uint8_t> archive = std::move(image);
    for (const SourceFile& file : files) {
        std::vector<uint8_t> content;
        if (!read_file(file.path, &content)) return fail("cannot read " + file.path.string());
        if (!file.resource && options.packed_lines) {
            std::string packed;
            // When this returns false, content stays as it was read. Packing works on source text,
            // so it must come before compression.
            if (pack_script_lines(std::string(content.begin(), content.end()), &packed)) {
                content.assign(packed.begin(), packed.end());
            }
        }
        if (!file.resource) content = make_stored_entry(content.data(), content.size());
        // Checked before the entry is recorded, so the uint32_t casts below cannot cut off an
        // offset or size.
        if (archive.size() + content.size() > UINT32_MAX - ARCHIVE_TRAILER_SIZE) {
            return fail("archive exceeds 4 GiB");
        }
        directory.entries.push_back({file.name, uint32_t(archive.size()),
                                     uint32_t(content.size()),
                                     file.resource ? ENTRY_RESOURCE : ENTRY_COMPRESSED});
        archive.insert(archive.end(), content.begin(), content.end());
    }

    std::vector<uint8_t> directory_bytes = write_archive_directory(directory);
    uint64_t directory_offset = archive.size();
    // The directory's size is known only now, so the limit is tested again with it included.
    if (directory_offset + directory_bytes.size() + ARCHIVE_TRAILER_SIZE > UINT32_MAX) {
        return fail("archive exceeds 4 GiB");
    }
    archive.insert(archive.end(), directory_bytes.begin(), directory_bytes.end());
    // The trailer order is part of the format: both magic words, then the directory offset as the
    // last four bytes of the file.
    put_u32(archive, ARCHIVE_MAGIC_1);
    put_u32(archive, ARCHIVE_MAGIC_2);
    put_u32(archive, uint32_t(directory_offset));

    // Writing under a temporary name in the same folder leaves an existing output untouched until
    // the rename.
    std::string temporary = options.output + ".tmp";
    {
        // The enclosing block closes the stream, flushing its buffer, before the file is renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
        if (!out) return fail("cannot write " + temporary);
    }
    // A newly created stream file has no execute permission, which the launcher needs; setting it
    // first means the final name appears already executable.
    chmod(temporary.c_str(), 0755);
    std::error_code error;
    fs::rename(temporary, options.output, error);
    if (error) return fail("cannot write " + options.output + ": " + error.message());
    return 0;
}
