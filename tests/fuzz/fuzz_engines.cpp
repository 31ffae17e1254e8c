// Fuzz target comparing the two execution engines: the same program runs in one Heap that
// uses the interpreter and one that uses machine code, and both must load it the same way
// and end with the same result, error (with its stack trace) and script state. An input
// that starts with "/" is taken as source text as it is (mostly ill-formed: both loads must
// then fail with the same message); any other input drives the program generator.
//
// A program that hit the time limit in either Heap is not compared: the limit can strike in
// one engine and not in the other.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loader/load_script.h"
#include "runtime/oriel.h"
#include "tests/fuzz/program_generator.h"

namespace {

// Milliseconds a program may run in each Heap; set before loading, so that every loop and
// call of the program gets a time check.
constexpr int32_t TIME_LIMIT_MS = 200;
const char* const TIME_LIMIT_MESSAGE = "execution time limit reached";

// A quarter of the usual stack, so that the trace of a "stack overflow" error stays short: the
// clock is read only every 10000 time checks, and a program that made a long trace between
// each two of them could run for minutes before the time limit ended it.
constexpr int32_t MAX_STACK_ENTRIES = 2048;

// What a program did in one Heap, as text.
struct Outcome {
    std::string load;     // "loaded", or the load error
    std::string result;   // main#0: result and error
    std::string error;
    std::string state;    // check#0: result and error
    bool timed_out = false;
};

std::string text_of(Heap* heap, Value value) {
    std::string text;
    if (append_value_text(heap, value, false, &text) != 0) text = "(no text form)";
    return text;
}

Outcome run(const std::string& source, bool machine_code, bool execute) {
    Outcome outcome;
    Heap* heap = create_heap();
    if (!heap) std::abort();
    // Without machine code on this platform both Heaps run the interpreter.
    (void)set_machine_code(heap, machine_code && machine_code_available());
    set_max_stack_size(heap, MAX_STACK_ENTRIES);
    set_time_limit(heap, TIME_LIMIT_MS);
    Value error = NONE_VALUE;
    Script* script = load_script(heap, source.c_str(), "fuzz.orl", &error, nullptr, nullptr);
    outcome.load = script ? "loaded" : load_error_text(heap, error);
    if (script && execute) {
        set_time_limit(heap, TIME_LIMIT_MS);  // the full time for the run itself
        Value result = run_function(heap, script, "main#0", &error, 0, nullptr);
        outcome.result = text_of(heap, result);
        outcome.error = text_of(heap, error);
        outcome.timed_out = get_remaining_time(heap) == 0;
        set_time_limit(heap, TIME_LIMIT_MS);
        result = run_function(heap, script, "check#0", &error, 0, nullptr);
        outcome.state = text_of(heap, result) + " / " + text_of(heap, error);
        outcome.timed_out = outcome.timed_out || get_remaining_time(heap) == 0;
    }
    destroy_heap(heap);
    for (const std::string* text : {&outcome.result, &outcome.error, &outcome.state})
        if (text->find(TIME_LIMIT_MESSAGE) != std::string::npos) outcome.timed_out = true;
    return outcome;
}

void print(const char* engine, const Outcome& outcome) {
    std::fprintf(stderr, "---- %s\nload:   %s\nresult: %s\nerror:  %s\nstate:  %s\n", engine,
                 outcome.load.c_str(), outcome.result.c_str(), outcome.error.c_str(),
                 outcome.state.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool raw = size > 0 && data[0] == '/';
    std::string source = raw ? std::string(reinterpret_cast<const char*>(data), size)
                             : generate_program(data, size);
    // Raw text only loads: what an arbitrary text would compute is not bounded in size.
    Outcome interpreted = run(source, false, !raw);
    Outcome compiled = run(source, true, !raw);
    // ORIEL_FUZZ_PRINT=1 shows each program and what it did (to turn an input into a script).
    static const bool show = std::getenv("ORIEL_FUZZ_PRINT") != nullptr;
    if (show) {
        std::fprintf(stderr, "==== program:\n%s\n", source.c_str());
        print("interpreter", interpreted);
        print("machine code", compiled);
        if (interpreted.timed_out || compiled.timed_out) std::fprintf(stderr, "(time limit)\n");
    }
    if (interpreted.timed_out || compiled.timed_out) return 0;
    if (interpreted.load != compiled.load || interpreted.result != compiled.result ||
        interpreted.error != compiled.error || interpreted.state != compiled.state) {
        std::fprintf(stderr, "==== the engines differ on this program:\n%s\n", source.c_str());
        print("interpreter", interpreted);
        print("machine code", compiled);
        std::abort();
    }
    return 0;
}
