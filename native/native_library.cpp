/*
 * Registers the native interface on a heap, one family after another, and defines the family that
 * reports fixed facts about the platform, such as its pointer size and alignments.
 */
#include "native/native_library.h"

#include "runtime/oriel.h"

namespace {

// This build: Linux on x86-64, where pointers and native longs have 8 bytes and every
// alignment the structure layouts ask about is 8.
constexpr int32_t SYSTEM_LINUX = 1;
constexpr int32_t ARCH_X86_64 = 1;
constexpr int32_t POINTER_SIZE = 8;
constexpr int32_t NLONG_SIZE = 8;
constexpr int32_t ALIGNMENT = 8;

// Each value gets its own instantiation, which gives the table a plain function pointer and needs
// no state. The arguments are ignored.
template <int32_t N>
Value constant(Heap*, Value*, int32_t, Value*, void*) { return int_value(N); }

const NativeEntry SYSTEM_NATIVES[] = {
    {"system_get_type#0", constant<SYSTEM_LINUX>},
    {"system_get_arch#0", constant<ARCH_X86_64>},
    {"system_get_pointer_size#0", constant<POINTER_SIZE>},
    {"system_get_nlong_size#0", constant<NLONG_SIZE>},
    {"system_get_pointer_align#0", constant<ALIGNMENT>},
    {"system_get_long_align#0", constant<ALIGNMENT>},
    {"system_get_nlong_align#0", constant<ALIGNMENT>},
    {"system_get_double_align#0", constant<ALIGNMENT>},
};

}  // namespace

bool register_system_description_natives(Heap* heap) {
    return register_natives(heap, SYSTEM_NATIVES);
}

bool register_native_interface(Heap* heap) {
    // The chain stops at the first family that fails; later ones are not tried, and nothing here
    // undoes the earlier ones.
    return register_system_description_natives(heap) && register_memory_natives(heap) &&
           register_call_natives(heap) && register_callback_natives(heap) &&
           register_destructor_natives(heap);
}
