// Program entry of the launcher and of the game server built from it: open the archive
// appended to the executable, build the first heap, load the archive's main script and call
// its main function with the command-line arguments.

#include <cstdio>

#include "archive/archive.h"
#include "archive/archive_scripts.h"
#include "launcher/full_heap.h"
#include "launcher/run_main.h"
#include "launcher/startup.h"
#include "loader/load_script.h"
#include "runtime/oriel.h"

// The program's heap is never destroyed: it lives until the process ends, together with any
// task threads still using the archive. Held here so that it stays reachable to the end.
static Heap* program_heap = nullptr;

int main(int argc, char** argv) {
    int exit_status = 0;
    if (!open_embedded_archive(OWN_EXECUTABLE_PATH, &exit_status)) return exit_status;

    Heap* heap = program_heap = create_full_heap();
    if (!heap) {
        std::fputs("error: out of memory\n", stderr);
        return 1;
    }
    Value error = NONE_VALUE;
    Script* script =
        load_archive_script(heap, archive_directory().main_script.c_str(), &error, nullptr);
    if (!script) {
        std::fprintf(stderr, "%s\n", load_error_text(heap, error));
        std::fflush(stderr);
        return 1;
    }
    // The heap and its scripts live until the process ends, with any task threads.
    return run_main_function(heap, script, argc > 0 ? argv[0] : "", argc, argv);
}
