// Core natives for references, copying and control: error values, weak references, calls
// through function references, cloning, serialisation, heap controls, the performance log
// and the core log and dump. dump#1 and perf_log#1 print through whatever native is
// registered as log#1 at the time, so a library that replaces log#1 redirects them too.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/natives_common.h"
#include "runtime/serialize.h"
#include "runtime/serialize_util.h"

namespace {

// Serves calls by name that build error values, handle weak references, call functions, copy and
// serialise values, control the heap and print messages. Most natives are thin: they pass their
// parameters to a runtime function, often through a helper shared by several arities, and turn a
// nonzero code into an error. The performance log keeps its timestamps as data of the Heap, so
// separate Heaps are timed separately. Its messages and dumps are built as text first and then go
// through call_log, which looks up the log native at each call.
Value native_error(Heap* heap, Value*, int32_t, Value* params, void*) {
    // The topmost return marker is error#1's own; the trace starts at its caller.
    return make_error_value(heap, params[0], -1, heap->stack_length, true);
}

// ---- Weak references ----

Value create_weak(Heap* heap, Value* error, Value target, Value container, const Value* key) {
    Value out = NONE_VALUE;
    // The key is passed by address so that nullptr can mean "no key", which no key value could
    // express.
    int code = create_weak_ref(heap, target, container, key, &out);
    return code ? error_from_code(heap, error, code) : out;
}

Value native_weakref_create_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_weak(heap, error, params[0], NONE_VALUE, nullptr);
}

Value native_weakref_create_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_weak(heap, error, params[0], params[1], nullptr);
}

// Points at the caller's own parameter, so the key need only stay valid during the call.
Value native_weakref_create_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_weak(heap, error, params[0], params[1], &params[2]);
}

Value native_weakref_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value target = NONE_VALUE;
    int code = get_weak_ref(heap, params[0], &target);
    return code ? error_from_code(heap, error, code) : target;
}

// ---- Calls through function references ----

Value native_funcref_call(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* slot = array_slot_of(heap, params[1]);
    if (!slot) return native_fail(heap, error, "invalid array access");
    int32_t count = slot->length;
    WorkStack<Value> arguments;
    // The extra element keeps the request above zero when the argument array is empty.
    if (!arguments.reserve(size_t(count) + 1)) return native_fail(heap, error, "out of memory");
    if (count > 0) {
        // The arguments are copied out before the call, so the callee gets the elements as they
        // were at this moment, even if it changes the array.
        int code = get_array_range(heap, params[1], 0, count, arguments.data());
        if (code) return error_from_code(heap, error, code);
    }
    // The error output goes straight to the called function, whose failure thereby becomes the
    // failure of this native.
    return call_function(heap, params[0], count, error, arguments.data());
}

// ---- Copying and serialisation ----

Value clone_native(Heap* heap, Value* error, Value value, bool deep) {
    Value out = NONE_VALUE;
    int code = clone_value(heap, value, deep, &out);
    return code ? error_from_code(heap, error, code) : out;
}

Value native_clone(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return clone_native(heap, error, params[0], false);
}

Value native_clone_deep(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return clone_native(heap, error, params[0], true);
}

Value serialize_into(Heap* heap, Value* error, Value buffer, Value value) {
    // The buffer is passed by address and returned afterwards, because serialize_value may set it:
    // serialize#1 starts with NONE_VALUE and has no buffer of its own to give.
    int code = serialize_value(heap, &buffer, value);
    return code ? error_from_code(heap, error, code) : buffer;
}

Value native_serialize_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return serialize_into(heap, error, NONE_VALUE, params[0]);
}

Value native_serialize_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return serialize_into(heap, error, params[0], params[1]);
}

// The offset is an in-out parameter. Only unserialize#2 hands its new value back to the caller;
// the other two drop it.
Value unserialize_range(Heap* heap, Value* error, Value buffer, int32_t* offset, int32_t length) {
    Value out = NONE_VALUE;
    int code = unserialize_value(heap, buffer, offset, length, &out);
    return code ? error_from_code(heap, error, code) : out;
}

Value native_unserialize_1(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* slot = array_slot_of(heap, params[0]);
    if (!slot) return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    int32_t offset = 0;
    // The whole array is the range: offset 0 and its full length.
    return unserialize_range(heap, error, params[0], &offset, slot->length);
}

Value native_unserialize_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // The second parameter is an array whose element 0 holds the offset, since a plain integer
    // could not be updated for the caller.
    Value holder = params[1];
    ObjectSlot* slot = array_slot_of(heap, holder);
    if (!slot) return native_fail(heap, error, "off_ref must be an array");
    Value first = NONE_VALUE;
    // The length is tested first, so element 0 is read only when it exists. A reference there is
    // refused, as its value is no offset.
    if (slot->length < 1 || get_array_elem(heap, holder, 0, &first) != OK || first.is_ref)
        return native_fail(heap, error, "off_ref must have at least one integer element");
    int32_t offset = first.value;
    Value out = unserialize_range(heap, error, params[0], &offset, -1);
    // A failure is recognised by the error output alone, so it must be clear on entry. On failure
    // the holder keeps its old offset.
    if (error->value) return out;
    // Stores the offset as unserialize_value left it, so that a next call with the same holder
    // goes on from there.
    int code = set_array_elem(heap, holder, 0, int_value(offset));
    return code ? error_from_code(heap, error, code) : out;
}

Value native_unserialize_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    // The type checks come before value is read, because for a reference that field is not a
    // number to count with.
    if (!is_integer(params[1])) return native_fail(heap, error, "off must be an integer");
    if (!is_integer(params[2])) return native_fail(heap, error, "len must be an integer");
    int32_t offset = params[1].value;
    return unserialize_range(heap, error, params[0], &offset, params[2].value);
}

// ---- Heap controls ----

Value native_heap_collect(Heap* heap, Value*, int32_t, Value*, void*) {
    collect_heap(heap);
    return NONE_VALUE;
}

Value native_heap_size(Heap* heap, Value*, int32_t, Value*, void*) {
    // Rounds up to whole KiB: 1 byte and 1024 bytes both give 1, and 1025 bytes give 2.
    int64_t kib = (get_heap_size(heap) + 1023) / 1024;
    // The size is computed in 64 bits and capped, so that a huge heap does not turn into a
    // negative number.
    return int_value(kib > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(kib));
}

// ---- Performance log ----

// "Logged since the last reset" is kept as a flag rather than read from start != last:
// a reset and a log within one microsecond would otherwise look like no log at all.
struct PerfTimes {
    // Both times are in microseconds, and start == 0 means that no reset or log has happened yet.
    int64_t start = 0;
    int64_t last = 0;
    bool logged = false;
};

// One key serves all Heaps of the process, while the PerfTimes stored under it belongs to a single
// Heap.
int perf_key = 0;

// Handed to set_heap_data with the block. It must match the new in perf_times, hence delete and
// not free.
void free_perf_times(void* data) { delete static_cast<PerfTimes*>(data); }

// The Heap's two timestamps, made on first use; nullptr when memory runs out.
PerfTimes* perf_times(Heap* heap) {
    alloc_heap_key(&perf_key);
    if (auto* times = static_cast<PerfTimes*>(get_heap_data(heap, perf_key))) return times;
    auto* times = new (std::nothrow) PerfTimes;
    if (!times || set_heap_data(heap, perf_key, times, free_perf_times) != OK) return nullptr;
    return times;
}

// Microseconds of the monotonic clock, never 0 (0 means "not started").
int64_t perf_now() {
    int64_t now = monotonic_microseconds();
    return now ? now : 1;
}

Value native_perf_reset(Heap* heap, Value* error, int32_t, Value*, void*) {
    PerfTimes* times = perf_times(heap);
    if (!times) return native_fail(heap, error, "out of memory");
    // Both times get the same clock reading, so the first log after a reset measures from the
    // reset itself.
    times->start = times->last = perf_now();
    times->logged = false;
    return NONE_VALUE;
}

// The text of a message: a string's own characters, anything else in compact form.
int message_text(Heap* heap, Value message, std::string* text) {
    // Strings are told apart first so that they appear as bare characters rather than in the text
    // form of a value.
    if (is_string(heap, message)) {
        char* chars = nullptr;
        int32_t length = 0;
        int code = get_string(heap, message, 0, -1, &chars, &length);
        if (code) return code;
        // Appends by length, so an element 0 inside the string does not cut the text short.
        text->append(chars, size_t(length));
        std::free(chars);
        return OK;
    }
    return append_value_text(heap, message, false, text);
}

// Calls the native registered as log#1 now with a new string of the text.
Value call_log(Heap* heap, Value* error, const std::string& text) {
    Value line = create_string(heap, text.data(), int32_t(text.size()));
    if (!line.value) return native_fail(heap, error, "out of memory");
    void* data = nullptr;
    NativeFunction log = get_native_function(heap, "log#1", &data);
    // Without a registered log#1 the message is dropped silently and the call still succeeds.
    if (!log) return NONE_VALUE;
    // The data registered with the native must go along, as a replacement may depend on it.
    return log(heap, error, 1, &line, data);
}

Value native_perf_log(Heap* heap, Value* error, int32_t, Value* params, void*) {
    PerfTimes* times = perf_times(heap);
    if (!times) return native_fail(heap, error, "out of memory");
    int64_t now = perf_now();
    // A log without an earlier reset starts the clock here and therefore shows 0.000 ms.
    if (times->start == 0) times->start = times->last = now;
    std::string text;
    int code = message_text(heap, params[0], &text);
    if (code) return error_from_code(heap, error, code);
    char suffix[96];
    // The first log after a reset shows one time, as the time since the last log and since the
    // start would be equal. With a reset at 1000000, a log at 1002500 ends in [2.500 ms], and one
    // at 1004000 in [1.500 ms, 4.000 ms].
    if (!times->logged) {
        std::snprintf(suffix, sizeof suffix, " [%.3f ms]", double(now - times->last) / 1000);
    } else {
        std::snprintf(suffix, sizeof suffix, " [%.3f ms; %.3f ms]", double(now - times->last) / 1000,
                      double(now - times->start) / 1000);
    }
    // The C locale setting may make snprintf write decimal commas. The semicolon in the format
    // keeps the separator apart from them: commas become periods, and the semicolon becomes the
    // comma. Each character is changed at most once, so the new comma stays.
    for (char* p = suffix; *p; p++) {
        if (*p == ',') *p = '.';
        else if (*p == ';') *p = ',';
    }
    // Updated only after the message text was built, so a message that fails does not shorten the
    // next interval.
    times->last = now;
    times->logged = true;
    text += suffix;
    return call_log(heap, error, text);
}

// ---- Log and dump ----

Value native_log(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::string text;
    int code = message_text(heap, params[0], &text);
    if (code) return error_from_code(heap, error, code);
    mask_control_characters(&text);
    // The newline is added after masking, which would otherwise see it as a control character.
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return NONE_VALUE;
}

Value native_dump(Heap* heap, Value* error, int32_t, Value* params, void*) {
    std::string text;
    int code = append_value_text(heap, params[0], true, &text);
    if (code) return error_from_code(heap, error, code);
    // Goes through the registered log#1 rather than native_log, so a replacement also receives
    // dumps.
    return call_log(heap, error, text);
}

// The number after # must match the parameters a native reads, because none of them looks at the
// count it is given.
const NativeEntry REFERENCE_NATIVES[] = {
    {"error#1", native_error},
    {"weakref_create#1", native_weakref_create_1},
    {"weakref_create#2", native_weakref_create_2},
    {"weakref_create#3", native_weakref_create_3},
    {"weakref_get#1", native_weakref_get},
    {"funcref_call#2", native_funcref_call},
    {"clone#1", native_clone},
    {"clone_deep#1", native_clone_deep},
    {"serialize#1", native_serialize_1},
    {"serialize#2", native_serialize_2},
    {"unserialize#1", native_unserialize_1},
    {"unserialize#2", native_unserialize_2},
    {"unserialize#3", native_unserialize_3},
    {"heap_collect#0", native_heap_collect},
    {"heap_size#0", native_heap_size},
    {"perf_reset#0", native_perf_reset},
    {"perf_log#1", native_perf_log},
    {"log#1", native_log},
    {"dump#1", native_dump},
};

}  // namespace

bool register_reference_natives(Heap* heap) { return register_natives(heap, REFERENCE_NATIVES); }
