// Calling a program's main function: the argument array, the choice among main#2, main#1
// and main#0, and the exit status. Shared by the game server's launcher and the `oriel`
// script runner.
#pragma once

#include "runtime/program.h"

struct Heap;

// Calls main of the script with the command-line arguments after the program name and
// returns the exit status: main's integer result, 1 after an error (dumped to standard
// error) or when no main function exists.
int run_main_function(Heap* heap, const Script* script, const char* program_name, int argc,
                      char** argv);
