// The path natives: the file system seen through path strings. This platform's answers for
// the platform-dependent ones: separator '/', a leading '/' as the only root prefix, the single
// root "/", and symbolic links reported (type bit 0x80 and their target text).
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "io/fd_transfer.h"
#include "io/file_library.h"
#include "io/script_text.h"

namespace {

// Answers script calls about paths by turning the path argument into a ScriptText, making a POSIX
// call on it and converting the outcome to a script value or an error. The queries differ in how
// they treat links: existence, type and link text look at the link itself, while length and
// modification time follow it. Failure messages depend on errno, so they are chosen right after
// the call that failed. Names and message texts go through the engine's strings, and a directory
// listing is sorted before it is returned.
const char* const IO_ERROR = "I/O error";
constexpr int32_t SEPARATOR = '/';
// The first three exclude each other, while PATH_SYMLINK is a bit added to one of them.
constexpr int PATH_FILE = 0, PATH_DIRECTORY = 1, PATH_SPECIAL = 2, PATH_SYMLINK = 0x80;
constexpr size_t MAX_MESSAGE_UNITS = 254;
constexpr size_t MAX_CURRENT_PATH = 16384;

// The message with the path in quotes, cut to at most 254 UTF-16 units (whole characters).
Value path_fail(Heap* heap, Value* error, const char* before, const ScriptText& path,
                const char* after = "'") {
    // `after` has to begin with the closing quote, as in "' not found"; the default is that quote
    // alone.
    std::string text = std::string(before) + "'" + path.string() + after;
    size_t units = 0, at = 0;
    while (at < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[at]);
        // The lead byte tells how many bytes the UTF-8 character takes; a stray continuation byte
        // counts as one character.
        size_t step = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Four-byte characters need a surrogate pair in UTF-16. With 253 units used, such a
        // character would make 255 and is left out whole.
        size_t width = step == 4 ? 2 : 1;
        if (units + width > MAX_MESSAGE_UNITS) break;
        units += width;
        // A sequence cut short at the end of the text must not carry `at` past it.
        at = std::min(text.size(), at + step);
    }
    text.resize(at);
    return native_fail(heap, error, text.c_str());
}

// The failure of a query that read the path's attributes.
Value attribute_fail(Heap* heap, Value* error, const ScriptText& path) {
    // Must run before another call can change errno. ENOTDIR counts as not found because a parent
    // in the path is no directory, as in "file.txt/x".
    if (errno == EACCES) return path_fail(heap, error, "access denied to ", path);
    if (errno == ENOENT || errno == ENOTDIR)
        return path_fail(heap, error, "path ", path, "' not found");
    return native_fail(heap, error, IO_ERROR);
}

// Reads the path argument; false with the engine's conversion error in *error.
bool read_path(Heap* heap, Value* error, Value argument, ScriptText* path) {
    // On success path->text is ready for the system calls; on failure callers return at once, as
    // the error is already stored.
    int code = path->read(heap, argument);
    if (code) error_from_code(heap, error, code);
    return code == 0;
}

// Whatever is neither a directory nor a regular file, such as a pipe, socket or device, is
// PATH_SPECIAL.
int type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return PATH_DIRECTORY;
    return S_ISREG(mode) ? PATH_FILE : PATH_SPECIAL;
}

Value native_path_get_separator(Heap*, Value*, int32_t, Value*, void*) {
    return int_value(SEPARATOR);
}

// "/usr" gives 1, "usr" gives 0. An empty path skips the element read and also gives 0, because
// `first` stays none.
Value native_path_get_prefix_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int32_t length;
    int code = get_array_length(heap, params[0], &length);
    Value first = NONE_VALUE;
    if (code == 0 && length > 0) code = get_array_elem(heap, params[0], 0, &first);
    if (code) return error_from_code(heap, error, code);
    // The is_ref test keeps a reference from passing as the separator by its value alone.
    return int_value(!first.is_ref && first.value == SEPARATOR ? 1 : 0);
}

Value native_path_is_valid_name(Heap*, Value*, int32_t, Value*, void*) { return int_value(1); }

Value native_path_get_current(Heap* heap, Value* error, int32_t, Value*, void*) {
    // A UTF-8 character takes up to four bytes, so a path of MAX_CURRENT_PATH characters fits
    // along with its terminating zero. The limit itself is checked below on the string's length.
    std::vector<char> buffer(MAX_CURRENT_PATH * 4 + 1);
    if (!getcwd(buffer.data(), buffer.size()) || buffer[0] == 0)
        return native_fail(heap, error, IO_ERROR);
    Value text = create_string(heap, buffer.data(), -1);
    int32_t length = 0;
    if (!text.value || get_array_length(heap, text, &length) != 0)
        return native_fail(heap, error, "out of memory");
    if (size_t(length) > MAX_CURRENT_PATH) return native_fail(heap, error, IO_ERROR);
    return text;
}

Value native_path_get_roots(Heap* heap, Value* error, int32_t, Value*, void*) {
    Value roots = create_array(heap, 1);
    Value root = create_string(heap, "/", 1);
    // Both objects are tested before set_array_elem uses them.
    if (!roots.value || !root.value || set_array_elem(heap, roots, 0, root) != 0)
        return native_fail(heap, error, "out of memory");
    return roots;
}

// Entry names as strings with their UTF-16 form, which decides the order.
using NamedEntry = std::pair<std::u16string, Value>;

// Leaves the directory open for the caller to close. False means a name could not be turned into a
// string or its UTF-16 form, which the caller reports as out of memory.
bool collect_entries(Heap* heap, DIR* directory, std::vector<NamedEntry>* entries) {
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        // Each directory lists itself and its parent; scripts get only real entries.
        if (name == "." || name == "..") continue;
        Value text = create_string(heap, name.data(), int32_t(name.size()));
        uint16_t* units = nullptr;
        int32_t count = 0;
        if (!text.value || get_string_utf16(heap, text, 0, -1, &units, &count) != 0) return false;
        // The key is a copy, so the engine's buffer can be freed within the same pass.
        std::u16string key(reinterpret_cast<char16_t*>(units), size_t(count));
        entries->emplace_back(key, text);
        engine_free(units);
    }
    return true;
}

Value native_path_get_files(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText path;
    if (!read_path(heap, error, params[0], &path)) return NONE_VALUE;
    DIR* directory = opendir(path.text);
    if (!directory) {
        // Opening needs an existing directory, so a missing path and a path of another kind get
        // separate messages.
        if (errno == ENOENT) return path_fail(heap, error, "path ", path, "' does not exist");
        if (errno == ENOTDIR) return path_fail(heap, error, "path ", path, "' is not a directory");
        return native_fail(heap, error, IO_ERROR);
    }
    std::vector<NamedEntry> entries;
    bool complete = collect_entries(heap, directory, &entries);
    // Closed before the result is looked at, so the handle is released on failure too.
    closedir(directory);
    if (!complete) return native_fail(heap, error, "out of memory");
    // readdir gives no useful order. Comparing UTF-16 units is not the same as comparing UTF-8
    // bytes: U+1F600 starts with 0xD83D and so comes before U+FF01.
    std::sort(entries.begin(), entries.end(),
              [](const NamedEntry& a, const NamedEntry& b) { return a.first < b.first; });
    Value names = create_array(heap, int32_t(entries.size()));
    if (!names.value) return native_fail(heap, error, "out of memory");
    for (size_t i = 0; i < entries.size(); i++)
        if (set_array_elem(heap, names, int32_t(i), entries[i].second) != 0)
            return native_fail(heap, error, "out of memory");
    return names;
}

// A dangling symbolic link exists: the link itself has attributes.
Value native_path_exists(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText path;
    if (!read_path(heap, error, params[0], &path)) return NONE_VALUE;
    struct stat info;
    if (lstat(path.text, &info) == 0) return int_value(1);
    if (errno == ENOENT || errno == ENOTDIR) return int_value(0);
    // Without access the answer is unknown, so this is an error and not 0.
    if (errno == EACCES) return path_fail(heap, error, "access denied to ", path);
    return native_fail(heap, error, IO_ERROR);
}

// A link reports the type of its target (file when the target is missing) plus the link bit.
Value native_path_get_type(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText path;
    if (!read_path(heap, error, params[0], &path)) return NONE_VALUE;
    struct stat info;
    // lstat describes the link itself; stat here would hide that the path is a link.
    if (lstat(path.text, &info) != 0) return attribute_fail(heap, error, path);
    if (!S_ISLNK(info.st_mode)) return int_value(type_of_mode(info.st_mode));
    struct stat target;
    // Any failure to reach the target counts as a file. A link to a directory gives 1 | 0x80 =
    // 129, a dangling one 128.
    int type = stat(path.text, &target) == 0 ? type_of_mode(target.st_mode) : PATH_FILE;
    return int_value(type | PATH_SYMLINK);
}

// Attributes of the path or, for a link, of its target.
bool read_attributes(Heap* heap, Value* error, Value argument, struct stat* info) {
    ScriptText path;
    if (!read_path(heap, error, argument, &path)) return false;
    // stat follows links, so a dangling link is reported as not found here although path_exists
    // answers 1 for it.
    if (stat(path.text, info) == 0) return true;
    attribute_fail(heap, error, path);
    return false;
}

// A directory has no length of its own, as on the platform the scripts were first written for.
Value native_path_get_length(Heap* heap, Value* error, int32_t, Value* params, void*) {
    struct stat info;
    if (!read_attributes(heap, error, params[0], &info)) return NONE_VALUE;
    return io_result64(error, S_ISDIR(info.st_mode) ? 0 : int64_t(info.st_size));
}

Value native_path_get_modification_time(Heap* heap, Value* error, int32_t, Value* params, void*) {
    struct stat info;
    if (!read_attributes(heap, error, params[0], &info)) return NONE_VALUE;
    // Whole seconds since the Unix epoch; the nanosecond part is dropped.
    return io_result64(error, int64_t(info.st_mtim.tv_sec));
}

Value native_path_get_symlink(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText path;
    if (!read_path(heap, error, params[0], &path)) return NONE_VALUE;
    struct stat info;
    if (lstat(path.text, &info) != 0) return attribute_fail(heap, error, path);
    // A path that exists but is no link gives none without an error.
    if (!S_ISLNK(info.st_mode)) return NONE_VALUE;
    // For a link, st_size is the length of its target text, but some file systems report 0, hence
    // the 255. The extra byte exposes a cut: for a target of 6 bytes the buffer has 7, and a
    // result of 7 means the text may be longer.
    std::vector<char> target(size_t(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t length = readlink(path.text, target.data(), target.size());
    if (length < 0 || size_t(length) >= target.size()) return native_fail(heap, error, IO_ERROR);
    // readlink writes no terminating zero, so the length has to be passed.
    Value text = create_string(heap, target.data(), int32_t(length));
    if (!text.value) return native_fail(heap, error, "out of memory");
    return text;
}

// The three changes share one shape: a system call on the path, one message on failure.
template <int (*change)(const char*), const char* const* message>
Value path_change(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText path;
    if (!read_path(heap, error, params[0], &path)) return NONE_VALUE;
    // `message` is the address of a pointer constant because a string literal can't be a template
    // argument.
    if (change(path.text) != 0) return path_fail(heap, error, *message, path);
    return NONE_VALUE;
}

// Gives mkdir the one-parameter form that path_change expects. The process's umask still takes
// bits away from 0777.
int make_directory(const char* path) { return mkdir(path, 0777); }
const char* const CREATE_DIRECTORY = "can't create directory ";
const char* const DELETE_FILE = "can't delete file ";
const char* const DELETE_DIRECTORY = "can't delete directory ";

Value native_path_rename(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ScriptText from, to;
    // The second path is read only if the first succeeded, so the first error is the one kept.
    if (!read_path(heap, error, params[0], &from) || !read_path(heap, error, params[1], &to))
        return NONE_VALUE;
    // On POSIX an existing file at the new path is replaced without an error.
    if (rename(from.text, to.text) != 0)
        return path_fail(heap, error, "can't rename file ", from,
                         ("' to '" + to.string() + "'").c_str());
    return NONE_VALUE;
}

// The number after '#' is the parameter count, which the functions rely on when they index
// `params` unchecked.
const NativeEntry PATH_NATIVES[] = {
    {"path_get_separator#0", native_path_get_separator},
    {"path_get_prefix_length#1", native_path_get_prefix_length},
    {"path_is_valid_name#1", native_path_is_valid_name},
    {"path_get_current#0", native_path_get_current},
    {"path_get_roots#0", native_path_get_roots},
    {"path_get_files#1", native_path_get_files},
    {"path_exists#1", native_path_exists},
    {"path_get_type#1", native_path_get_type},
    {"path_get_length#1", native_path_get_length},
    {"path_get_modification_time#1", native_path_get_modification_time},
    {"path_get_symlink#1", native_path_get_symlink},
    {"path_create_directory#1", path_change<make_directory, &CREATE_DIRECTORY>},
    {"path_delete_file#1", path_change<unlink, &DELETE_FILE>},
    {"path_delete_directory#1", path_change<rmdir, &DELETE_DIRECTORY>},
    {"path_rename#2", native_path_rename},
};

}  // namespace

bool register_path_natives(Heap* heap) {
    return register_natives(heap, PATH_NATIVES);
}
