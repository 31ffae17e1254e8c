// The `oriel` script runner: `oriel SCRIPT.orl [ARGS...]` loads the script from its folder,
// the script root, where its imports are looked up first, before the archive appended to
// the runner; then it calls main the way the game server's launcher does.

#include <cstdio>
#include <string>

#include "launcher/full_heap.h"
#include "launcher/run_main.h"
#include "launcher/runner_loader.h"
#include "launcher/startup.h"
#include "loader/load_script.h"
#include "loader/script_file.h"
#include "runtime/oriel.h"

// The program's heap is never destroyed: it lives until the process ends, together with any
// task threads still using the archive. Held here so that it stays reachable to the end.
static Heap* program_heap = nullptr;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: oriel SCRIPT.orl [ARGS...]\n", stderr);
        return 1;
    }
    int exit_status = 0;
    if (!open_embedded_archive(OWN_EXECUTABLE_PATH, &exit_status)) return exit_status;

    std::string path = argv[1];
    size_t slash = path.rfind('/');
    std::string root = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    set_runner_script_root(root);
    set_task_script_loader(load_runner_script);

    std::string text;
    switch (read_script_file(path.c_str(), &text)) {
        case ScriptFileStatus::OK: break;
        case ScriptFileStatus::NOT_FOUND:
            std::fprintf(stderr, "error: can't open script %s\n", path.c_str());
            return 1;
        case ScriptFileStatus::NOT_A_FILE:
            std::fprintf(stderr, "error: script %s is not a regular file\n", path.c_str());
            return 1;
        case ScriptFileStatus::READ_FAILED:
            std::fprintf(stderr, "error: reading of script %s failed\n", path.c_str());
            return 1;
        case ScriptFileStatus::OUT_OF_MEMORY:
            std::fputs("error: out of memory\n", stderr);
            return 1;
    }

    Heap* heap = program_heap = create_full_heap();
    if (!heap) {
        std::fputs("error: out of memory\n", stderr);
        return 1;
    }
    Value error = NONE_VALUE;
    Script* script = load_script(heap, text.c_str(), file_name.c_str(), &error,
                                 load_runner_script, nullptr);
    if (!script) {
        std::fprintf(stderr, "%s\n", load_error_text(heap, error));
        return 1;
    }
    // argv[1] is the program name that main#2 receives: the script path as given.
    return run_main_function(heap, script, argv[1], argc - 1, argv + 1);
}
