// create_full_heap: a Heap with the core and script-processing natives (create_script_heap),
// then every other library, one registration step each, in the order of REGISTRATION_STEPS.

#include "launcher/full_heap.h"

#include "archive/archive_scripts.h"
#include "io/async_integration.h"
#include "io/async_library.h"
#include "io/compression_natives.h"
#include "io/console.h"
#include "io/file_library.h"
#include "io/system_natives.h"
#include "image/image_library.h"
#include "loader/script_natives.h"
#include "native/native_library.h"
#include "native/bigint.h"
#include "runtime/oriel.h"
#include "tasks/async_integration.h"
#include "tasks/task_library.h"

namespace {

// Set once on the main thread before any task starts; read-only afterwards.
LoadScriptCallback task_loader = load_archive_script;

Heap* create_task_heap(void*) { return create_full_heap(); }

// One library joining the Heap; false when memory runs out. The steps that hand a library
// something of a higher layer (a heap factory, a script loader or lookup, the event loop's
// hooks) are spelled out here, so the libraries themselves need nothing above their layer.
using RegistrationStep = bool (*)(Heap* heap);

bool register_system(Heap* heap) { return register_system_natives(heap, find_script); }

bool register_tasks(Heap* heap) {
    return register_task_library(heap, create_task_heap, nullptr, task_script_loader(), nullptr);
}

bool register_task_async(Heap* heap) {
    return register_async_integration(heap, async_loop_integrate, async_loop_process);
}

// Why this order: a native's index and code position come from the registrations before it,
// and a key registered again keeps its first place (the I/O library's log#1 replaces the core
// one in place). Every heap of a program, task heaps included, is made here, so they all
// number their natives alike. The task library's event-loop integration comes after both the
// I/O library and the task library, whose parts it joins. A new library goes at the end of
// its layer's group; moving a step renumbers every native after it.
constexpr RegistrationStep REGISTRATION_STEPS[] = {
    // The I/O library, part by part.
    register_file_library,         // files and paths
    register_async_library,        // the event loop and TCP
    register_process_library,      // processes
    register_console_natives,      // console
    register_compression_natives,  // compression and checksums
    register_system,               // clock, environment, native strings and logging
    // The task library, with create_full_heap and task_script_loader() for new tasks' heaps,
    // then its integration with the two hooks of the I/O event loop.
    register_tasks,
    register_task_async,
    register_image_library,
    register_native_interface,
    register_bigint_natives,    // bigint_mul#3 and bigint_divrem#4
    register_resource_natives,  // the archive's resources
};

}  // namespace

void set_task_script_loader(LoadScriptCallback callback) { task_loader = callback; }

LoadScriptCallback task_script_loader() { return task_loader; }

Heap* create_full_heap() {
    Heap* heap = create_script_heap();
    if (!heap) return nullptr;
    for (RegistrationStep step : REGISTRATION_STEPS) {
        if (!step(heap)) {
            destroy_heap(heap);
            return nullptr;
        }
    }
    return heap;
}
