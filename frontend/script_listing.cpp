// Feeds the listing renderer from a Heap's code store, line table and function table.

#include "frontend/script_listing.h"

#include <algorithm>
#include <vector>

#include "frontend/listing.h"
#include "runtime/heap.h"

// Gathers what the renderer needs from the Heap's program into plain arrays and passes them to
// render_listing. The arrays are locals and the keys point into the function records, so nothing
// built here may be kept after the call.
bool list_script_code(Heap* heap, const Script* script, const char* function_key,
                      std::string* out) {
    const Program& program = heap->program;
    std::vector<ListingFunction> functions;
    std::vector<CodeLine> lines;
    lines.reserve(program.lines.size());
    for (const LineEntry& entry : program.lines) lines.push_back({entry.position, entry.line});
    if (script) {
        for (int32_t id : script->function_order) {
            const FunctionRecord* f = program.functions[size_t(id)];
            functions.push_back({f->key.c_str(), f->code_start, f->code_end, f->line_first,
                                 f->line_end});
        }
        // The renderer prints functions in the order it gets them, so code order has to be
        // established here.
        std::sort(functions.begin(), functions.end(),
                  [](const ListingFunction& a, const ListingFunction& b) { return a.start < b.start; });
    }
    ListingSource source;
    source.code = program.code.data();
    source.code_size = uint32_t(program.code.size());
    source.lines = lines.data();
    source.line_count = uint32_t(lines.size());
    // A null script leaves the name null, which the renderer answers with its error text.
    source.script_name = script ? script->file_name.c_str() : nullptr;
    source.functions = functions.data();
    source.function_count = uint32_t(functions.size());
    return render_listing(source, function_key, out);
}
