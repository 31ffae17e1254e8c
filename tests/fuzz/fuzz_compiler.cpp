// Fuzz target for the compiler and loader: any text either compiles (and then translates,
// with every function's code listed) or fails with a load error; nothing crashes, loops or
// reads past the text. Imports resolve to a small fixed table, one of which is the input
// itself, so import cycles and failures are exercised too.

#include <cstdint>
#include <string>

#include "frontend/script_listing.h"
#include "loader/load_script.h"
#include "runtime/oriel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string lib =
        "const A = 1; var v; function f(x) { return x; } function @g() {}";
    std::string text(reinterpret_cast<const char*>(data), size);
    ScriptTableEntry table[] = {
        {"lib.orl", lib.c_str(), uint32_t(lib.size())},
        {"self.orl", text.c_str(), uint32_t(text.size())},
        {nullptr, nullptr, 0},
    };
    Heap* heap = create_heap();
    if (!heap) return 0;
    Value error;
    Script* script = load_script(heap, text.c_str(), "fuzz.orl", &error, load_from_table, table);
    if (script) {
        std::string listing;
        (void)list_script_code(heap, script, nullptr, &listing);
    } else {
        (void)load_error_text(heap, error);
    }
    destroy_heap(heap);
    return 0;
}
