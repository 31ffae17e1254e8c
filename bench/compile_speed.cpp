// Compile speed: a generated script of about 100000 lines of mixed declarations and
// statements is loaded into a fresh Heap several times; prints lines per second.

#include <chrono>
#include <cstdio>
#include <string>

#include "loader/load_script.h"
#include "runtime/oriel.h"

namespace {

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

}  // namespace

int main() {
    std::string text = generate(9091);  // 11 lines each
    int lines = 0;
    for (char c : text) lines += c == '\n';
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        Heap* heap = create_heap();
        auto start = std::chrono::steady_clock::now();
        Value error;
        Script* script = load_script(heap, text.c_str(), "bench.orl", &error, nullptr, nullptr);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!script) {
            std::printf("load failed: %s\n", load_error_text(heap, error));
            return 1;
        }
        best = seconds < best ? seconds : best;
        destroy_heap(heap);
    }
    std::printf("compile: %d lines, %zu bytes, best %.3f s, %.0f lines/s (compile + translate)\n",
                lines, text.size(), best, lines / best);
    return 0;
}
