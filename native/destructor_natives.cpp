// Destructors: a handle whose collection calls a script function with a data value. The
// collector never runs script code itself: the handle's release only queues the call, and
// the engine makes it at its next safe point (a native or allocating instruction returning,
// a host call ending), where the function may allocate, collect or fail freely.
// A Heap that is destroyed runs none of this: neither the destructors of handles still alive
// then nor calls still queued.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "native/native_handles.h"
#include "native/native_library.h"

namespace {

struct DestructorRecord {
    Value function = NONE_VALUE;
    Value data = NONE_VALUE;  // holds one external reference while armed
    bool armed = true;
};

void disarm(Heap* heap, DestructorRecord* record) {
    if (!record->armed) return;
    record->armed = false;
    unref_value(heap, record->data);
    record->function = NONE_VALUE;
    record->data = NONE_VALUE;
}

// Released by a collection pass: the call is queued and the data's reference goes with it.
// Released in any other way (heap destruction included) the destructor simply ends; calls
// queued at destruction are dropped with the Heap.
void release_destructor(Heap* heap, DestructorRecord* record) {
    if (record->armed && heap_is_collecting(heap)) {
        record->armed = false;
        (void)queue_deferred_call(heap, record->function, record->data);
    }
    disarm(heap, record);
    delete record;
}

char* destructor_text(Heap* heap, const DestructorRecord* record) {
    std::string text = "destructor(";
    if (record->armed && append_value_text(heap, record->function, false, &text) != 0) return nullptr;
    text += ")";
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void* destructor_callback(Heap* heap, int operation, void* pointer, void* argument) {
    auto* record = static_cast<DestructorRecord*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE:
            release_destructor(heap, record);
            return nullptr;
        case HANDLE_OP_COMPARE: return reinterpret_cast<void*>(uintptr_t(pointer == argument));
        case HANDLE_OP_TO_STRING: return destructor_text(heap, record);
        default: return nullptr;  // bound to its Heap: never copied
    }
}

Value native_destructor_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    auto* record = new (std::nothrow) DestructorRecord;
    if (!record || ref_value(heap, params[1]) != 0) {
        delete record;
        return error_from_code(heap, error, OUT_OF_MEMORY);
    }
    record->function = params[0];
    record->data = params[1];
    Value handle = create_value_handle(heap, destructor_handle_type(), record, destructor_callback);
    if (!handle.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    return handle;
}

Value native_destructor_disarm(Heap* heap, Value* error, int32_t, Value* params, void*) {
    auto* record = static_cast<DestructorRecord*>(get_handle(heap, params[0], destructor_handle_type(), nullptr));
    if (!record) return native_fail(heap, error, "invalid destructor handle");
    disarm(heap, record);
    return NONE_VALUE;
}

}  // namespace

bool register_destructor_natives(Heap* heap) {
    const NativeEntry entries[] = {
        {"destructor_create#2", native_destructor_create},
        {"destructor_disarm#1", native_destructor_disarm},
    };
    return register_natives(heap, entries);
}
