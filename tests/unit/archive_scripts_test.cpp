// load_archive_script and the resource natives over a real archive file: caching per Heap,
// the three plain-string errors, resources kept apart from scripts of the same name, and
// every out-of-memory path of the natives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_scripts.h"
#include "loader/load_script.h"
#include "loader/lz4.h"
#include "runtime/debug.h"
#include "runtime/oriel.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the stored form that goes with ENTRY_COMPRESSED, using the same codec header as the
// archive code, so the loader has to undo it before it can compile the text.
Bytes compressed(const std::string& text) {
    return make_stored_entry(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The buffer that get_string fills belongs to the caller, hence the free. Building the result from
// the returned length rather than a terminator keeps zero bytes. A value that is not text gives a
// marker string, so the comparison in the test fails readably.
std::string text_of(Heap* heap, Value v) {
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(heap, v, 0, -1, &text, &length) != 0) return "(not text)";
    std::string result(text, size_t(length));
    std::free(text);
    return result;
}

// The message of an error value.
std::string message_of(Heap* heap, Value error) {
    // Errors from natives are arrays with the message at element 0. A plain string is turned away
    // first, so a test using this helper also proves that the error has the array form.
    Value message;
    if (is_string(heap, error) || get_array_elem(heap, error, 0, &message) != 0) return "(none)";
    return text_of(heap, message);
}

class ArchiveScripts : public ::testing::Test {
protected:
    // The order matters: every add must come before the write, because the file is a single dump
    // of data_, and the file and directory must be in place before a test loads anything.
    void SetUp() override {
        add("lib.orl", compressed("function seven() { return 7; }"), ENTRY_COMPRESSED);
        add("lib.orl", bytes_of("resource named like a script"), ENTRY_RESOURCE);
        add("plain.orl", bytes_of("function eight() { return 8; }"), 0);
        add("broken.orl", {0xFF, 100, 0, 0, 0, 4, 0, 0, 0, 0x40, 'a'}, ENTRY_COMPRESSED);
        add("res.bin", {0xC3, 0xA9, 'x'}, ENTRY_RESOURCE);
        add("empty", {}, ENTRY_RESOURCE);
        // mkstemp overwrites the X characters in place, so the path has to be a writable array.
        char path[] = "/tmp/archive_scripts_testXXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        // The name goes at once while the open descriptor keeps the contents readable, so nothing
        // stays in /tmp even if a test aborts.
        unlink(path);
        ASSERT_EQ(write(fd_, data_.data(), data_.size()), ssize_t(data_.size()));
        set_archive_file(fd_);
        install_archive_directory(directory_);
        heap_ = create_heap();
        ASSERT_TRUE(register_resource_natives(heap_));
    }

    // The directory is not tied to a Heap, so an empty one is installed to keep these entries from
    // reaching later tests in the same process.
    void TearDown() override {
        destroy_heap(heap_);
        install_archive_directory({});
        close(fd_);
    }

    void add(const std::string& name, const Bytes& content, uint8_t flags) {
        // The offset is taken before the content is appended. With the 5 bytes of "image" in
        // front, the first entry starts at 5 and the next at 5 plus the first one's stored length.
        directory_.entries.push_back({name, uint32_t(data_.size()), uint32_t(content.size()), flags});
        data_.insert(data_.end(), content.begin(), content.end());
    }

    // Calls a resource native directly; *error receives its error.
    Value call_native(const char* key, Value argument, Value* error) {
        void* data = nullptr;
        NativeFunction function = get_native_function(heap_, key, &data);
        EXPECT_NE(function, nullptr) << key;
        *error = NONE_VALUE;
        // NONE_VALUE stands for "no argument" and gives a count of 0. A plain number 0 looks the
        // same here, so it cannot be passed as an argument through this helper.
        return function(heap_, error, argument.value || argument.is_ref ? 1 : 0, &argument, data);
    }

    Bytes data_ = bytes_of("image");  // stands for the executable in front of the entries
    ArchiveDirectory directory_{"lib", {}};
    int fd_ = -1;
    Heap* heap_ = nullptr;
};

TEST_F(ArchiveScripts, ScriptsLoadOncePerHeap) {
    Value error;
    Script* first = load_archive_script(heap_, "lib", &error, nullptr);
    ASSERT_NE(first, nullptr) << load_error_text(heap_, error);
    EXPECT_EQ(load_archive_script(heap_, "lib", &error, nullptr), first);
    // The script is asked for as "lib" but registered under its entry name, with the suffix.
    EXPECT_EQ(find_script(heap_, "lib.orl"), first);
    EXPECT_EQ(run_function(heap_, first, "seven#0", &error, 0, nullptr).value, 7);

    Heap* other = create_heap();
    Script* own = load_archive_script(other, "lib", &error, nullptr);
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, first);
    destroy_heap(other);

    // This entry has no flags, so its bytes are compiled as stored, without decompression.
    Script* plain = load_archive_script(heap_, "plain", &error, nullptr);
    ASSERT_NE(plain, nullptr) << load_error_text(heap_, error);
    EXPECT_EQ(run_function(heap_, plain, "eight#0", &error, 0, nullptr).value, 8);
}

TEST_F(ArchiveScripts, FailuresArePlainStrings) {
    struct Case {
        const char* name;
        int64_t fail_allocation;  // 0: none
        const char* message;
    };
    const Case cases[] = {
        {"missing", 0, "script missing not found"},
        {"res.bin", 0, "script res.bin not found"},  // resources are never scripts
        {"broken", 0, "script decompression error"},
        {"lib", 1, "out of memory"},  // the buffer for the stored bytes
    };
    for (const Case& c : cases) {
        Value error = NONE_VALUE;
        debug_switches.fail_allocation_countdown = c.fail_allocation;
        EXPECT_EQ(load_archive_script(heap_, c.name, &error, nullptr), nullptr);
        // Switched off before the checks below, which allocate too and would otherwise be hit by a
        // countdown still running.
        debug_switches.fail_allocation_countdown = 0;
        EXPECT_TRUE(is_string(heap_, error)) << c.name;
        EXPECT_EQ(text_of(heap_, error), c.message);
        // The second load passes no place for an error. Only "lib" now succeeds, which shows that
        // its failed attempt was not remembered; the other three fail again for lasting reasons.
        EXPECT_EQ(load_archive_script(heap_, c.name, nullptr, nullptr) != nullptr,
                  std::string(c.name) == "lib");
    }
}

TEST_F(ArchiveScripts, ResourcesAreReadAsStored) {
    Value error;
    Value bytes = call_native("get_resource#1", create_string(heap_, "res.bin", -1), &error);
    ASSERT_EQ(error.value, 0) << message_of(heap_, error);
    EXPECT_TRUE(is_shared_array(heap_, bytes));
    int32_t length = 0;
    uint8_t read[3];
    ASSERT_EQ(get_array_length(heap_, bytes, &length), 0);
    ASSERT_EQ(get_array_bytes(heap_, bytes, 0, 3, read), 0);
    EXPECT_EQ(Bytes(read, read + length), (Bytes{0xC3, 0xA9, 'x'}));

    // The script of the same name comes first in the directory, so getting this text proves that
    // the lookup goes by kind as well as name. Unlike the raw bytes above, the string is not a
    // shared array.
    Value text = call_native("get_resource_string#1", create_string(heap_, "lib.orl", -1), &error);
    EXPECT_EQ(text_of(heap_, text), "resource named like a script");
    EXPECT_FALSE(is_shared_array(heap_, text));

    Value list = call_native("get_resource_list#0", NONE_VALUE, &error);
    std::string names;
    ASSERT_EQ(get_array_length(heap_, list, &length), 0);
    for (int32_t i = 0; i < length; ++i) {
        Value name;
        ASSERT_EQ(get_array_elem(heap_, list, i, &name), 0);
        names += text_of(heap_, name) + ";";
    }
    // Three of the six entries are resources, listed in directory order; the scripts are left out.
    EXPECT_EQ(names, "lib.orl;res.bin;empty;");
}

TEST_F(ArchiveScripts, EveryAllocationFailureIsACleanOutOfMemory) {
    struct Case {
        const char* key;
        const char* argument;  // nullptr: no argument
    };
    const Case cases[] = {
        {"get_resource#1", "res.bin"},
        {"get_resource#1", "empty"},
        {"get_resource_string#1", "res.bin"},
        {"get_resource_list#0", nullptr},
    };
    for (const Case& c : cases) {
        bool succeeded = false;
        int failures = 0;
        // If a call makes two allocations, n = 1 and n = 2 fail and n = 3 succeeds, leaving
        // failures at 2. The bound of 200 stops a call that never succeeds.
        for (int64_t n = 1; n < 200 && !succeeded; ++n) {
            Value argument = c.argument ? create_string(heap_, c.argument, -1) : NONE_VALUE;
            // The reference keeps the argument alive should the call trigger a collection.
            ASSERT_EQ(ref_value(heap_, argument), 0);
            Value error;
            // Armed only after the argument exists, so that the count starts with the call itself.
            debug_switches.fail_allocation_countdown = n;
            Value result = call_native(c.key, argument, &error);
            // Zero means the countdown ran out and a failure was really injected. It has to be
            // read before the reset on the next line.
            bool injected = debug_switches.fail_allocation_countdown == 0;
            debug_switches.fail_allocation_countdown = 0;
            unref_value(heap_, argument);
            if (error.value != 0) {
                EXPECT_TRUE(injected) << c.key << " failed at allocation " << n << " by itself";
                EXPECT_EQ(message_of(heap_, error), "out of memory") << c.key << " at " << n;
                EXPECT_EQ(result.value, 0);
                ++failures;
            } else {
                succeeded = true;
                EXPECT_TRUE(is_array(heap_, result));
            }
            // Clears what this round left behind, including the argument released above, so that
            // rounds do not pile up in the shared Heap.
            collect_heap(heap_);
        }
        EXPECT_TRUE(succeeded) << c.key;
        EXPECT_GE(failures, 2) << c.key << ": the argument's text, then the native's own memory";
    }
}

}  // namespace
