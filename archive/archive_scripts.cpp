// Scripts and resources read from the archive. Nothing is cached here: a script is compiled
// at most once per Heap because the Heap's own registry is asked first, and every resource
// request reads the stored bytes afresh, so the natives are safe on any thread.

#include "archive/archive_scripts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/archive.h"
#include "loader/load_script.h"
#include "loader/lz4.h"
#include "runtime/oriel.h"
#include "runtime/oriel.h"

namespace {

// Messages naming an entry are formatted into a buffer of this size, as the archive's
// messages always were; a longer name is cut off.
constexpr size_t MESSAGE_BUFFER_SIZE = 256;

Script* fail_with_string(Heap* heap, Value* error, const char* message) {
    if (error) *error = create_string(heap, message, -1);
    return nullptr;
}

// The stored bytes of an entry plus a NUL, from engine memory; nullptr when memory runs out.
uint8_t* read_entry(const ArchiveEntry& entry) {
    auto* bytes = static_cast<uint8_t*>(engine_malloc(size_t(entry.length) + 1));
    if (!bytes) return nullptr;
    read_archive_bytes(entry.offset, bytes, entry.length);
    bytes[entry.length] = 0;
    return bytes;
}

}  // namespace

Script* load_archive_script(Heap* heap, const char* name, Value* error, void*) {
    std::string file_name = std::string(name) + ".orl";
    if (Script* existing = find_script(heap, file_name.c_str())) return existing;
    const ArchiveEntry* entry = find_archive_script(file_name);
    if (!entry) {
        char message[MESSAGE_BUFFER_SIZE];
        std::snprintf(message, sizeof message, "script %s not found", name);
        return fail_with_string(heap, error, message);
    }
    uint8_t* stored = read_entry(*entry);
    if (!stored) return fail_with_string(heap, error, "out of memory");
    if (!entry->is_compressed()) {
        Script* script = load_script(heap, reinterpret_cast<char*>(stored), file_name.c_str(),
                                     error, load_archive_script, nullptr);
        engine_free(stored);
        return script;
    }
    // The flag bit decides; the marker byte in front of the header is not examined.
    uint32_t text_length = 0;
    uint8_t* text = decompress_stored_entry(stored, entry->length, &text_length);
    engine_free(stored);
    if (!text) return fail_with_string(heap, error, "script decompression error");
    Script* script = load_script(heap, reinterpret_cast<char*>(text), file_name.c_str(), error,
                                 load_archive_script, nullptr);
    std::free(text);
    return script;
}

// ---- Resource natives ----

namespace {

// The data word of get_resource_string#1; get_resource#1 has none.
const bool STRING_MODE = true;

void free_resource_bytes(void* bytes) { engine_free(bytes); }

Value make_resource_string(Heap* heap, Value* error, uint8_t* bytes, int32_t length) {
    Value text = create_string(heap, "", 0);
    int code = text.value ? set_array_length(heap, text, length) : OUT_OF_MEMORY;
    if (code == 0) code = set_array_bytes(heap, text, 0, length, bytes);
    engine_free(bytes);
    return code ? error_from_code(heap, error, code) : text;
}

// get_resource#1 and get_resource_string#1: the stored bytes of the first resource entry of
// that name, as a shared byte array over a fresh copy or as a string of one character per byte.
Value native_get_resource(Heap* heap, Value* error, int32_t, Value* params, void* data) {
    char* name = nullptr;
    if (int code = get_string(heap, params[0], 0, -1, &name, nullptr)) {
        return error_from_code(heap, error, code);
    }
    const ArchiveEntry* entry = find_archive_resource(name);
    if (!entry) {
        char message[MESSAGE_BUFFER_SIZE];
        std::snprintf(message, sizeof message, "resource %s not found", name);
        engine_free(name);
        *error = create_error_string(heap, message);
        return NONE_VALUE;
    }
    engine_free(name);
    if (entry->length > 0x7FFFFFFFu) return error_from_code(heap, error, OUT_OF_MEMORY);
    int32_t length = int32_t(entry->length);
    // read_entry always allocates, so even an empty resource gets memory of its own and
    // therefore an array of its own.
    uint8_t* bytes = read_entry(*entry);
    if (!bytes) return error_from_code(heap, error, OUT_OF_MEMORY);
    if (data == &STRING_MODE) return make_resource_string(heap, error, bytes, length);
    Value array = create_shared_array_from(heap, -1, bytes, length, 1, free_resource_bytes, bytes,
                                           nullptr);  // frees the bytes itself on failure
    return array.value ? array : error_from_code(heap, error, OUT_OF_MEMORY);
}

// get_resource_list#0: the names of the resource entries in directory order.
Value native_get_resource_list(Heap* heap, Value* error, int32_t, Value*, void*) {
    Value list = create_array(heap, 0);
    if (!list.value) return error_from_code(heap, error, OUT_OF_MEMORY);
    for (const ArchiveEntry& entry : archive_directory().entries) {
        if (!entry.is_resource()) continue;
        Value name = create_string(heap, entry.name.data(), int32_t(entry.name.size()));
        if (!name.value) return error_from_code(heap, error, OUT_OF_MEMORY);
        if (int code = append_array_elem(heap, list, name)) return error_from_code(heap, error, code);
    }
    return list;
}

}  // namespace

bool register_resource_natives(Heap* heap) {
    const NativeEntry entries[] = {
        {"get_resource#1", native_get_resource},
        {"get_resource_string#1", native_get_resource, const_cast<bool*>(&STRING_MODE)},
        {"get_resource_list#0", native_get_resource_list},
    };
    return register_natives(heap, entries);
}
