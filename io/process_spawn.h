// Starting a child process from script values: the argument vector, the environment and the
// working directory, with pipes for the redirected standard streams.
#pragma once

#include "io/process_record.h"

// process_create#4: checks the flags and arguments, creates the pipes and the handle, then
// starts the child. The program is found like execvp finds it; no shell is involved, each
// array element is one argument of the child.
Value native_process_create(Heap* heap, Value* error, int32_t count, Value* params, void* data);
