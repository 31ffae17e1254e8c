// File and process handles copied into another Heap share their record: the descriptor or
// child stays usable there after the first Heap is gone, and the last release closes it.
// The engine's headers come first: <fcntl.h> defines LOCK_READ and LOCK_WRITE as macros.
#include "launcher/full_heap.h"
#include "runtime/native.h"
#include "runtime/oriel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Call {
    Value value;
    Value error;
};

// An unknown key records a test failure and returns two NONE_VALUE fields instead of calling
// through a null pointer. The vector is taken by value, so the native gets a writable parameter
// array that lives as long as the call.
Call call(Heap* heap, const char* key, std::vector<Value> params) {
    const NativeRecord* native = find_native(heap, key);
    EXPECT_NE(native, nullptr) << key;
    Call result{NONE_VALUE, NONE_VALUE};
    if (native)
        result.value = native->function(heap, &result.error, int32_t(params.size()),
                                        params.data(), native->data);
    return result;
}

// A failed clone is recorded but does not stop the test, so callers compare the result with
// NONE_VALUE before using it.
Value copy_into(Heap* destination, Heap* source, Value value) {
    Value copy = NONE_VALUE, error = NONE_VALUE;
    EXPECT_EQ(clone_between(destination, source, value, &copy, nullptr, nullptr, &error), 0);
    return copy;
}

// The first heap may be gone by the end of a test, so its pointer is checked before destruction.
// The second must always be valid, because the destructor destroys it unconditionally.
class HandleSharingTest : public ::testing::Test {
protected:
    Heap* first = create_full_heap();
    Heap* second = create_full_heap();

    ~HandleSharingTest() override {
        if (first) destroy_heap(first);
        destroy_heap(second);
    }
    void drop_first() {
        destroy_heap(first);
        // Cleared so that the destructor does not destroy the heap a second time.
        first = nullptr;
    }
};

TEST_F(HandleSharingTest, FileOutlivesTheHeapThatOpenedIt) {
    char name[] = "/tmp/oriel-handle-sharing-XXXXXX";
    int scratch = mkstemp(name);
    ASSERT_GE(scratch, 0);
    // Only the unique name of the existing file is needed. The descriptor from mkstemp is closed
    // so that it plays no part in the checks.
    close(scratch);

    Value path = create_string(first, name, -1);
    Call open = call(first, "file_open#2", {path, int_value(0x03)});
    ASSERT_EQ(open.error, NONE_VALUE);
    Value copy = copy_into(second, first, open.value);
    ASSERT_NE(copy, NONE_VALUE);
    // The number is kept so that fcntl can ask the system about the descriptor directly, even when
    // no handle is left. F_GETFD returns -1 once it is closed.
    int fd = call(second, "file_get_native_handle#1", {copy}).value.value;

    Value bytes = create_string(first, "hello", 5);
    EXPECT_EQ(call(first, "file_write#4", {open.value, bytes, int_value(0), int_value(5)}).value,
              int_value(5));
    drop_first();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open for the second Heap
    EXPECT_EQ(call(second, "file_get_length#1", {copy}).value, int_value(5));

    // The last release closes the descriptor.
    Value extra = create_string(second, name, -1);
    Call reopened = call(second, "file_open#2", {extra, int_value(0x01)});
    int second_fd = call(second, "file_get_native_handle#1", {reopened.value}).value.value;
    // Destroying the heap releases the copy and the reopened handle together. A new heap takes its
    // place at once for the fixture's destructor.
    destroy_heap(second);
    second = create_full_heap();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(second_fd, F_GETFD), -1);
    unlink(name);
}

TEST_F(HandleSharingTest, ChildIsDrivenFromTheHeapItWasCopiedInto) {
    Value args = create_array(first, 1);
    ASSERT_EQ(set_array_elem(first, args, 0, create_string(first, "/bin/cat", -1)), 0);
    Call start = call(first, "process_create#4", {args, NONE_VALUE, NONE_VALUE, int_value(0x03)});
    ASSERT_EQ(start.error, NONE_VALUE);
    Value copy = copy_into(second, first, start.value);
    ASSERT_NE(copy, NONE_VALUE);
    drop_first();

    Value text = create_string(second, "ping", 4);
    Value timeout = int_value(-1);
    EXPECT_EQ(call(second, "process_in_write#5", {copy, text, int_value(0), int_value(4), timeout})
                  .value,
              int_value(4));
    // End of input makes cat finish and close its output. Without this step it would wait for
    // more, and the read loop below would not reach its end.
    EXPECT_EQ(call(second, "process_close_in#1", {copy}).error, NONE_VALUE);
    Value buffer = create_array(second, 8);
    std::string echoed;
    // A pipe may deliver the four bytes in several pieces, so they are collected until a negative
    // count marks the end. The buffer is reused, and only the first n elements are new.
    for (;;) {
        Value n =
            call(second, "process_out_read#5", {copy, buffer, int_value(0), int_value(8), timeout})
                .value;
        if (n.value < 0) break;
        for (int32_t i = 0; i < n.value; i++) {
            Value byte;
            ASSERT_EQ(get_array_elem(second, buffer, i, &byte), 0);
            echoed += char(byte.value);
        }
    }
    EXPECT_EQ(echoed, "ping");
    // The child was started through the first heap, yet its exit status of 0 is collected through
    // the second.
    EXPECT_EQ(call(second, "process_wait#1", {copy}).value, int_value(0));
}

}  // namespace
