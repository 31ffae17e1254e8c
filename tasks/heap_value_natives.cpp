// The heap natives over inner values: arrays, strings, hashes, handles backed by outer
// objects, weak references, errors, text forms, comparison, copies inside the inner Heap and
// serialisation. Every inner value goes in and out as a pair (heap_record.h).

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/oriel.h"
#include "tasks/heap_record.h"
#include "tasks/native_util.h"

namespace {

// An integer counts as true when its word is not 0; a value with the reference flag set counts as
// true whatever its word is.
bool truthy(Value v) { return v.value != 0 || v.is_ref != 0; }

// The inner value of parameter `index`; false after storing the error.
bool pair_param(HeapCall& call, int32_t index, Value* out) {
    // The pair lives in the outer Heap but its word is checked against the inner one, so read_pair
    // needs both. Errors go into the outer Heap, where the calling script sees them.
    int code = read_pair(call.outer, call.inner, call.params[index], out);
    if (code) error_from_code(call.outer, call.error, code);
    return code == OK;
}

// Turns the code of an inner operation that yields nothing into the native's result: none for 0,
// otherwise an error made in the outer Heap.
Value status_result(HeapCall& call, int code) {
    return code ? error_from_code(call.outer, call.error, code) : NONE_VALUE;
}

// Script truth values are plain integers, so flags leave as 1 or 0 in the outer Heap and need no
// pair.
Value flag_result(bool flag) { return int_value(flag ? 1 : 0); }

// 0 when [offset, offset + count) lies inside the outer array.
int check_outer_range(Heap* outer, Value array, int32_t offset, int64_t count) {
    // `count` is 64 bits wide because heap_set_array_values#6 passes twice a 32-bit count, and it
    // also makes `offset + count` a 64-bit sum that cannot wrap.
    int32_t length = 0;
    if (!is_array(outer, array)) return INVALID_ARRAY_ACCESS;
    if (int code = get_array_length(outer, array, &length)) return code;
    // With length 6, offset 3 and count 4 give 7 > 6 and are refused, while offset 6 with count 0
    // passes as an empty range at the end.
    if (count < 0 || offset < 0 || offset + count > length) return OUT_OF_BOUNDS;
    return OK;
}

// ---- Calls of handle object methods ----

// Calls a method of a handle object's outer object with (object, heap handle[, extra]); the
// result, or none after dumping its error. Nothing runs once the outer Heap cannot run code.
Value call_method(HeapHandleObject* object, HandleMethod method, const Value* extra) {
    // Bridges from an inner operation back into outer script code; heap_object_callback is its
    // caller. The method is element `method` of the outer object, so the HandleMethod numbers must
    // match the order of the object's fields.
    HeapRecord* record = object->record;
    Heap* outer = object->outer;
    // The none returned here reads as "not equal" for a comparison, 0 for a hash and no text for a
    // text form.
    if (record->outer_gone || heap_is_collecting(outer)) return NONE_VALUE;
    Value function = NONE_VALUE;
    Value error = NONE_VALUE;
    Value result = NONE_VALUE;
    // An outer object with too few fields ends here as an error that is dumped below; it does not
    // stop the inner operation.
    if (int code = get_array_elem(outer, object->object, method, &function)) {
        error_from_code(outer, &error, code);
    } else {
        // The third slot is filled even without `extra`, but the argument count passed below then
        // hides it: compare gets 3 arguments, the other methods 2.
        Value args[3] = {object->object, object->handle, extra ? *extra : NONE_VALUE};
        // While this is above 0, natives registered through `changes` fail with HEAP_BUSY_MESSAGE,
        // which keeps the method from altering the inner Heap it was called from. It is a counter
        // because a method may call heap_compare#3, which can run another method: 1, 2, then back
        // to 1.
        record->in_methods++;
        result = call_function(outer, function, extra ? 3 : 2, &error, args);
        record->in_methods--;
    }
    // The handle callback can hand back only a pointer-sized result, so a script error cannot
    // travel on to the inner operation; it is dumped in the outer Heap and the method counts as
    // having returned none.
    if (error.value != 0 || error.is_ref != 0) {
        dump_value(outer, error, true);
        return NONE_VALUE;
    }
    return result;
}

// Takes an object out of its record's doubly linked list. Without a predecessor it must be the
// head, so the list start moves to its successor; the extra test leaves the list alone when the
// object is not the head either.
void unlink_object(HeapHandleObject* object) {
    HeapRecord* record = object->record;
    if (object->previous) object->previous->next = object->next;
    else if (record->objects == object) record->objects = object->next;
    if (object->next) object->next->previous = object->previous;
    // Cleared links, together with no longer being the head, are what marks an object as unlinked
    // for heap_object_callback.
    object->previous = object->next = nullptr;
}

// The UTF-8 text of an outer string, malloc'ed; nullptr for anything else.
char* malloc_text(Heap* outer, Value value) {
    // A to_string method that failed or returned something other than a string arrives here as a
    // non-string value and yields nullptr.
    if (!is_string(outer, value)) return nullptr;
    char* text = nullptr;
    int32_t length = 0;
    if (get_string(outer, value, 0, -1, &text, &length)) return nullptr;
    // The text of get_string is released with engine_free, while the caller of this function gets
    // malloc'ed memory, hence the copy. One byte more than the length is taken so that the
    // terminating zero comes along.
    char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (copy) std::memcpy(copy, text, size_t(length) + 1);
    engine_free(text);
    return copy;
}

// ---- Arrays ----

Value body_create_array(HeapCall& call) {
    // Refused before create_array is called, because a zero word from that call is reported as
    // running out of memory, which would be the wrong error for a negative length.
    if (call.params[1].value < 0) return error_from_code(call.outer, call.error, OUT_OF_BOUNDS);
    Value array = create_array(call.inner, call.params[1].value);
    if (!array.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    return pair_result(call.outer, call.error, array);
}

// Arguments are heap handle, array pair and new length; a code from set_array_length, such as that
// for a bad length, becomes the outer error.
Value body_set_array_length(HeapCall& call) {
    Value array;
    if (!pair_param(call, 1, &array)) return NONE_VALUE;
    return status_result(call, set_array_length(call.inner, array, call.params[2].value));
}

// The length is a plain number and goes out as an integer, not as a pair.
Value body_get_array_length(HeapCall& call) {
    Value array;
    if (!pair_param(call, 1, &array)) return NONE_VALUE;
    int32_t length = 0;
    // A pair may name any inner value, so the kind is tested first and a non-array gets the array
    // access error.
    int code = is_array(call.inner, array) ? get_array_length(call.inner, array, &length)
                                           : INVALID_ARRAY_ACCESS;
    return code ? error_from_code(call.outer, call.error, code) : int_value(length);
}

// Both pairs are decoded before the store, so a bad value pair leaves the array as it was.
// Parameter 2 between them is the plain index.
Value body_set_array_elem(HeapCall& call) {
    Value array, v;
    if (!pair_param(call, 1, &array) || !pair_param(call, 3, &v)) return NONE_VALUE;
    return status_result(call, set_array_elem(call.inner, array, call.params[2].value, v));
}

// The element may be a reference that means something only in the inner Heap, so it is wrapped in
// a new outer pair instead of being returned directly.
Value body_get_array_elem(HeapCall& call) {
    Value array, v;
    if (!pair_param(call, 1, &array)) return NONE_VALUE;
    if (int code = get_array_elem(call.inner, array, call.params[2].value, &v)) {
        return error_from_code(call.outer, call.error, code);
    }
    return pair_result(call.outer, call.error, v);
}

// Unlike the indexed store there is no position argument, so the value pair is parameter 2 here
// and not 3.
Value body_append_array_elem(HeapCall& call) {
    Value array, v;
    if (!pair_param(call, 1, &array) || !pair_param(call, 2, &v)) return NONE_VALUE;
    return status_result(call, append_array_elem(call.inner, array, v));
}

// The range arguments shared by the six range natives: inner array pair, offset, count, outer
// array, outer offset (counted in outer elements).
struct RangeArgs {
    // Already decoded from its pair, but not yet known to be an array.
    Value array;
    int32_t offset;
    // Counted in inner elements and not negative once range_args succeeds. The two flat "values"
    // natives use twice as many outer elements.
    int32_t count;
    // The raw outer argument; check_outer_range tests that it is an array before it is read or
    // written.
    Value outer_array;
    int32_t outer_offset;
};

// Decodes the common arguments and rejects a negative count. The other bounds are left to the read
// and write helpers, since they depend on the direction of the copy.
bool range_args(HeapCall& call, RangeArgs* args) {
    if (!pair_param(call, 1, &args->array)) return false;
    args->offset = call.params[2].value;
    args->count = call.params[3].value;
    args->outer_array = call.params[4];
    args->outer_offset = call.params[5].value;
    // The helpers convert the count to size_t for their vectors; -1 would turn into an enormous
    // size there.
    if (args->count < 0) {
        error_from_code(call.outer, call.error, OUT_OF_BOUNDS);
        return false;
    }
    return true;
}

// The inner elements of a range; false after storing the error.
bool read_inner_range(HeapCall& call, const RangeArgs& args, std::vector<Value>* values) {
    // The buffer is sized before the call because get_array_range fills it through a raw pointer.
    // A count of 0 leaves it empty.
    values->resize(size_t(args.count));
    int code = get_array_range(call.inner, args.array, args.offset, args.count, values->data());
    if (code) error_from_code(call.outer, call.error, code);
    return code == OK;
}

// Reads `count` outer elements of a range, after checking it.
bool read_outer_range(HeapCall& call, Value array, int32_t offset, int64_t count,
                      std::vector<Value>* values) {
    // The check comes before the resize, so the buffer cannot grow beyond the length of the outer
    // array, whatever count the script passed.
    int code = check_outer_range(call.outer, array, offset, count);
    if (!code) {
        values->resize(size_t(count));
        code = get_array_range(call.outer, array, offset, int32_t(count), values->data());
    }
    if (code) error_from_code(call.outer, call.error, code);
    return code == OK;
}

Value write_outer_range(HeapCall& call, Value array, int32_t offset,
                        const std::vector<Value>& values) {
    // The number of elements comes from the buffer and not from the script's count, so flat
    // buffers with two entries per inner element are checked at their real size.
    int code = check_outer_range(call.outer, array, offset, int64_t(values.size()));
    if (!code) code = set_array_range(call.outer, array, offset, int32_t(values.size()),
                                      values.data());
    return status_result(call, code);
}

// Last step of the three natives that store into an inner array. All words are checked first and
// the range next, so a refused call leaves the inner array unchanged.
Value write_inner_range(HeapCall& call, const RangeArgs& args, const std::vector<Value>& values) {
    for (Value v : values) {
        // Words from heap_set_array_values#6 are built from plain script numbers. Storing a
        // reference that names no live inner object would leave the inner Heap with a dangling
        // element, so one bad word refuses the whole range.
        if (!is_valid_inner_value(call.inner, v)) {
            return error_from_code(call.outer, call.error, INVALID_ARRAY_ACCESS);
        }
    }
    int32_t length = 0;
    int code = is_array(call.inner, args.array) ? get_array_length(call.inner, args.array, &length)
                                                : INVALID_ARRAY_ACCESS;
    // Checked first, so that a range running past the end stores nothing.
    if (!code && (args.offset < 0 || int64_t(args.offset) + args.count > length)) {
        code = OUT_OF_BOUNDS;
    }
    // `values` holds exactly `args.count` elements: the callers size their buffers from that
    // count, the flat form after joining its word and flag entries.
    if (!code) code = set_array_range(call.inner, args.array, args.offset, args.count,
                                      values.data());
    return status_result(call, code);
}

// heap_get_array_range#6: new pairs into the outer array.
Value body_get_array_range(HeapCall& call) {
    // Data flows from the inner array through a buffer of raw inner values, which are replaced in
    // place by outer pairs, and then into the outer array.
    RangeArgs args;
    std::vector<Value> values;
    if (!range_args(call, &args) || !read_inner_range(call, args, &values)) return NONE_VALUE;
    // Checked ahead of the loop, so a bad outer range costs no pair allocations. write_outer_range
    // repeats the check when it stores.
    if (int code = check_outer_range(call.outer, args.outer_array, args.outer_offset, args.count)) {
        return error_from_code(call.outer, call.error, code);
    }
    for (Value& v : values) {
        v = make_pair(call.outer, v);
        // A pair is itself an outer object, so a zero word can only mean that it was not created.
        // The outer array has not been touched at this point.
        if (!v.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    return write_outer_range(call, args.outer_array, args.outer_offset, values);
}

// heap_set_array_range#6: pairs of the outer array into the inner array.
Value body_set_array_range(HeapCall& call) {
    // The reverse of body_get_array_range: outer pairs are read into a buffer, turned into inner
    // values in place and written in one go.
    RangeArgs args;
    std::vector<Value> pairs;
    if (!range_args(call, &args) ||
        !read_outer_range(call, args.outer_array, args.outer_offset, args.count, &pairs)) {
        return NONE_VALUE;
    }
    for (Value& v : pairs) {
        // Input and output share the same slot, since the pair is not needed after decoding. A bad
        // pair at any position ends the call before anything is stored.
        if (int code = read_pair(call.outer, call.inner, v, &v)) {
            return error_from_code(call.outer, call.error, code);
        }
    }
    return write_inner_range(call, args, pairs);
}

// heap_get_array_values#6: value word and reference flag of each element, flat.
Value body_get_array_values(HeapCall& call) {
    // Avoids one pair object per element: inner elements 5 and a reference with word 40 become 5,
    // 0, 40, 1 in the outer array. A count of 2 thus needs 4 outer elements from the outer offset
    // on.
    RangeArgs args;
    std::vector<Value> values;
    if (!range_args(call, &args) || !read_inner_range(call, args, &values)) return NONE_VALUE;
    std::vector<Value> flat;
    flat.reserve(values.size() * 2);
    for (Value v : values) {
        // The word is stored as an integer, so the outer Heap does not mistake an inner reference
        // for one of its own objects.
        flat.push_back(int_value(v.value));
        flat.push_back(int_value(v.is_ref ? 1 : 0));
    }
    return write_outer_range(call, args.outer_array, args.outer_offset, flat);
}

// heap_set_array_values#6
Value body_set_array_values(HeapCall& call) {
    // Takes back the flat form of heap_get_array_values#6, rebuilding each inner value from two
    // neighbouring outer elements.
    RangeArgs args;
    std::vector<Value> flat;
    if (!range_args(call, &args) ||
        !read_outer_range(call, args.outer_array, args.outer_offset, int64_t(args.count) * 2,
                          &flat)) {
        return NONE_VALUE;
    }
    std::vector<Value> values(size_t(args.count));
    for (size_t i = 0; i < values.size(); ++i) {
        // Element i comes from entries 2i and 2i + 1, so element 1 uses entries 2 and 3. Any true
        // flag becomes exactly 1; whether the word fits that flag is decided by write_inner_range.
        values[i] = Value{flat[i * 2].value, truthy(flat[i * 2 + 1]) ? 1 : 0};
    }
    return write_inner_range(call, args, values);
}

// heap_get_array_numbers#6: integers and floats as they are, references as their number.
Value body_get_array_numbers(HeapCall& call) {
    // Useful for numeric arrays, as neither pairs nor flags are made. The kind is lost for
    // references: in the outer array they cannot be told from integers.
    RangeArgs args;
    std::vector<Value> values;
    if (!range_args(call, &args) || !read_inner_range(call, args, &values)) return NONE_VALUE;
    for (Value& v : values) {
        // Floats also carry the reference flag, so they are tested by kind; rewriting them as
        // integers would lose their value.
        if (!is_float_value(v)) v = int_value(v.value);
    }
    return write_outer_range(call, args.outer_array, args.outer_offset, values);
}

// heap_set_array_numbers#6: only integers and floats.
Value body_set_array_numbers(HeapCall& call) {
    // Numbers mean the same in both Heaps, so they are copied without pairs.
    RangeArgs args;
    std::vector<Value> values;
    if (!range_args(call, &args) ||
        !read_outer_range(call, args.outer_array, args.outer_offset, args.count, &values)) {
        return NONE_VALUE;
    }
    for (Value v : values) {
        // The flag alone is not enough to refuse a value, because floats have it set too. A real
        // reference names an outer object, and its word would mean something else in the inner
        // Heap.
        if (v.is_ref && !is_float_value(v)) {
            return error_from_code(call.outer, call.error, INVALID_ARRAY_ACCESS);
        }
    }
    return write_inner_range(call, args, values);
}

// heap_copy_array#6: destination pair, offset, source pair, offset, count.
Value body_copy_array(HeapCall& call) {
    // Source and destination belong to the same inner Heap, so the elements are copied there
    // directly, with no pairs and no validity check of their words.
    Value destination, source;
    if (!pair_param(call, 1, &destination) || !pair_param(call, 3, &source)) return NONE_VALUE;
    return status_result(call, copy_array(call.inner, destination, call.params[2].value, source,
                                          call.params[4].value, call.params[5].value));
}

// ---- Strings ----

// Offset and length of the #4 forms; the whole string otherwise.
void text_range(HeapCall& call, int32_t* offset, int32_t* length) {
    *offset = call.count == 4 ? call.params[2].value : 0;
    *length = call.count == 4 ? call.params[3].value : -1;
}

// Moves the text in three steps, outer string to temporary buffer to inner string, because a
// string object of one Heap cannot be used in another.
Value body_create_string(HeapCall& call) {
    int32_t offset, length;
    text_range(call, &offset, &length);
    // For heap_create_string#4 offset and length select part of the outer string; the two-argument
    // form passes 0 and -1 for all of it.
    char* text = nullptr;
    int32_t text_length = 0;
    if (int code = get_string(call.outer, call.params[1], offset, length, &text, &text_length)) {
        return error_from_code(call.outer, call.error, code);
    }
    Value string = create_string(call.inner, text, text_length);
    // Released before the result is tested, so the failure path frees the buffer as well.
    engine_free(text);
    if (!string.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    return pair_result(call.outer, call.error, string);
}

// Takes both Heaps because the text is read from an outer value and the constant string is
// obtained in the inner Heap. No temporary buffer is needed here.
Value body_get_const_string(HeapCall& call) {
    int32_t offset, length;
    text_range(call, &offset, &length);
    Value string;
    int code = get_const_string(call.inner, call.outer, call.params[1], offset, length, &string);
    return code ? error_from_code(call.outer, call.error, code)
                : pair_result(call.outer, call.error, string);
}

// ---- Hashes ----

Value body_create_hash(HeapCall& call) {
    // The new hash is reachable by the script only through the returned pair.
    Value hash = create_hash(call.inner);
    if (!hash.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    return pair_result(call.outer, call.error, hash);
}

// A key backed by an outer object may have its calc_hash and compare methods called during this
// store, so outer script code can run before it returns.
Value body_set_hash_elem(HeapCall& call) {
    Value hash, key, v;
    if (!pair_param(call, 1, &hash) || !pair_param(call, 2, &key) || !pair_param(call, 3, &v)) {
        return NONE_VALUE;
    }
    return status_result(call, set_hash_elem(call.inner, hash, key, v));
}

// Looking up a key can run outer methods as well, and these may call heap_destroy#1; the BusyScope
// in heap_native keeps the inner Heap in place until this body is done.
Value body_get_hash_elem(HeapCall& call) {
    Value hash, key, v;
    if (!pair_param(call, 1, &hash) || !pair_param(call, 2, &key)) return NONE_VALUE;
    if (int code = get_hash_elem(call.inner, hash, key, &v)) {
        return error_from_code(call.outer, call.error, code);
    }
    return pair_result(call.outer, call.error, v);
}

// Hands the removed value back as a pair. It starts as none so that there is a defined value to
// wrap even if the removal leaves it unset.
Value body_remove_hash_elem(HeapCall& call) {
    Value hash, key, v = NONE_VALUE;
    if (!pair_param(call, 1, &hash) || !pair_param(call, 2, &key)) return NONE_VALUE;
    if (int code = remove_hash_elem(call.inner, hash, key, &v)) {
        return error_from_code(call.outer, call.error, code);
    }
    return pair_result(call.outer, call.error, v);
}

// Handles dropped with the entries are not destroyed here; their destroy methods become due when
// the inner Heap frees them.
Value body_clear_hash(HeapCall& call) {
    Value hash;
    if (!pair_param(call, 1, &hash)) return NONE_VALUE;
    return status_result(call, clear_hash(call.inner, hash));
}

// heap_get_hash_entry#3: [key pair, value pair] at a position, as the inner Heap's own
// hash_entry#2 gives them.
Value body_get_hash_entry(HeapCall& call) {
    Value hash;
    if (!pair_param(call, 1, &hash)) return NONE_VALUE;
    void* data = nullptr;
    // Looked up by name in the inner Heap, as the native must run with that Heap's own data
    // pointer.
    NativeFunction hash_entry = get_native_function(call.inner, "hash_entry#2", &data);
    if (!hash_entry) {
        return native_fail(call.outer, call.error, "hash_entry native function not found");
    }
    // The position is rebuilt as an integer, since the script's parameter belongs to the outer
    // Heap and any reference flag must not reach the inner native.
    Value params[2] = {hash, int_value(call.params[2].value)};
    Value value = NONE_VALUE;
    // hash_entry#2 has two results: it returns the key and passes the value through its error
    // slot, which is why `&value` stands where an error pointer is expected.
    Value key = hash_entry(call.inner, &value, 2, params, data);
    Value entry = create_array(call.outer, 2);
    Value pairs[2] = {make_pair(call.outer, key), make_pair(call.outer, value)};
    // The three outer allocations are tested together, before any of them is used.
    if (!entry.value || !pairs[0].value || !pairs[1].value) {
        return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    int code = set_array_range(call.outer, entry, 0, 2, pairs);
    return code ? error_from_code(call.outer, call.error, code) : entry;
}

// ---- Handles backed by outer objects ----

Value body_create_handle(HeapCall& call) {
    // Binds an outer object to a new inner handle. The HeapHandleObject is owned by the inner
    // handle: heap_object_callback deletes it when that handle is freed.
    auto* object = new (std::nothrow)
        HeapHandleObject{call.outer, call.params[1], call.record, call.record->handle};
    if (!object) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    // A failed creation frees the object through the callback (it is not linked yet).
    Value handle = create_value_handle(call.inner, task_library_ids().heap_object_type, object,
                                       heap_object_callback);
    if (!handle.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    // Linked at the head only after the handle exists. From here on mark_record_objects finds the
    // outer object, and freeing the handle makes its destroy method due.
    object->next = call.record->objects;
    if (object->next) object->next->previous = object;
    call.record->objects = object;
    return pair_result(call.outer, call.error, handle);
}

// Inverse of heap_create_handle#2. The stored object already belongs to the outer Heap, so it is
// returned as it is and not as a pair.
Value body_get_handle(HeapCall& call) {
    Value v;
    if (!pair_param(call, 1, &v)) return NONE_VALUE;
    auto* object = static_cast<HeapHandleObject*>(
        get_handle(call.inner, v, task_library_ids().heap_object_type, nullptr));
    // Values that are not handles and handles of another type both end here, since the type id is
    // part of the lookup.
    if (!object) return native_fail(call.outer, call.error, "invalid handle");
    return object->object;
}

// ---- Weak references ----

// heap_create_weak_ref#2, #3, #4: target pair (container pair, key pair).
Value body_create_weak_ref(HeapCall& call) {
    // The count includes the heap handle: 2 means target only, 3 adds the container and 4 the key.
    Value target, container = NONE_VALUE, key = NONE_VALUE;
    if (!pair_param(call, 1, &target)) return NONE_VALUE;
    if (call.count >= 3 && !pair_param(call, 2, &container)) return NONE_VALUE;
    if (call.count == 4 && !pair_param(call, 3, &key)) return NONE_VALUE;
    Value weak;
    // The key goes in by pointer, so a missing key stays distinct from a key whose value is none.
    int code = create_weak_ref(call.inner, target, container, call.count == 4 ? &key : nullptr,
                               &weak);
    return code ? error_from_code(call.outer, call.error, code)
                : pair_result(call.outer, call.error, weak);
}

// The target goes out as a fresh pair, so two calls for the same target give different outer
// arrays naming one inner value.
Value body_get_weak_ref(HeapCall& call) {
    Value weak, target;
    if (!pair_param(call, 1, &weak)) return NONE_VALUE;
    if (int code = get_weak_ref(call.inner, weak, &target)) {
        return error_from_code(call.outer, call.error, code);
    }
    return pair_result(call.outer, call.error, target);
}

// ---- Errors, text, comparison ----

// heap_create_error#2: an outer string as the message, or a pair.
Value body_create_error(HeapCall& call) {
    Value message;
    // A pair is an array, so a string argument cannot be confused with one. The string form spares
    // scripts a separate heap_create_string#2 call.
    if (is_string(call.outer, call.params[1])) {
        char* text = nullptr;
        int32_t length = 0;
        if (int code = get_string(call.outer, call.params[1], 0, -1, &text, &length)) {
            return error_from_code(call.outer, call.error, code);
        }
        message = create_string(call.inner, text, length);
        engine_free(text);
        if (!message.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    } else if (!pair_param(call, 1, &message)) {
        return NONE_VALUE;
    }
    return pair_result(call.outer, call.error, create_error(call.inner, message));
}

Value body_dump_value(HeapCall& call) {
    Value v;
    if (!pair_param(call, 1, &v)) return NONE_VALUE;
    // The last argument defaults to true here, whereas heap_to_string#3 has to ask for its
    // newlines.
    dump_value(call.inner, v, call.count == 3 ? truthy(call.params[2]) : true);
    return NONE_VALUE;
}

// The text is formed by the inner Heap but the result is an ordinary outer string, so it is
// returned without a pair. Handles inside the value may run their to_string methods meanwhile.
Value body_to_string(HeapCall& call) {
    Value v;
    if (!pair_param(call, 1, &v)) return NONE_VALUE;
    char* text = nullptr;
    int32_t length = 0;
    bool newlines = call.count == 3 && truthy(call.params[2]);
    if (int code = to_string(call.inner, v, newlines, &text, &length)) {
        return error_from_code(call.outer, call.error, code);
    }
    Value string = create_string(call.outer, text, length);
    std::free(text);
    return string.value ? string : error_from_code(call.outer, call.error, OUT_OF_MEMORY);
}

// Gives 1 for equal and 0 for different. Two distinct handles made by heap_create_handle#2 are
// compared by the outer object's compare method.
Value body_compare(HeapCall& call) {
    Value a, b;
    if (!pair_param(call, 1, &a) || !pair_param(call, 2, &b)) return NONE_VALUE;
    return flag_result(compare_values(call.inner, a, b));
}

// heap_compare_between#4: pair, other heap handle, pair of that Heap.
Value body_compare_between(HeapCall& call) {
    // heap_native has checked and protected only the first Heap, so the second handle needs its
    // own check here and its own protection below.
    HeapRecord* other = heap_record_argument(call.outer, call.params[2], call.error);
    Value a, b;
    if (!other || !pair_param(call, 1, &a)) return NONE_VALUE;
    // The second pair is read against the other Heap, as its word has no meaning in `call.inner`.
    if (int code = read_pair(call.outer, other->heap, call.params[3], &b)) {
        return error_from_code(call.outer, call.error, code);
    }
    bool equal;
    {
        // The scope must close before finish_heap_operation, or the other Heap would still count
        // as in use. When both handles name the same Heap, busy goes 1, 2, 1, and the final
        // cleanup is left to heap_native.
        BusyScope busy(other);
        equal = compare_values_between(call.inner, a, other->heap, b);
    }
    Value result = flag_result(equal);
    // Runs outer code if destroy methods are due, so the result and the error are passed along to
    // stay referenced.
    finish_heap_operation(other, result, *call.error);
    return result;
}

// ---- Copies and bytes ----

template <bool DEEP>
Value body_clone(HeapCall& call) {
    // The copy stays in the same inner Heap; DEEP is passed through to clone_value and separates
    // heap_clone_deep#2 from heap_clone#2.
    Value v, copy;
    if (!pair_param(call, 1, &v)) return NONE_VALUE;
    if (int code = clone_value(call.inner, v, DEEP, &copy)) {
        return error_from_code(call.outer, call.error, code);
    }
    return pair_result(call.outer, call.error, copy);
}

// heap_serialize#2: value pair; heap_serialize#3: outer byte array, value pair (appended).
Value body_serialize(HeapCall& call) {
    // The bytes are first written to an array in the inner Heap, then copied through a vector into
    // an outer byte array. The temporary inner array is why a native that only reads its value is
    // registered with `changes`.
    Value v;
    if (!pair_param(call, call.count == 3 ? 2 : 1, &v)) return NONE_VALUE;
    Value buffer = NONE_VALUE;
    int32_t length = 0;
    int code = serialize_value(call.inner, &buffer, v);
    if (!code) code = get_array_length(call.inner, buffer, &length);
    // After a failure the length is not used and the vector stays empty; the chain of `if (!code)`
    // lines then falls through to the error return.
    std::vector<uint8_t> bytes(size_t(code ? 0 : length));
    if (!code) code = get_array_bytes(call.inner, buffer, 0, length, bytes.data());
    if (code) return error_from_code(call.outer, call.error, code);
    if (call.count == 2) {
        Value array = create_byte_array(call.outer, bytes.data(), length);
        return array.value ? array : error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    }
    Value array = call.params[1];
    int32_t old_length = 0;
    int element_size = 0;
    code = is_array(call.outer, array) ? get_array_length(call.outer, array, &old_length)
                                       : INVALID_ARRAY_ACCESS;
    if (!code) code = get_array_element_size(call.outer, array, &element_size);
    // Bytes can be appended only to an array with one-byte elements; a wider array is refused
    // instead of converted.
    if (!code && element_size != 1) code = INVALID_BYTE_ARRAY;
    // The sum is formed in 64 bits because lengths are int32_t: 2147483647 + 1 would otherwise
    // overflow before it could be compared.
    if (!code && int64_t(old_length) + length > INT32_MAX) code = OUT_OF_MEMORY;
    // With 10 bytes present and 4 new ones the array grows to 14, and the new bytes fill positions
    // 10 to 13.
    if (!code) code = set_array_length(call.outer, array, old_length + length);
    if (!code) code = set_array_bytes(call.outer, array, old_length, length, bytes.data());
    // If the bytes cannot be stored after the array was lengthened, the old length is restored, so
    // the script does not see a partly appended value.
    if (code) {
        (void)set_array_length(call.outer, array, old_length);
        return error_from_code(call.outer, call.error, code);
    }
    return array;
}

// heap_unserialize#2: byte array; #3: byte array, offset reference ([offset], moved past the
// value); #4: byte array, offset, length.
Value body_unserialize(HeapCall& call) {
    // Copies the selected outer bytes into an inner byte array and unserialises from there,
    // because the reader works on arrays of its own Heap.
    Value bytes_value = call.params[1];
    int32_t array_length = 0;
    int code = is_array(call.outer, bytes_value)
                   ? get_array_length(call.outer, bytes_value, &array_length)
                   : INVALID_ARRAY_ACCESS;
    int32_t offset = 0;
    int32_t length = array_length;
    Value offset_holder = NONE_VALUE;
    if (!code && call.count == 3) {
        // The offset is passed in a one-element holder so that the native can write it back;
        // repeated calls can then read values stored one after another.
        offset_holder = call.params[2];
        Value first;
        code = get_array_elem(call.outer, offset_holder, 0, &first);
        if (!code && first.is_ref) code = INVALID_ARRAY_ACCESS;
        offset = first.value;
        // The extent of the value is unknown in this form, so -1 is passed on and everything up to
        // the end of the array is made available.
        length = -1;
    } else if (!code && call.count == 4) {
        offset = call.params[2].value;
        length = call.params[3].value;
    }
    int32_t available = array_length - offset;
    // An offset equal to the array length passes with nothing available. A negative length is not
    // compared, as it stands for "up to the end".
    if (!code && (offset < 0 || offset > array_length || (length >= 0 && length > available))) {
        code = OUT_OF_BOUNDS;
    }
    if (code) return error_from_code(call.outer, call.error, code);
    int32_t copied = length >= 0 ? length : available;
    std::vector<uint8_t> bytes(static_cast<size_t>(copied));
    code = get_array_bytes(call.outer, bytes_value, offset, copied, bytes.data());
    if (code) return error_from_code(call.outer, call.error, code);
    Value buffer = create_byte_array(call.inner, bytes.data(), copied);
    if (!buffer.value) return error_from_code(call.outer, call.error, OUT_OF_MEMORY);
    // The copy begins at the script's offset, so reading starts at 0 in the buffer.
    int32_t position = 0;
    Value out;
    code = unserialize_value(call.inner, buffer, &position, length, &out);
    if (!code && offset_holder.value) {
        // Position counts from the start of the copy and must be shifted back: offset 8 with 5
        // bytes read stores 13. A failed read skips this and leaves the holder unchanged.
        code = set_array_elem(call.outer, offset_holder, 0, int_value(offset + position));
    }
    return code ? error_from_code(call.outer, call.error, code)
                : pair_result(call.outer, call.error, out);
}

// heap_is_array#2, heap_is_string#2 and the other kind tests of one inner value.
template <bool (*Test)(Heap*, Value)>
Value body_is(HeapCall& call) {
    // The test is a template argument, so one body serves all the kind tests and each instance
    // still fits the plain NativeFunction type.
    Value v;
    if (!pair_param(call, 1, &v)) return NONE_VALUE;
    return flag_result(Test(call.inner, v));
}

// For bodies that leave the inner Heap unaltered; they stay usable inside handle object methods.
// Pairs they return are allocated in the outer Heap, which is allowed there.
template <Value (*Body)(HeapCall&)>
constexpr NativeFunction reads = heap_native<Body, false>;
// For bodies that allocate in or alter the inner Heap, even for a temporary. A new native that
// does so must use this form, or a handle method could call it in the middle of an inner
// collection or hash lookup.
template <Value (*Body)(HeapCall&)>
constexpr NativeFunction changes = heap_native<Body, true>;

}  // namespace

// Serves the inner Heap's requests on handles made by heap_create_handle#2. Compare, hash, text
// and mark requests run outer methods through call_method at once; a free only queues the destroy
// method. The Heap argument is unnamed because the object knows its own outer Heap and record.
void* heap_object_callback(Heap*, int operation, void* pointer, void* argument) {
    auto* object = static_cast<HeapHandleObject*>(pointer);
    switch (operation) {
        case HANDLE_OP_FREE: {
            HeapRecord* record = object->record;
            // An object whose handle could not be created was not linked yet: it is neither the
            // head nor has a predecessor. It is then just deleted, with no destroy call for a
            // handle the script never received.
            bool linked = record->objects == object || object->previous;
            if (linked) {
                unlink_object(object);
                if (!record->outer_gone) {
                    try {
                        // Script code cannot run while the inner Heap is freeing handles, so the
                        // destroy call waits for finish_heap_operation. The outer object is saved
                        // because the HeapHandleObject is deleted right below.
                        record->pending_destroy.push_back(object->object);
                    } catch (const std::bad_alloc&) {
                        // The destroy call is lost; the object itself goes with the collector.
                    }
                }
            }
            delete object;
            return nullptr;
        }
        case HANDLE_OP_COMPARE: {
            auto* other = static_cast<HeapHandleObject*>(argument);
            // The same object is equal to itself without a script call. Otherwise the answer comes
            // from the first object's method, which gets the second one's outer object as its
            // extra argument.
            if (object == other) return reinterpret_cast<void*>(uintptr_t(1));
            Value result = call_method(object, HANDLE_METHOD_COMPARE, &other->object);
            return reinterpret_cast<void*>(uintptr_t(truthy(result)));
        }
        case HANDLE_OP_HASH: {
            Value result = call_method(object, HANDLE_METHOD_CALC_HASH, nullptr);
            // Only the value word counts, converted through uint32_t so that a negative hash is
            // not sign-extended: -1 becomes 4294967295. A failed method gives 0.
            return reinterpret_cast<void*>(uintptr_t(uint32_t(result.value)));
        }
        case HANDLE_OP_TO_STRING: {
            Value result = call_method(object, HANDLE_METHOD_TO_STRING, nullptr);
            // The result is an outer string, so it is read from the outer Heap and not from the
            // one that asked.
            return malloc_text(object->outer, result);
        }
        case HANDLE_OP_MARK_REFS:
            // Lets the outer object mark the inner values it holds while the inner Heap collects.
            // The method's return value is ignored.
            call_method(object, HANDLE_METHOD_MARK_REFS, nullptr);
            return nullptr;
        default:  // HANDLE_OP_COPY: the outer object belongs to one Heap
            return nullptr;
    }
}

// The outer objects held in these C++ structures are not visible to the outer collector by
// themselves; without this marking they could be collected while inner handles or natives still
// use them.
void mark_record_objects(Heap* outer, HeapRecord* record) {
    for (HeapHandleObject* object = record->objects; object; object = object->next) {
        mark_ref(outer, object->object);
    }
    // These have already left the list of live objects, yet their destroy methods are still to be
    // called, so they must survive until then.
    for (Value object : record->pending_destroy) mark_ref(outer, object);
    for (NativeBinding* binding : record->natives) {
        // Both are outer values: the function that an inner native calls and the data stored with
        // it.
        mark_ref(outer, binding->function);
        mark_ref(outer, binding->data);
    }
}

bool register_heap_value_natives(Heap* heap, TaskLibraryCallbacks* callbacks) {
    // The number after # is the parameter count including the heap handle, so heap_create_array#2
    // takes a handle and a length. heap_native reads params[0] unchecked and bodies index up to
    // that count, so each name must agree with its body. Bodies listed under several counts tell
    // the forms apart by `call.count`.
    static const NativeEntry entries[] = {
        {"heap_create_array#2", changes<body_create_array>},
        {"heap_set_array_length#3", changes<body_set_array_length>},
        {"heap_get_array_length#2", reads<body_get_array_length>},
        {"heap_is_array#2", reads<body_is<is_array>>},
        {"heap_set_array_elem#4", changes<body_set_array_elem>},
        {"heap_get_array_elem#3", reads<body_get_array_elem>},
        {"heap_append_array_elem#3", changes<body_append_array_elem>},
        {"heap_get_array_range#6", reads<body_get_array_range>},
        {"heap_set_array_range#6", changes<body_set_array_range>},
        {"heap_get_array_values#6", reads<body_get_array_values>},
        {"heap_set_array_values#6", changes<body_set_array_values>},
        {"heap_get_array_numbers#6", reads<body_get_array_numbers>},
        {"heap_set_array_numbers#6", changes<body_set_array_numbers>},
        {"heap_copy_array#6", changes<body_copy_array>},
        {"heap_create_string#2", changes<body_create_string>},
        {"heap_create_string#4", changes<body_create_string>},
        {"heap_is_string#2", reads<body_is<is_string>>},
        {"heap_get_const_string#2", changes<body_get_const_string>},
        {"heap_get_const_string#4", changes<body_get_const_string>},
        {"heap_is_const_string#2", reads<body_is<is_const_string>>},
        {"heap_create_hash#1", changes<body_create_hash>},
        {"heap_is_hash#2", reads<body_is<is_hash>>},
        {"heap_set_hash_elem#4", changes<body_set_hash_elem>},
        {"heap_get_hash_elem#3", reads<body_get_hash_elem>},
        {"heap_remove_hash_elem#3", changes<body_remove_hash_elem>},
        {"heap_clear_hash#2", changes<body_clear_hash>},
        {"heap_get_hash_entry#3", changes<body_get_hash_entry>},
        {"heap_create_handle#2", changes<body_create_handle>},
        {"heap_is_handle#2", reads<body_is<is_handle>>},
        {"heap_get_handle#2", reads<body_get_handle>},
        {"heap_create_weak_ref#2", changes<body_create_weak_ref>},
        {"heap_create_weak_ref#3", changes<body_create_weak_ref>},
        {"heap_create_weak_ref#4", changes<body_create_weak_ref>},
        {"heap_get_weak_ref#2", reads<body_get_weak_ref>},
        {"heap_is_weak_ref#2", reads<body_is<is_weak_ref>>},
        {"heap_create_error#2", changes<body_create_error>},
        {"heap_dump_value#2", reads<body_dump_value>},
        {"heap_dump_value#3", reads<body_dump_value>},
        {"heap_to_string#2", reads<body_to_string>},
        {"heap_to_string#3", reads<body_to_string>},
        {"heap_compare#3", reads<body_compare>},
        {"heap_compare_between#4", reads<body_compare_between>},
        {"heap_clone#2", changes<body_clone<false>>},
        {"heap_clone_deep#2", changes<body_clone<true>>},
        {"heap_serialize#2", changes<body_serialize>},
        {"heap_serialize#3", changes<body_serialize>},
        {"heap_unserialize#2", changes<body_unserialize>},
        {"heap_unserialize#3", changes<body_unserialize>},
        {"heap_unserialize#4", changes<body_unserialize>},
    };
    // Entries are registered in table order, which callers rely on as fixed; inserting or moving a
    // row changes that order.
    return register_natives(heap, entries, callbacks);
}
