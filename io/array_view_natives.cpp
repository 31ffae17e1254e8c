// array_create_view: a shared array over part of another's memory, possibly with another
// element size. The view holds a count on the source's header, so the memory lives until
// both are gone; a view identical to one the Heap already has is that same reference.

#include <cstdint>

#include "io/system_natives.h"
#include "runtime/oriel.h"

namespace {

void release_source(void* header) {
    unref_shared_array_header(static_cast<SharedArrayHeader*>(header));
}

// (shared array, offset, length, element size); offset and length in source elements.
Value create_view(Heap* heap, Value* error, Value source, Value offset_value, Value length_value,
                  Value size_value) {
    int32_t type = -1;
    SharedArrayHeader* header = get_shared_array_header(heap, source, -1, &type);
    if (!header) return native_fail(heap, error, "invalid shared array");
    if (!is_int_value(offset_value) || !is_int_value(length_value) || !is_int_value(size_value)) {
        return error_from_code(heap, error, INVALID_ARRAY_ACCESS);
    }
    int32_t size = size_value.value;
    if (size != 1 && size != 2 && size != 4) {
        return native_fail(heap, error, "element size must be 1, 2 or 4");
    }
    int64_t offset = offset_value.value;
    int64_t length = length_value.value;
    if (offset < 0 || length < 0 || offset >= header->length || offset + length > header->length) {
        return error_from_code(heap, error, OUT_OF_BOUNDS);
    }
    uint8_t* start = static_cast<uint8_t*>(header->data) + offset * header->element_size;
    if (reinterpret_cast<uintptr_t>(start) % uintptr_t(size) != 0) {
        return native_fail(heap, error, "unaligned offset");
    }
    int32_t view_length = int32_t(length * header->element_size / size);
    ref_shared_array_header(header);
    int created = 0;
    Value view = create_shared_array_from(heap, type, start, view_length, size, release_source,
                                          header, &created);
    if (!view.value) return native_fail(heap, error, "out of memory");
    if (!created) release_source(header);  // the existing view already holds its count
    return view;
}

Value source_length(Heap* heap, Value source) {
    SharedArrayHeader* header = get_shared_array_header(heap, source, -1, nullptr);
    return int_value(header ? header->length : 0);
}

Value source_size(Heap* heap, Value source) {
    SharedArrayHeader* header = get_shared_array_header(heap, source, -1, nullptr);
    return int_value(header ? header->element_size : 1);
}

Value native_array_create_view_2(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_view(heap, error, params[0], int_value(0), source_length(heap, params[0]),
                       params[1]);
}

Value native_array_create_view_3(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_view(heap, error, params[0], params[1], params[2], source_size(heap, params[0]));
}

Value native_array_create_view_4(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return create_view(heap, error, params[0], params[1], params[2], params[3]);
}

const NativeEntry VIEW_NATIVES[] = {
    {"array_create_view#2", native_array_create_view_2},
    {"array_create_view#3", native_array_create_view_3},
    {"array_create_view#4", native_array_create_view_4},
};

}  // namespace

bool register_array_view_natives(Heap* heap) {
    return register_natives(heap, VIEW_NATIVES);
}
