// process_get_current_environment#0: the environment as a hash of strings. A name is
// everything before the first "=" after the first character, so an entry that starts with
// "=" files under the empty name; later entries with the same name replace earlier ones.

#include <cstring>

#include "io/system_natives.h"
#include "runtime/oriel.h"

extern char** environ;

namespace {

Value native_process_get_current_environment(Heap* heap, Value* error, int32_t, Value*, void*) {
    Value hash = create_hash(heap);
    if (!hash.value) return native_fail(heap, error, "out of memory");
    for (char** entry = environ; entry && *entry; entry++) {
        const char* text = *entry;
        const char* equals = text[0] ? std::strchr(text + 1, '=') : nullptr;
        int32_t name_length = equals ? int32_t(equals - text) : int32_t(std::strlen(text));
        // An entry that starts with "=" has the empty name and the rest as its value.
        if (text[0] == '=') {
            equals = text;
            name_length = 0;
        }
        Value name = create_string(heap, text, name_length);
        Value value = create_string(heap, equals ? equals + 1 : "", -1);
        if (!name.value || !value.value || set_hash_elem(heap, hash, name, value) != OK) {
            return native_fail(heap, error, "out of memory");
        }
    }
    return hash;
}

}  // namespace

bool register_environment_natives(Heap* heap) {
    const NativeEntry entries[] = {
        {"process_get_current_environment#0", native_process_get_current_environment},
    };
    return register_natives(heap, entries);
}
