// Program entry of the launcher and of the game server built from it.

#include <cstdio>

#include "launcher/startup.h"

int main(int, char**) {
    int exit_status = 0;
    if (!open_embedded_archive(OWN_EXECUTABLE_PATH, &exit_status)) return exit_status;

    // The archive is in place; building a heap, loading the main script and calling main
    // need the script engine, which this build does not contain yet.
    std::fputs("error: this build cannot run scripts yet\n", stderr);
    return 1;
}
