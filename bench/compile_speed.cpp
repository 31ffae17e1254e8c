// Compile speed: a generated script of about 100000 lines of mixed declarations and
// statements is loaded into a fresh Heap several times with each engine (machine code and the
// interpreter, alternately). Prints, per 1000 lines, the time of the whole load and of its two
// parts: compilation (scanning, parsing, code generation, registration) and translation (every
// function turned into the form its engine runs).
//
// Translation runs at the end of the load (the compiler calls translate_functions), where no
// clock is read, so that ordinary loads pay nothing for this benchmark. It is timed here by
// translating the loaded script's functions a second time: each function's first translation
// is set aside, translate_functions runs over the script's functions as the compiler ran it,
// and the new translations are released and the first ones put back. Compilation is the best
// load time less the best translation time (each the least disturbed of its rounds; the
// difference within one round would take a disturbance of either for the other's).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/load_script.h"
#include "runtime/engine.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

namespace {

constexpr int ROUNDS = 10;

std::string generate(int functions) {
    std::string text = "const LIMIT = 100;\nconst NAME = \"bench\";\nvar total;\n";
    for (int f = 0; f < functions; ++f) {
        std::string n = std::to_string(f);
        text += "function work" + n + "(a, b) {\n"
                "    var sum = 0, list = [a, b, 3];\n"
                "    for (var i = 0; i < LIMIT; i++) {\n"
                "        if (i % 3 == 0) { sum += a * i; } else { sum -= b; }\n"
                "        list[] = { NAME, \":\", i };\n"
                "    }\n"
                "    switch (a) { case 1: sum++; break; case 2..5: sum--; default: sum = 0; }\n"
                "    var h = { \"k\": sum, \"l\": list };\n"
                "    total = sum + length(list);\n"
                "    return h{\"k\"} + (a > b ? a : b);\n"
                "}\n";
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Engine {
    const char* name;
    bool machine_code;
    double load = 1e9, translate = 1e9;  // best of the rounds, seconds
};

// One load of `text` into a fresh Heap running `engine`, and the second translation of its
// functions. False (with a message printed) when something fails.
bool measure(Engine* engine, const std::string& text) {
    Heap* heap = create_heap();
    if (!set_machine_code(heap, engine->machine_code)) {
        std::printf("%s: cannot select this engine\n", engine->name);
        destroy_heap(heap);
        return false;
    }
    size_t first = heap->program.functions.size();
    auto start = std::chrono::steady_clock::now();
    Value error;
    Script* script = load_script(heap, text.c_str(), "bench.orl", &error, nullptr, nullptr);
    double load = seconds_since(start);
    if (!script) {
        std::printf("%s: load failed: %s\n", engine->name, load_error_text(heap, error));
        destroy_heap(heap);
        return false;
    }
    size_t end = heap->program.functions.size();

    std::vector<void*> first_translations;
    for (size_t id = first; id < end; ++id) {
        FunctionRecord* function = heap->program.functions[id];
        first_translations.push_back(function->translated);
        function->translated = nullptr;
    }
    start = std::chrono::steady_clock::now();
    const char* message = translate_functions(heap, first, end);
    double translate = seconds_since(start);
    for (size_t id = first; id < end; ++id) {
        FunctionRecord* function = heap->program.functions[id];
        if (!message) release_translation(function);
        function->translated = first_translations[id - first];
    }
    destroy_heap(heap);
    if (message) {
        std::printf("%s: translation failed: %s\n", engine->name, message);
        return false;
    }
    engine->load = std::min(engine->load, load);
    engine->translate = std::min(engine->translate, translate);
    return true;
}

}  // namespace

int main() {
    std::string text = generate(9091);  // 11 lines each
    int lines = 0;
    for (char c : text) lines += c == '\n';

    std::vector<Engine> engines;
    if (machine_code_available()) {
        engines.push_back({"machine code", true});
    } else {
        std::printf("machine code: not available in this build\n");
    }
    engines.push_back({"interpreter", false});
    for (int round = 0; round < ROUNDS; ++round) {
        for (Engine& engine : engines) {
            if (!measure(&engine, text)) return 1;
        }
    }

    double thousands = lines / 1000.0;
    std::printf("compile: %d lines, %zu bytes, %d functions; best of %d loads per engine, "
                "engines alternating\n",
                lines, text.size(), 9091, ROUNDS);
    std::printf("translate = translate_functions run again over the loaded functions; "
                "compile = load - translate\n");
    std::printf("(machine code's translation includes the interpreter's pre-decoded form, "
                "which it is made from)\n\n");
    std::printf("%-13s %9s %9s  %22s  %24s  %16s\n", "engine", "load s", "lines/s",
                "compile ms/1000 lines", "translate ms/1000 lines", "translate/compile");
    for (const Engine& engine : engines) {
        double compile = engine.load - engine.translate;
        std::printf("%-13s %9.3f %9.0f  %22.2f  %24.2f  %15.1f%%\n", engine.name, engine.load,
                    lines / engine.load, compile * 1000 / thousands,
                    engine.translate * 1000 / thousands, 100 * engine.translate / compile);
    }
    return 0;
}
