// Lookups over the loaded code of a Heap.

#include "runtime/program.h"

#include "runtime/memory.h"
#include "runtime/translate.h"

#include <algorithm>

Program::~Program() {
    for (FunctionRecord* function : owned_functions) {
        delete static_cast<TranslatedFunction*>(function->translated);
        delete function;
    }
    for (NativeRecord* native : natives) engine_free(native);  // made by engine_malloc
    for (Script* script : owned_scripts) delete script;
}

const FunctionRecord* function_at(const Program& program, uint32_t position) {
    // Every record, not the table by id: after a reload an old id leads to the new record,
    // while frames may still run the old code.
    const FunctionRecord* best = nullptr;
    for (const FunctionRecord* f : program.owned_functions) {
        if (f && f->code_start <= position && (!best || f->code_start > best->code_start)) {
            best = f;
        }
    }
    return best;
}

const NativeRecord* native_at(const Program& program, uint32_t position) {
    // Natives take consecutive placeholder bytes in registration order, interleaved only
    // with scripts compiled between registrations, so their positions ascend with index.
    auto found = std::lower_bound(
        program.natives.begin(), program.natives.end(), position,
        [](const NativeRecord* native, uint32_t p) { return native->code_position < p; });
    if (found == program.natives.end() || (*found)->code_position != position) return nullptr;
    return *found;
}

const std::string* native_key(const Program& program, const NativeRecord* native) {
    for (const auto& [key, record] : program.native_names)
        if (record == native) return &key;
    return nullptr;
}
