// The `oriel` runner's load-script callback: a script is looked up in the script root (the
// folder of the runner's main script) first and in the embedded archive second.
#pragma once

#include <string>

#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

// Sets the folder searched first, once at start-up, before any heap loads a script.
void set_runner_script_root(std::string root);

// The LoadScriptCallback of the runner's heaps; the data word is ignored, so task heaps can
// be given it without data. A file "root/name.orl" (names follow the directory loader's
// rules: "invalid script file name %s given") is loaded with this callback for its imports;
// without such a file the archive is asked (load_archive_script), whose scripts import from
// the archive.
Script* load_runner_script(Heap* heap, const char* name, Value* error, void* data);
