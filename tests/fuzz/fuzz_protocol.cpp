// Fuzz target for the network-facing decoders written in script: the game protocol (framing,
// the cipher, every packet reader), the WebSocket proxy (HTTP request head, frames) and the
// master protocol (a master's answers, a worker serving a request). The first input byte
// picks the kind of input (tests/fuzz/protocol_driver.orl lists them) and how many bytes each
// read hands out; the rest is what a hostile peer sends.
//
// One Heap, made at start-up the way the `oriel` runner makes it, loads the driver and the
// scripts it imports from the source tree and serves every input, collected after each. The
// proxy and both ends of the master protocol read through blocking TCP natives that this
// target replaces with ones serving the input from memory, and the random source is replaced
// by fixed bytes (see fake_file_read). A decode must end with a value or a script error; the
// target aborts, naming the input kind, on an engine "internal error", on reaching the Heap's
// time limit, and on a decode whose allocations outgrow the input by far.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "launcher/full_heap.h"
#include "launcher/runner_loader.h"
#include "loader/load_script.h"
#include "loader/script_file.h"
#include "runtime/oriel.h"

namespace {

// Milliseconds one input may take; far beyond any real decode, well within libFuzzer's 25 s.
constexpr int32_t TIME_LIMIT_MS = 5000;

// Bytes a decode may allocate in all: a fixed allowance for the fixed-size buffers and
// scratch objects of a decode, plus a generous multiple of the input's size. The Heap does not
// collect during an input (see LLVMFuzzerTestOneInput), so its growth is everything the decode
// allocated, a buffer it made from a length field and dropped at once included.
constexpr int64_t GROWTH_ALLOWANCE = 1 << 20;
constexpr int64_t GROWTH_PER_BYTE = 256;
constexpr int64_t NO_COLLECTION = int64_t(1) << 50;

// The kinds of protocol_driver.orl (KIND_COUNT) and the handle it gives the proxy's browser.
constexpr int KIND_COUNT = 10;
constexpr int KIND_MASTER_ANSWERS = 7;
constexpr int32_t BROWSER_HANDLE = 1;
constexpr int32_t GAME_HANDLE = 2;
const char* const KIND_NAMES[KIND_COUNT] = {
    "game stream, no version", "game stream, version 1 with cipher",
    "game stream, version 2 with cipher", "sealed game packets, version 1",
    "sealed game packets, version 2", "proxy request", "proxy WebSocket frames",
    "master answers", "master worker request", "sealed master player request"};
// Bytes handed out per read: the first input byte divided by KIND_COUNT picks one.
constexpr int32_t PIECES[] = {1 << 20, 1, 3, 17};

// The engine's own code is instrumented, the scripts' code is not: each distinct thing a
// decode ends with (a packet type, an error with the script lines of its trace) is fed back
// to libFuzzer as a feature of its own, so that inputs reaching new places in the decoders
// are kept.
constexpr size_t OUTCOME_COUNTERS = 1 << 16;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t
    outcome_counters[OUTCOME_COUNTERS];

Heap* heap = nullptr;
Script* driver = nullptr;

// What the browser (or the game server's peer) sends, and how it arrives.
struct Peer {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    int32_t piece = 1;
    bool closed = false;
    int32_t opened = 0;  // the handle tcp_connection_open gives
} peer;

// tcp_connection_read#5(handle, buf, off, len, timeout): the browser's bytes, then the end of
// the stream (-1); the game connection never has anything to read (0, a timeout).
Value fake_read(Heap* h, Value* error, int32_t, Value* params, void*) {
    if (params[0].value != BROWSER_HANDLE) return int_value(0);
    if (peer.closed) return native_fail(h, error, "TCP connection is already closed");
    size_t left = peer.bytes.size() - peer.position;
    if (left == 0) return int_value(-1);
    int32_t length = params[3].value;
    if (length <= 0) return int_value(0);
    int32_t n = int32_t(std::min<size_t>({left, size_t(length), size_t(peer.piece)}));
    if (int code = set_array_bytes(h, params[1], params[2].value, n,
                                   peer.bytes.data() + peer.position))
        return error_from_code(h, error, code);
    peer.position += size_t(n);
    return int_value(n);
}

// tcp_connection_write#5: every byte is taken at once.
Value fake_write(Heap* h, Value* error, int32_t, Value* params, void*) {
    if (params[0].value == BROWSER_HANDLE && peer.closed)
        return native_fail(h, error, "TCP connection is already closed");
    return int_value(params[3].value);
}

Value fake_close(Heap*, Value*, int32_t, Value* params, void*) {
    if (params[0].value == BROWSER_HANDLE) peer.closed = true;
    return NONE_VALUE;
}

// tcp_connection_open#2: the proxy's connection to the game port, or the game server's to
// the master, which reads the input.
Value fake_open(Heap*, Value*, int32_t, Value*, void*) { return int_value(peer.opened); }

// The random source, the only file the decoders' scripts open, gives the same bytes to every
// read, so that the driver can know a nonce the master's worker draws and seal a request for
// it. file_open#2 opens nothing else.
constexpr int32_t RANDOM_HANDLE = 3;
constexpr char RANDOM_SOURCE[] = "/dev/urandom";

Value fake_file_open(Heap* h, Value* error, int32_t, Value* params, void*) {
    char* path = nullptr;
    int32_t length = 0;
    if (get_string(h, params[0], 0, -1, &path, &length) != 0)
        return native_fail(h, error, "invalid path");
    bool random = std::string(path, size_t(length)) == RANDOM_SOURCE;
    engine_free(path);
    if (!random) return native_fail(h, error, "can't open file");
    return int_value(RANDOM_HANDLE);
}

// file_read#4(handle, buf, off, len): len bytes of a fixed pattern without zero bytes.
Value fake_file_read(Heap* h, Value* error, int32_t, Value* params, void*) {
    int32_t length = params[3].value;
    if (params[0].value != RANDOM_HANDLE || length < 0 || length > (1 << 20))
        return native_fail(h, error, "invalid file read");
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(1 + (i * 167) % 255);
    if (int code = set_array_bytes(h, params[1], params[2].value, length, bytes.data()))
        return error_from_code(h, error, code);
    return int_value(length);
}

Value fake_file_close(Heap*, Value*, int32_t, Value*, void*) { return NONE_VALUE; }

const NativeEntry FAKE_NATIVES[] = {
    {"tcp_connection_read#5", fake_read},
    {"tcp_connection_write#5", fake_write},
    {"tcp_connection_close#1", fake_close},
    {"tcp_connection_open#2", fake_open},
    {"file_open#2", fake_file_open},
    {"file_read#4", fake_file_read},
    {"file_close#1", fake_file_close},
};

std::string text_of(Value value) {
    std::string text;
    if (append_value_text(heap, value, false, &text) != 0) text = "(no text form)";
    return text;
}

[[noreturn]] void fail(const char* what, int kind, const std::string& detail) {
    std::fprintf(stderr, "==== fuzz_protocol: %s on input kind \"%s\"\n%s\n", what,
                 KIND_NAMES[kind], detail.c_str());
    std::abort();
}

void start_up() {
    set_runner_script_root(ORIEL_SOURCE_DIR "/scripts");
    set_task_script_loader(load_runner_script);
    heap = create_full_heap();
    if (!heap || !register_natives(heap, FAKE_NATIVES)) std::abort();
    // Set before loading, so that every loop and call of the loaded scripts checks the time.
    set_time_limit(heap, -1);
    std::string text;
    const char* path = ORIEL_SOURCE_DIR "/tests/fuzz/protocol_driver.orl";
    if (read_script_file(path, &text) != ScriptFileStatus::OK) {
        std::fprintf(stderr, "fuzz_protocol: can't read %s\n", path);
        std::abort();
    }
    Value error = NONE_VALUE;
    driver = load_script(heap, text.c_str(), "protocol_driver.orl", &error, load_runner_script,
                         nullptr);
    if (!driver) {
        std::fprintf(stderr, "fuzz_protocol: %s\n", load_error_text(heap, error));
        std::abort();
    }
    if (std::getenv("ORIEL_FUZZ_PRINT")) {
        Value on = int_value(1);
        (void)run_function(heap, driver, "set_verbose#1", &error, 1, &on);
    }
    collect_heap(heap);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    int kind = data[0] % KIND_COUNT;
    peer.piece = PIECES[(data[0] / KIND_COUNT) % 4];
    peer.position = 0;
    peer.closed = false;
    peer.opened = kind == KIND_MASTER_ANSWERS ? BROWSER_HANDLE : GAME_HANDLE;
    static const bool show = std::getenv("ORIEL_FUZZ_PRINT") != nullptr;

    // Taking a large amount off the accounted size keeps it below the collection threshold
    // until the amount is given back after the input.
    adjust_heap_size(heap, -NO_COLLECTION);
    int64_t before = get_heap_size(heap);
    int64_t started = monotonic_microseconds();
    set_time_limit(heap, TIME_LIMIT_MS);
    Value args[3] = {int_value(kind), int_value(peer.piece),
                     create_byte_array(heap, data + 1, int32_t(size - 1))};
    Value error = NONE_VALUE;
    // The proxy and master kinds read their bytes through the natives above.
    Value input_args[2] = {args[0], args[2]};
    Value input = call_function(heap, get_function(heap, driver, "input_for#2"), 2, &error,
                                input_args);
    int32_t length = 0;
    if (error.value || get_array_length(heap, input, &length) != 0)
        fail("no input", kind, text_of(error));
    peer.bytes.assign(size_t(length), 0);
    if (length && get_array_bytes(heap, input, 0, length, peer.bytes.data()) != 0) std::abort();
    args[2] = create_byte_array(heap, data + 1, int32_t(size - 1));

    Value result = run_function(heap, driver, "run#3", &error, 3, args);
    bool timed_out = get_remaining_time(heap) == 0;
    set_time_limit(heap, -1);
    std::string outcome = text_of(result) + " / " + text_of(error);
    int64_t growth = get_heap_size(heap) - before;
    adjust_heap_size(heap, NO_COLLECTION);
    if (show)
        std::fprintf(stderr, "%s (%lld us, %lld bytes): %s\n", KIND_NAMES[kind],
                     (long long)(monotonic_microseconds() - started), (long long)growth,
                     outcome.c_str());
    // A peer's own text can come back as an error message (a master's refusal does): the
    // engine's messages count only when the input does not hold them.
    std::string sent(reinterpret_cast<const char*>(data), size);
    auto reports = [&](const char* message) {
        return outcome.find(message) != std::string::npos &&
               sent.find(message) == std::string::npos;
    };
    if (timed_out || reports("execution time limit reached"))
        fail("time limit reached", kind, outcome);
    if (reports("internal error")) fail("internal error", kind, outcome);
    int32_t count = 0;
    if (!error.value && get_array_length(heap, result, &count) == 0) {
        for (int32_t i = 0; i < count; i++) {
            Value element = NONE_VALUE;
            if (get_array_elem(heap, result, i, &element) != 0) break;
            // An error counts by its trace, the script lines it passed through: its message
            // may carry numbers or text from the input, which would make every input new.
            Value trace = NONE_VALUE;
            if (!is_int_value(element) && get_array_elem(heap, element, 1, &trace) == 0)
                element = trace;
            std::string text = std::to_string(kind) + ":" + text_of(element);
            outcome_counters[std::hash<std::string>()(text) % OUTCOME_COUNTERS] = 1;
        }
    }
    if (growth > GROWTH_ALLOWANCE + GROWTH_PER_BYTE * int64_t(size))
        fail("excessive allocation", kind,
             std::to_string(growth) + " bytes for " + std::to_string(size) + " input bytes");
    // Collecting after every input is faster than letting garbage pile up (measured).
    collect_heap(heap);
    return 0;
}
