// The heap factory of the programs: a Heap with every native library of the system, the
// same for the main heap and for every heap made later for a task.
#pragma once

#include "loader/load_script.h"

struct Heap;

// A new Heap with all native libraries registered in a fixed order, so that native indices
// are the same in every Heap; nullptr when memory runs out.
Heap* create_full_heap();

// The load-script callback that heaps made for tasks receive: load_archive_script unless a
// program chose another before starting (the `oriel` runner chooses its two-stage lookup).
void set_task_script_loader(LoadScriptCallback callback);
LoadScriptCallback task_script_loader();
