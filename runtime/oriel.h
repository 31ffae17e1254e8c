// The embedding interface: every operation a host or native library uses on a Heap. All take
// the Heap first; status results are 0 or a negative ErrorCode, and a failed operation leaves
// its objects as they were. Objects made by these operations are temporary roots until the
// next call into script code (or clear_temp_roots); keep a value longer with ref_value.
//
// Object arguments that are not a live slot of the expected kind yield INVALID_ARRAY_ACCESS
// unless a comment says otherwise. "None" is the integer 0 (NONE_VALUE).
//
// The catalogue is this header plus the runtime headers it includes, which declare the parts
// kept beside their implementation: calls, stack and time limits (engine.h), native
// registration and the native-helper kit (native.h), error values (errors.h;
// get_error_message in error_code.h), text forms (format.h), serialisation and copying
// (serialize.h), handle callback types (handle_types.h) and engine memory (memory.h: texts
// that get_string hands out are released with engine_free). Script loading (load_script,
// reload_script, find_script, get_function, load_error_text, the stock callbacks) belongs to
// the loader layer above and is declared in loader/load_script.h; a Heap with the core and
// the script-processing natives comes from create_script_heap (loader/script_natives.h).
#pragma once

#include <cstdint>

#include "runtime/engine.h"
#include "runtime/error_code.h"
#include "runtime/errors.h"
#include "runtime/format.h"
#include "runtime/handle_types.h"
#include "runtime/memory.h"
#include "runtime/native.h"
#include "runtime/serialize.h"
#include "runtime/value.h"

// A Heap is opaque here: libraries reach it through the operations below, never its fields.
struct Heap;

// ---- Heap lifecycle and limits ----

// A Heap with a 256-slot table, stack and globals of 8 entries, 6776 accounted bytes and a
// collection threshold of 16384, and the core library natives; nullptr when memory runs out.
// The natives of higher layers (script processing, I/O, tasks, resources, ...) are added by
// those layers; a program gets them all from create_full_heap (launcher/full_heap.h).
Heap* create_heap();
// Releases every object (handle release functions run here, once), then the Heap itself.
void destroy_heap(Heap* heap);
// Empties the temporary roots and collects until no weak-reference notification asks for
// another pass. Does nothing while a collection is running.
void collect_heap(Heap* heap);
int64_t get_heap_size(Heap* heap);
void adjust_heap_size(Heap* heap, int64_t bytes);
// Empties the temporary roots (the engine does this at every call into script code).
void clear_temp_roots(Heap* heap);
// Grow the stack or global arrays to at least `entries` (accounted at 5 bytes each).
[[nodiscard]] int reserve_stack(Heap* heap, int32_t entries);
[[nodiscard]] int reserve_globals(Heap* heap, int32_t entries);

// External references: an object with a count above 0 is a root. A count that reaches
// 0xFFFFFF stays there. Values that are not live objects are ignored.
[[nodiscard]] int ref_value(Heap* heap, Value v);
void unref_value(Heap* heap, Value v);

[[nodiscard]] int set_protected(Heap* heap, Value v, bool flag);
bool is_protected(Heap* heap, Value v);

// Runs function(data) exactly once, when the Heap is destroyed; at once if it cannot be
// registered. Nothing happens when data is nullptr.
void register_cleanup(Heap* heap, DataFreeFunction function, void* data);

// Process-wide key numbers (from 1) for per-heap data, given on first use of the variable.
void alloc_heap_key(int* key);
// Stores data under a key, releasing any previous entry; a key below 1 or a failed growth
// releases the new data instead (HASH_KEY_NOT_FOUND, OUT_OF_MEMORY).
[[nodiscard]] int set_heap_data(Heap* heap, int key, void* data, DataFreeFunction free_function);
void* get_heap_data(Heap* heap, int key);

// Gives the variable, on first use, the first of `count` consecutive handle types, counted
// down process-wide from 2147483645.
void alloc_handle_types(int* variable, int count);

// ---- Arrays ----

Value create_array(Heap* heap, int32_t length);
Value create_byte_array(Heap* heap, const uint8_t* bytes, int32_t length);
bool is_array(Heap* heap, Value v);  // arrays, strings and shared arrays
// Elements of an array, live entries of a hash, 0 for a handle.
[[nodiscard]] int get_array_length(Heap* heap, Value v, int32_t* length);
[[nodiscard]] int set_array_length(Heap* heap, Value array, int32_t length);
[[nodiscard]] int get_array_element_size(Heap* heap, Value array, int* size);
[[nodiscard]] int get_array_elem(Heap* heap, Value array, int32_t index, Value* out);
[[nodiscard]] int set_array_elem(Heap* heap, Value array, int32_t index, Value v);
[[nodiscard]] int append_array_elem(Heap* heap, Value array, Value v);
[[nodiscard]] int get_array_range(Heap* heap, Value array, int32_t offset, int32_t count,
                                  Value* values);
[[nodiscard]] int set_array_range(Heap* heap, Value array, int32_t offset, int32_t count,
                                  const Value* values);
[[nodiscard]] int get_array_bytes(Heap* heap, Value array, int32_t offset, int32_t length,
                                  uint8_t* bytes);
[[nodiscard]] int set_array_bytes(Heap* heap, Value array, int32_t offset, int32_t length,
                                  const uint8_t* bytes);
[[nodiscard]] int has_array_references(Heap* heap, Value array, int32_t offset, int32_t length,
                                       bool include_floats, bool* result);
[[nodiscard]] int copy_array(Heap* heap, Value destination, int32_t destination_offset,
                             Value source, int32_t source_offset, int32_t count);

// Lock modes of lock_array/unlock_array; any other mode behaves as LOCK_READ_WRITE.
constexpr int LOCK_READ = 1;
constexpr int LOCK_WRITE = 2;
constexpr int LOCK_READ_WRITE = 3;
// Direct access to a range as elements of `element_size` bytes: the array's own storage
// when the widths match, else a converted buffer that unlock_array writes back and frees.
[[nodiscard]] int lock_array(Heap* heap, Value array, int32_t offset, int32_t length,
                             void** pointer, int element_size, int mode);
[[nodiscard]] int unlock_array(Heap* heap, Value array, int32_t offset, int32_t length,
                               void** pointer, int element_size, int mode);

// ---- Strings ----

// From UTF-8 (or UTF-16 code units); a negative length reads to the first NUL.
Value create_string(Heap* heap, const char* text, int32_t length);
Value create_string_utf16(Heap* heap, const uint16_t* text, int32_t length);
// A malloc'ed, NUL-terminated copy of a range (negative length: to the end) of any array.
// Without text_length an element 0 fails with INVALID_NULL_TERMINATED_STRING.
[[nodiscard]] int get_string(Heap* heap, Value v, int32_t offset, int32_t length, char** text,
                             int32_t* text_length);
[[nodiscard]] int get_string_utf16(Heap* heap, Value v, int32_t offset, int32_t length,
                                   uint16_t** text, int32_t* text_length);
bool is_string(Heap* heap, Value v);
bool is_const_string(Heap* heap, Value v);
// The interned constant string holding a range of a string of `source` (which may be `heap`).
[[nodiscard]] int get_const_string(Heap* heap, Heap* source, Value v, int32_t offset,
                                   int32_t length, Value* out);

// ---- Hashes ----

Value create_hash(Heap* heap);
bool is_hash(Heap* heap, Value v);
[[nodiscard]] int get_hash_elem(Heap* heap, Value hash, Value key, Value* out);
[[nodiscard]] int get_hash_elem_between(Heap* heap, Value hash, Heap* key_heap, Value key,
                                        Value* out);
[[nodiscard]] int set_hash_elem(Heap* heap, Value hash, Value key, Value v);
[[nodiscard]] int remove_hash_elem(Heap* heap, Value hash, Value key, Value* old_value);
[[nodiscard]] int clear_hash(Heap* heap, Value hash);
// Yields live entries in insertion order; start with *position = 0. False when done.
bool iter_hash(Heap* heap, Value hash, Value* key, Value* value, int32_t* position);

// Deep equality (strings equal arrays with the same elements; nesting budget 50).
bool compare_values(Heap* heap, Value a, Value b);
bool compare_values_between(Heap* heap_a, Value a, Heap* heap_b, Value b);

// Robert Jenkins' 32-bit integer mix, which the hash table spreads value hashes with; libraries
// use it wherever they spread keys over buckets or stripes.
uint32_t mix_hash(uint32_t a);

// ---- Shared arrays ----

// The record shared by every Heap that refers to the same memory. The reference bitmap
// words (always zero) follow it; slots point their bitmap at them.
struct SharedArrayHeader {
    int32_t count;  // atomic; 0x3FFFFFFF or more is permanent
    int32_t type;
    void* data;
    int32_t length;
    int32_t element_size;
    SharedFreeFunction free_function;
    void* free_data;
};
constexpr int32_t SHARED_COUNT_PERMANENT = 0x3FFFFFFF;

Value create_shared_array(Heap* heap, int32_t length, int element_size);
// Wraps caller memory; on any failure free_function(free_data) runs and none is returned.
// The same memory wrapped twice gives the same reference with *created = 0.
Value create_shared_array_from(Heap* heap, int32_t type, void* pointer, int32_t length,
                               int element_size, SharedFreeFunction free_function,
                               void* free_data, int* created);
Value create_shared_array_from_header(Heap* heap, SharedArrayHeader* header);
void* get_shared_array(Heap* heap, Value v, int32_t type, int32_t* length, int* element_size,
                       void** free_data, int32_t* type_out);
SharedArrayHeader* get_shared_array_header(Heap* heap, Value v, int32_t type, int32_t* type_out);
void ref_shared_array_header(SharedArrayHeader* header);
void unref_shared_array_header(SharedArrayHeader* header);
bool is_shared_array(Heap* heap, Value v);

// ---- Handles and weak references ----

// None when pointer is nullptr; a negative type or no memory calls free_function(pointer).
Value create_handle(Heap* heap, int32_t type, void* pointer, HandleFreeFunction free_function);
// The same for value handles; failure calls HANDLE_OP_FREE.
Value create_value_handle(Heap* heap, int32_t type, void* pointer, HandleCallback callback);
// The pointer when v is a handle and type < 0 or equals its type; *type_out gets its type
// or -1.
void* get_handle(Heap* heap, Value v, int32_t type, int32_t* type_out);
bool is_handle(Heap* heap, Value v);  // every handle but unresolved function references
// Inside HANDLE_OP_MARK_REFS only: keeps a value alive.
void mark_ref(Heap* heap, Value v);

// A weak reference to target (integer 0 gives null). `container` (none: NONE_VALUE) is an
// array or hash notified when the target is collected; `key` (nullptr: none) is what gets
// appended or removed there.
[[nodiscard]] int create_weak_ref(Heap* heap, Value target, Value container, const Value* key,
                                  Value* out);
[[nodiscard]] int get_weak_ref(Heap* heap, Value weak_ref, Value* target);
bool is_weak_ref(Heap* heap, Value v);

// The handle form of a function reference that cannot be resolved in this Heap yet.
Value create_unresolved_funcref(Heap* heap, const char* script_name, const char* function_name);
// The names held by such a handle (borrowed), or false.
bool get_unresolved_funcref(Heap* heap, Value v, const char** script_name,
                            const char** function_name);

// ---- Calls with the arguments as (value, flag) pairs ----

// call_function and run_function with `count` arguments given as `count` pairs of int
// arguments: the value word, then the reference flag (0 or 1). The forms taking an array of
// Values are declared in engine.h. When the argument list cannot be held, the result is none
// and *error (when given) the string "out of memory".
Value call_function(Heap* heap, Value function, int32_t count, Value* error, ...);
Value run_function(Heap* heap, const Script* script, const char* key, Value* error,
                   int32_t count, ...);

// ---- Questions about a Heap's objects and functions ----

// True while the Heap collects or is being destroyed: no script code may run in it then.
bool heap_is_collecting(Heap* heap);
// True when v refers to a live object of the Heap (array, string, hash, handle, ...).
bool is_live_object(Heap* heap, Value v);
// True when v is a function reference of this Heap.
bool is_function_ref(Heap* heap, Value v);
// The test of the is_int .. is_handle intrinsics: kinds 0 to 9 are int, float, array,
// string, hash, shared array, constant string, function reference, weak reference, handle.
bool classify_value(Heap* heap, Value v, int32_t kind);
// The function a reference of this Heap names: the file name its script is registered under
// and its key (both borrowed from the Heap), and its parameter count. False when v is no
// function reference of this Heap or its function belongs to no script.
bool get_function_info(Heap* heap, Value v, const char** script_name, const char** key,
                       int32_t* params);
