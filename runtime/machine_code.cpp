// The machine-code engine's code region and entry: each load's functions are translated into
// one buffer (machine_code_emitter.h), which is mapped writable, filled and switched to read
// and execute before anything runs; the entry routine switches from C++ into translated code
// and back. Every value stays in the Heap's stack, as with the interpreter, so the collector
// always sees it and no register holds a reference across a call. Frames, landings and return
// addresses are the interpreter's own (ExecutionState); an instruction's machine code is found
// through Insn::code, so a return, a jump of a step or a landing continues in machine code
// through one indirect jump. Calls through function references find their callee in a table
// by function id (DynamicTarget) that each load extends as its functions get machine code.
//
// A step (interpret_step) runs one instruction with the interpreter's code; it is how rare
// instructions and every slow or failing case run. Its result decides where to go on: 0 the
// next instruction, 1 or 2 back to the host with that many results, else an Insn whose
// machine code continues in the frame whose base the step left in resume_base.

#include "runtime/machine_code.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/heap.h"
#include "runtime/machine_code_emitter.h"
#include "runtime/translate.h"

using namespace machine_code;

struct CodeRegion {
    struct Chunk {
        void* memory;
        size_t size;
    };
    std::vector<Chunk> chunks;
    std::vector<DynamicTarget> dynamic_targets;  // by function id; mirrored in ExecutionState
    size_t used = 0;
    size_t limit = size_t(1) << 30;
    const SharedRoutines* shared = nullptr;  // the process's entry routine, once code exists
};

namespace machine_code {

void emit_reload(Assembler& as, const Offsets& o) {
    as.mov_load64(DATA, {HEAP, o.stack_data});
    as.lea_index(DATA, DATA, BASE, 2);
    as.mov_load64(FLAGS, {HEAP, o.stack_flags});
    as.alu_reg64(ADD, FLAGS, BASE);
}

}  // namespace machine_code

namespace {

Offsets find_offsets(Heap* heap) {
    auto at = [heap](const void* field) {
        return int32_t(static_cast<const char*>(field) - reinterpret_cast<const char*>(heap));
    };
    Offsets o{};
    o.stack_data = at(&heap->stack_data);
    o.stack_flags = at(&heap->stack_flags);
    o.stack_length = at(&heap->stack_length);
    o.stack_capacity = at(&heap->stack_capacity);
    o.global_data = at(&heap->global_data);
    o.global_flags = at(&heap->global_flags);
    o.size = at(&heap->size);
    o.slots = at(&heap->slots);
    o.time_counter = at(&heap->execution.time_check_counter);
    o.resume_base = at(&heap->execution.resume_base);
    o.dynamic_targets = at(&heap->execution.dynamic_targets);
    o.dynamic_target_count = at(&heap->execution.dynamic_target_count);
    o.frames_data = at(&heap->execution.frames.data_);
    o.frames_count = at(&heap->execution.frames.count_);
    o.frames_capacity = at(&heap->execution.frames.capacity_);
    o.slot_bits = int32_t(offsetof(ObjectSlot, bits));
    o.slot_data = int32_t(offsetof(ObjectSlot, data));
    o.slot_capacity = int32_t(offsetof(ObjectSlot, capacity));
    o.slot_length = int32_t(offsetof(ObjectSlot, length));
    o.slot_type = int32_t(offsetof(ObjectSlot, type));
    // The flags live in a bit-field: find their byte by setting them.
    ObjectSlot probe;
    std::memset(static_cast<void*>(&probe), 0, sizeof probe);
    probe.flags = 0xFF;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&probe);
    for (int32_t i = 0; i < int32_t(sizeof probe); ++i) {
        if (bytes[i] == 0xFF) o.slot_flags_byte = i;
    }
    return o;
}

// Makes the assembled code executable: mapped writable, filled, then switched to read and
// execute (never both at once). nullptr when the system refuses.
void* map_code(const Assembler& as, size_t* mapped) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = (as.here() + page - 1) / page * page;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    std::memcpy(memory, as.code(), as.here());
    if (mprotect(memory, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(memory, size);
        return nullptr;
    }
    *mapped = size;
    return memory;
}

const SharedRoutines* shared_routines(const Offsets& o) {
    static const SharedRoutines* routines = [&o]() -> const SharedRoutines* {
        Assembler as;
        for (Reg r : {RBP, RBX, R12, R13, R14, R15}) as.push(r);
        as.sub_rsp(8);
        as.mov_reg64(HEAP, RDI);
        as.mov_reg64(BASE, RDX);
        emit_reload(as, o);
        as.jmp_reg(RSI);
        as.align(16);
        size_t exit_at = as.here();
        as.add_rsp(8);
        for (Reg r : {R15, R14, R13, R12, RBX, RBP}) as.pop(r);
        as.ret();
        size_t mapped = 0;
        void* memory = map_code(as, &mapped);
        if (!memory) return nullptr;
        auto* made = new (std::nothrow) SharedRoutines;
        if (!made) return nullptr;
        made->entry = reinterpret_cast<int64_t (*)(Heap*, const void*, int64_t)>(memory);
        made->exit = static_cast<uint8_t*>(memory) + exit_at;
        return made;
    }();
    return routines;
}

}  // namespace

// The Heap's code region, made at its first use; nullptr when memory runs out.
static CodeRegion* region_of(Heap* heap) {
    if (!heap->execution.code_region) heap->execution.code_region = new (std::nothrow) CodeRegion;
    return heap->execution.code_region;
}

void set_code_region_limit(Heap* heap, size_t bytes) {
    if (CodeRegion* region = region_of(heap)) region->limit = bytes;
}

const char* emit_machine_code(Heap* heap, size_t first, size_t end) {
    static const Offsets offsets = find_offsets(heap);
    const SharedRoutines* shared = shared_routines(offsets);
    if (!shared) return "out of memory";
    CodeRegion* region = region_of(heap);
    if (!region) return "out of memory";
    region->shared = shared;

    Assembler as;
    std::vector<std::vector<size_t>> starts;
    try {
        if (region->dynamic_targets.size() < end) {
            region->dynamic_targets.resize(end, DynamicTarget{nullptr, nullptr, -1, 0});
            heap->execution.dynamic_targets = region->dynamic_targets.data();
            heap->execution.dynamic_target_count = uint32_t(end);
        }
        FunctionEmitter emitter(as, offsets, *shared);
        for (size_t id = first; id < end; ++id) {
            auto* fn = static_cast<TranslatedFunction*>(heap->program.functions[id]->translated);
            starts.emplace_back();
            if (!fn) continue;
            as.align(16);
            emitter.emit(*fn, starts.back());
            if (region->used + as.here() > region->limit) return "out of memory";
        }
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
    if (as.here() == 0) return nullptr;
    size_t mapped = 0;
    auto* memory = static_cast<uint8_t*>(map_code(as, &mapped));
    if (!memory) return "out of memory";
    try {
        region->chunks.push_back({memory, mapped});
    } catch (const std::bad_alloc&) {
        munmap(memory, mapped);
        return "out of memory";
    }
    region->used += mapped;
    for (size_t id = first; id < end; ++id) {
        auto* fn = static_cast<TranslatedFunction*>(heap->program.functions[id]->translated);
        if (!fn) continue;
        const std::vector<size_t>& at = starts[id - first];
        for (size_t k = 0; k < fn->code.size(); ++k) fn->code[k].code = memory + at[k];
        if (id > 0) region->dynamic_targets[id] = DynamicTarget{fn->code[0].code, fn, fn->params, 0};
    }
    return nullptr;
}

int run_machine_code(Heap* heap, const Insn* start) {
    int64_t base = heap->execution.frames.back().base;
    return int(heap->execution.code_region->shared->entry(heap, start->code, base));
}

void redirect_machine_code(Heap* heap, size_t from, size_t to) {
    CodeRegion* region = heap->execution.code_region;
    if (!region || from >= region->dynamic_targets.size()) return;
    region->dynamic_targets[from] = to < region->dynamic_targets.size()
                                        ? region->dynamic_targets[to]
                                        : DynamicTarget{nullptr, nullptr, -1, 0};
}

void release_machine_code(Heap* heap) {
    CodeRegion* region = heap->execution.code_region;
    if (!region) return;
    for (const CodeRegion::Chunk& chunk : region->chunks) munmap(chunk.memory, chunk.size);
    delete region;
    heap->execution.code_region = nullptr;
    heap->execution.dynamic_targets = nullptr;
    heap->execution.dynamic_target_count = 0;
}
