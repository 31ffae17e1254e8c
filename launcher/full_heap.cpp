// create_full_heap: the libraries join the Heap in one fixed order. Libraries not yet part
// of the build keep their place in the list below, so each one slots in where it belongs.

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

}  // namespace

void set_task_script_loader(LoadScriptCallback callback) { task_loader = callback; }

LoadScriptCallback task_script_loader() { return task_loader; }

Heap* create_full_heap() {
    // 1. The core library natives and the script-processing natives.
    Heap* heap = create_script_heap();
    if (!heap) return nullptr;

    // 2. The I/O library, one registration per part, in this order:
    //    files and paths.
    if (!register_file_library(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    //    the async loop and TCP.
    if (!register_async_library(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    //    processes.
    if (!register_process_library(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    //    console.
    if (!register_console_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    //    compression and checksums.
    if (!register_compression_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    //    clock, environment, native strings and logging.
    if (!register_system_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 3. The task library, given create_full_heap and task_script_loader() (no user data) to
    //    make and fill the heaps of new tasks.
    if (!register_task_library(heap, create_task_heap, nullptr, task_script_loader(), nullptr)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 4. The task library's asynchronous integration with the two hooks of the I/O event
    //    loop.
    if (!register_async_integration(heap, async_loop_integrate, async_loop_process)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 5. The image library.
    if (!register_image_library(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 6. The native interface.
    if (!register_native_interface(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 7. The big-integer natives bigint_mul#3 and bigint_divrem#4.
    if (!register_bigint_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }

    // 8. The archive's resources.
    if (!register_resource_natives(heap)) {
        destroy_heap(heap);
        return nullptr;
    }
    return heap;
}
