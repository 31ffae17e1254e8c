// The last steps of start-up: build the argument array, find main, call it, and turn its
// result into the exit status.

#include "launcher/run_main.h"

#include <cstdio>

#include "io/console.h"
#include "loader/load_script.h"
#include "runtime/engine.h"
#include "runtime/format.h"
#include "runtime/oriel.h"

int run_main_function(Heap* heap, const Script* script, const char* program_name, int argc,
                      char** argv) {
    // Built whatever main takes; a failed allocation leaves the array shorter.
    Value arguments = create_array(heap, 0);
    for (int i = 1; i < argc && arguments.value; ++i) {
        Value text = create_string(heap, argv[i], -1);
        if (!text.value || append_array_elem(heap, arguments, text) != 0) break;
    }
    Value error = NONE_VALUE;
    Value result;
    if (Value main2 = get_function(heap, script, "main#2"); main2.value) {
        Value args[2] = {create_string(heap, program_name, -1), arguments};
        result = call_function(heap, main2, 2, &error, args);
    } else if (Value main1 = get_function(heap, script, "main#1"); main1.value) {
        result = call_function(heap, main1, 1, &error, &arguments);
    } else if (Value main0 = get_function(heap, script, "main#0"); main0.value) {
        result = call_function(heap, main0, 0, &error, nullptr);
    } else {
        std::fputs("error: can't find main function\n", stderr);
        std::fflush(stderr);
        return 1;
    }
    if (error.value != 0) {
        // A full-screen console left active gives the terminal back first, so the error
        // reads as ordinary lines.
        console_restore_terminal();
        dump_value(heap, error, true);
        return 1;
    }
    return result.value;
}
