// Copying values within a Heap and between Heaps. A copy first makes an empty object of the
// right kind (a shell) for each source object it meets, then fills it; a map from source slot
// to shell makes shared parts and cycles come out shared. Filling is depth first with an
// explicit stack: whenever an item makes a new shell, that shell is filled before the next
// item, so every object reached again is either complete or one of the containers still
// being filled. That matters for hash keys, which must be complete when they are hashed.
//
// The shells live in a keeper array with an external reference until the copy ends, because
// a load callback or a handle's copy operation may run script code, which empties the
// temporary roots.
#include <string>

#include "runtime/array.h"
#include "runtime/gc.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"
#include "runtime/serialize.h"
#include "runtime/serialize_util.h"

namespace {

enum class FrameKind : uint8_t { ARRAY, HASH, HANDLE_REFS };

struct CloneFrame {
    FrameKind kind;
    bool have_key;       // hashes: the key of the entry at `cursor` is copied
    uint32_t source;     // source slot
    uint32_t copy;       // destination slot
    int32_t cursor;      // next element, or order position of the current entry
    Value key;           // hashes: the copied key waiting for its value
};

// Copied array elements are stored in chunks of at most this many.
constexpr int32_t CHUNK = 1024;

}  // namespace

struct CloneContext {
    Heap* destination;
    Heap* source;
    bool deep;
    LoadScriptCallback callback;
    void* callback_data;
    Value* load_error;
    SlotMap<Value> copies;
    WorkStack<CloneFrame> frames;
    Value keeper = NONE_VALUE;
    int handle_error = OK;  // the first failure of a copy made for a handle's COPY_REFS

    int copy_value(Value v, Value* out);
    int run();

private:
    int keep(Value copy);
    int enter(uint32_t source_slot, Value copy);
    int copy_function_reference(Value v, Value* out);
    int resolve(const char* script_name, const char* key, Value* out);
    int copy_array_object(Value v, ObjectSlot* slot, Value* out);
    int copy_hash_object(Value v, Value* out);
    int copy_handle(Value v, ObjectSlot* slot, Value* out);
    int copy_weak_ref(Value v, Value* out);
    int fill_array(size_t at);
    int fill_hash(size_t at);
};

int CloneContext::keep(Value copy) {
    if (!deep || !copy.is_ref || !in_ref_range(copy.value)) return OK;
    return append_array_elem(destination, keeper, copy);
}

// Records a new copy so a second reference finds it, and keeps it alive.
int CloneContext::enter(uint32_t source_slot, Value copy) {
    if (!copies.insert(source_slot, copy)) return OUT_OF_MEMORY;
    return keep(copy);
}

int CloneContext::resolve(const char* script_name, const char* key, Value* out) {
    if (!callback) {
        *out = create_unresolved_funcref(destination, script_name, key);
        return out->value ? keep(*out) : OUT_OF_MEMORY;
    }
    Script* script = nullptr;
    auto found = destination->program.scripts.find(script_name);
    if (found != destination->program.scripts.end()) {
        script = found->second;
    } else {
        std::string name(script_name);
        size_t period = name.rfind('.');
        if (period != std::string::npos) name.resize(period);
        Value error = NONE_VALUE;
        script = callback(destination, name.c_str(), &error, callback_data);
        if (!script) {
            if (load_error) *load_error = error;
            return FUNCREF_LOAD_ERROR;
        }
    }
    auto function = script->functions.find(key);
    if (function == script->functions.end()) return UNSERIALIZABLE_REFERENCE;
    *out = Value{FUNCREF_BASE + function->second, 1};
    return OK;
}

int CloneContext::copy_function_reference(Value v, Value* out) {
    if (destination == source) {
        *out = v;
        return OK;
    }
    int32_t id = v.value - FUNCREF_BASE;
    const auto& functions = source->program.functions;
    if (id < 1 || size_t(id) >= functions.size() || !functions[id] || !functions[id]->script)
        return UNSERIALIZABLE_REFERENCE;
    const FunctionRecord* function = functions[id];
    return resolve(function->script->file_name.c_str(), function->key.c_str(), out);
}

int CloneContext::copy_array_object(Value v, ObjectSlot* slot, Value* out) {
    bool same_heap = destination == source;
    if (slot->flags & SLOT_CONST) {
        if (same_heap) {
            *out = v;
            return OK;
        }
        int error = get_const_string(destination, source, v, 0, -1, out);
        return error ? error : keep(*out);
    }
    if (slot->flags & SLOT_SHARED) {
        if (same_heap) {
            *out = v;
            return OK;
        }
        int32_t type;
        SharedArrayHeader* header = get_shared_array_header(source, v, -1, &type);
        *out = create_shared_array_from_header(destination, header);
        return out->value ? keep(*out) : OUT_OF_MEMORY;
    }
    int32_t length = slot->length;
    bool string = slot->flags & SLOT_STRING;
    Value copy = create_array(destination, length);
    if (!copy.value) return OUT_OF_MEMORY;
    if (string) destination->slots[copy.value].flags |= SLOT_STRING;
    *out = copy;
    if (!deep) return copy_array(destination, copy, 0, v, 0, length);
    int error = enter(uint32_t(v.value), copy);
    if (error || length == 0) return error;
    return frames.push({FrameKind::ARRAY, false, uint32_t(v.value), uint32_t(copy.value), 0, NONE_VALUE})
               ? OK
               : OUT_OF_MEMORY;
}

int CloneContext::copy_hash_object(Value v, Value* out) {
    Value copy = create_hash(destination);
    if (!copy.value) return OUT_OF_MEMORY;
    *out = copy;
    if (!deep) {
        int32_t position = 0;
        Value key, value;
        while (iter_hash(source, v, &key, &value, &position)) {
            int error = set_hash_elem(destination, copy, key, value);
            if (error) return error;
        }
        return OK;
    }
    int error = enter(uint32_t(v.value), copy);
    if (error || live_slot(source, v)->length == 0) return error;
    return frames.push({FrameKind::HASH, false, uint32_t(v.value), uint32_t(copy.value), 0, NONE_VALUE})
               ? OK
               : OUT_OF_MEMORY;
}

// A weak reference to the copied target; in a deep copy also with the copied container and
// key. A weak reference whose target is gone copies as another empty one.
int CloneContext::copy_weak_ref(Value v, Value* out) {
    Value target, container, key;
    bool has_key;
    int error = get_weak_ref_parts(source, v, &target, &container, &key, &has_key);
    if (error) return error;
    if (target == NONE_VALUE) {
        *out = create_empty_weak_ref(destination);
        if (!out->value) return OUT_OF_MEMORY;
        return deep ? enter(uint32_t(v.value), *out) : OK;
    }
    if (!deep) return create_weak_ref(destination, target, NONE_VALUE, nullptr, out);
    Value target_copy, container_copy = NONE_VALUE, key_copy = NONE_VALUE;
    error = copy_value(target, &target_copy);
    if (!error && container != NONE_VALUE) error = copy_value(container, &container_copy);
    if (!error && has_key) error = copy_value(key, &key_copy);
    if (!error) {
        error = create_weak_ref(destination, target_copy, container_copy,
                                has_key ? &key_copy : nullptr, out);
    }
    return error ? error : enter(uint32_t(v.value), *out);
}

int CloneContext::copy_handle(Value v, ObjectSlot* slot, Value* out) {
    if (!(slot->flags & SLOT_VALUE_HANDLE)) return UNSERIALIZABLE_REFERENCE;
    int32_t type = slot->type;
    if (type == HANDLE_TYPE_WEAK_REF) return copy_weak_ref(v, out);
    const char *script_name, *function_name;
    if (callback && get_unresolved_funcref(source, v, &script_name, &function_name)) {
        std::string script(script_name), function(function_name);  // the loader may collect v
        return resolve(script.c_str(), function.c_str(), out);
    }
    HandleCallback handle_callback = slot->callback;
    void* pointer = handle_callback(destination, HANDLE_OP_COPY, slot->data, destination);
    if (!pointer) return UNSERIALIZABLE_REFERENCE;
    Value copy = create_value_handle(destination, type, pointer, handle_callback);
    if (!copy.value) return OUT_OF_MEMORY;
    *out = copy;
    if (!deep) return OK;
    int error = enter(uint32_t(v.value), copy);
    if (error) return error;
    return frames.push({FrameKind::HANDLE_REFS, false, uint32_t(v.value), uint32_t(copy.value), 0, NONE_VALUE})
               ? OK
               : OUT_OF_MEMORY;
}

int CloneContext::copy_value(Value v, Value* out) {
    if (!v.is_ref || !in_ref_range(v.value)) {  // integers and floats
        *out = v;
        return OK;
    }
    if (uint32_t(v.value) >= source->size) {
        if (v.value > FUNCREF_BASE) return copy_function_reference(v, out);
        return UNSERIALIZABLE_REFERENCE;
    }
    ObjectSlot* slot = live_slot(source, v);
    if (!slot) return UNSERIALIZABLE_REFERENCE;
    if (deep) {
        if (Value* copy = copies.find(uint32_t(v.value))) {
            *out = *copy;
            return OK;
        }
    }
    if (slot_is_handle(slot)) return copy_handle(v, slot, out);
    if (slot_is_hash(slot)) return copy_hash_object(v, out);
    return copy_array_object(v, slot, out);
}

// Copies elements into the array at frames[at], storing them a chunk at a time; stops early
// when an element made a new shell, so that shell is filled first.
int CloneContext::fill_array(size_t at) {
    Value buffer[CHUNK];
    CloneFrame frame = frames[at];
    int32_t length = source->slots[frame.source].length;
    int32_t count = length - frame.cursor < CHUNK ? length - frame.cursor : CHUNK;
    int32_t done = 0;
    size_t depth = frames.size();
    while (done < count && frames.size() == depth) {
        // Read each element afresh: copying may allocate and move the slot table.
        Value element = read_elem(&source->slots[frame.source], uint32_t(frame.cursor + done));
        int error = copy_value(element, &buffer[done]);
        if (error) return error;
        done++;
    }
    frames[at].cursor += done;  // a finished frame is popped when it is on top again
    return set_array_range(destination, ref_value_of(int32_t(frame.copy)), frame.cursor, done, buffer);
}

// Copies the next entry of the hash at frames[at]: first its key (whose shell, if new, is
// filled before the value is copied), then its value, and inserts the pair.
int CloneContext::fill_hash(size_t at) {
    CloneFrame& frame = frames[at];
    const ObjectSlot* slot = &source->slots[frame.source];
    while (frame.cursor < slot->type) {
        uint32_t w = hash_order_entry(slot, uint32_t(frame.cursor)) * 2;
        if (!hash_used(slot, w) || !hash_live(slot, w)) {
            frame.cursor++;
            continue;
        }
        if (!frame.have_key) {
            Value key;
            int error = copy_value(hash_word(slot, w), &key);
            if (error) return error;
            frames[at].key = key;
            frames[at].have_key = true;
            return OK;  // any new shell of the key is on top and filled first
        }
        Value value;
        Value source_value = hash_word(slot, w + 1);
        frame.have_key = false;
        frame.cursor++;
        Value key = frame.key, copy = ref_value_of(int32_t(frame.copy));
        int error = copy_value(source_value, &value);
        return error ? error : set_hash_elem(destination, copy, key, value);
    }
    frames.pop();
    return OK;
}

int CloneContext::run() {
    while (!frames.empty()) {
        size_t at = frames.size() - 1;
        CloneFrame frame = frames[at];
        int error = OK;
        switch (frame.kind) {
            case FrameKind::ARRAY:
                if (frame.cursor == source->slots[frame.source].length) {
                    frames.pop();
                } else {
                    error = fill_array(at);
                }
                break;
            case FrameKind::HASH: error = fill_hash(at); break;
            case FrameKind::HANDLE_REFS: {
                frames.pop();
                ObjectSlot* slot = &destination->slots[frame.copy];
                slot->callback(destination, HANDLE_OP_COPY_REFS, slot->data, this);
                error = handle_error;
                break;
            }
        }
        if (error) return error;
    }
    return OK;
}

int clone_context_copy(CloneContext* context, Value source_value, Value* copy) {
    int error = context->copy_value(source_value, copy);
    if (error && !context->handle_error) context->handle_error = error;
    return error;
}

Heap* clone_context_source(const CloneContext* context) { return context->source; }
Heap* clone_context_destination(const CloneContext* context) { return context->destination; }

// Keeps the result a temporary root: the copy may have run script code, which empties them.
static void root_result(Heap* heap, Value v) {
    if (live_slot(heap, v)) (void)root_list_add(heap, &heap->temp_roots, uint32_t(v.value));
}

int clone_between(Heap* destination, Heap* source, Value value, Value* out,
                  LoadScriptCallback callback, void* callback_data, Value* error) {
    CloneContext context{destination, source, true, callback, callback_data, error, {}, {}};
    context.keeper = create_array(destination, 0);
    if (!context.keeper.value) return OUT_OF_MEMORY;
    int code = ref_value(destination, context.keeper);
    if (code) return code;
    Value copy = NONE_VALUE;
    code = context.copy_value(value, &copy);
    if (!code) code = context.run();
    if (!code) root_result(destination, copy);
    unref_value(destination, context.keeper);
    if (!code) *out = copy;
    return code;
}

int clone_value(Heap* heap, Value value, bool deep, Value* out) {
    if (deep) {
        Value error = NONE_VALUE;
        return clone_between(heap, heap, value, out, nullptr, nullptr, &error);
    }
    CloneContext context{heap, heap, false, nullptr, nullptr, nullptr, {}, {}};
    return context.copy_value(value, out);
}
