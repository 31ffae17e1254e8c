// Out-of-line helpers of the interpreter.

#include "runtime/interpreter_support.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

bool grow_stack(Heap* heap, int32_t needed) {
    if (needed <= heap->stack_capacity) return true;
    if (needed > heap->max_stack_size) return false;
    int64_t grown = std::max(heap->stack_capacity, 1);
    while (grown < needed) grown = std::min<int64_t>(grown * 2, heap->max_stack_size);
    return reserve_stack(heap, int32_t(grown)) == OK;
}

int make_array_from_slots(Heap* heap, const int32_t* data, const uint8_t* flags, int32_t count,
                          Value* out) {
    Value array = create_array(heap, count);
    if (!array.value) return OUT_OF_MEMORY;
    uint32_t largest = 0;
    for (int32_t i = 0; i < count; ++i) largest = std::max(largest, uint32_t(data[i]));
    ObjectSlot* slot = &heap->slots[array.value];
    if (int code = widen_array(heap, slot, width_for(largest))) return code;
    for (int32_t i = 0; i < count; ++i) {
        write_raw(slot, uint32_t(i), uint32_t(data[i]));
        set_ref_bit(slot->bits, uint32_t(i), flags[i]);
    }
    *out = array;
    return OK;
}

int make_hash_from_slots(Heap* heap, int32_t first, int32_t pairs, Value* out) {
    Value hash = create_hash(heap);
    if (!hash.value) return OUT_OF_MEMORY;
    for (int32_t i = 0; i < pairs; ++i) {
        int32_t at = first + 2 * i;
        Value key{heap->stack_data[at], heap->stack_flags[at]};
        Value value{heap->stack_data[at + 1], heap->stack_flags[at + 1]};
        if (int code = set_hash_elem(heap, hash, key, value)) return code;
    }
    *out = hash;
    return OK;
}

namespace {

// Appends the code points of well-formed UTF-8 text.
void append_decoded(const std::string& text, std::vector<uint32_t>* out) {
    for (size_t i = 0; i < text.size();) {
        uint8_t b = uint8_t(text[i]);
        int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra && i + size_t(k) < text.size(); ++k) {
            cp = cp << 6 | (uint8_t(text[i + size_t(k)]) & 0x3F);
        }
        out->push_back(cp);
        i += size_t(1 + extra);
    }
}

}  // namespace

int make_string_from_code_points(Heap* heap, const uint32_t* code_points, size_t count,
                                 Value* out) {
    if (count > 0x7FFFFFFF) return OUT_OF_MEMORY;
    Value text = create_array(heap, int32_t(count));
    if (!text.value) return OUT_OF_MEMORY;
    uint32_t largest = 0;
    for (size_t i = 0; i < count; ++i) largest = std::max(largest, code_points[i]);
    ObjectSlot* slot = &heap->slots[text.value];
    if (int code = widen_array(heap, slot, width_for(largest))) return code;
    for (size_t i = 0; i < count; ++i) write_raw(slot, uint32_t(i), code_points[i]);
    slot->flags |= SLOT_STRING;
    *out = text;
    return OK;
}

int concat_slots(Heap* heap, int32_t first, int32_t count, Value* out) {
    std::vector<uint32_t> code_points;
    std::string text;
    int64_t bytes = 0;
    try {
        for (int32_t i = 0; i < count; ++i) {
            Value v{heap->stack_data[first + i], heap->stack_flags[first + i]};
            ObjectSlot* slot = live_slot(heap, v);
            if (slot && slot_is_array(slot) && (slot->flags & SLOT_STRING)) {
                for (int32_t k = 0; k < slot->length; ++k) {
                    code_points.push_back(read_raw(slot, uint32_t(k)));
                }
                bytes += int64_t(slot->length) * 4;
            } else {
                text.clear();
                if (int code = append_value_text(heap, v, false, &text)) return code;
                append_decoded(text, &code_points);
                bytes += int64_t(text.size());
            }
            if (bytes > 0x7FFFFFFF && code_points.size() > 0x7FFFFFFF / 4) return OUT_OF_MEMORY;
        }
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    }
    return make_string_from_code_points(heap, code_points.data(), code_points.size(), out);
}

bool classify_value(Heap* heap, Value v, int32_t kind) {
    if (kind == 0) return !v.is_ref;
    if (kind == 1) return v.is_ref && !in_ref_range(v.value);
    ObjectSlot* slot = live_slot(heap, v);
    switch (kind) {
        case 2: return slot && slot_is_array(slot);
        case 3: return slot && slot_is_array(slot) && (slot->flags & SLOT_STRING);
        case 4: return slot && slot_is_hash(slot);
        case 5: return slot && slot_is_array(slot) && (slot->flags & SLOT_SHARED);
        case 6: return slot && slot_is_array(slot) && (slot->flags & SLOT_CONST);
        case 7: {
            if (slot) return slot_is_handle(slot) && slot->type == HANDLE_TYPE_UNRESOLVED_FUNCREF;
            if (!v.is_ref || !in_ref_range(v.value) || v.value <= FUNCREF_BASE) return false;
            size_t id = size_t(v.value - FUNCREF_BASE);
            return id < heap->program.functions.size() && heap->program.functions[id];
        }
        case 8: return slot && slot_is_handle(slot) && slot->type == HANDLE_TYPE_WEAK_REF;
        case 9: return slot && slot_is_handle(slot) && slot->type != HANDLE_TYPE_UNRESOLVED_FUNCREF;
        default: return false;
    }
}
