// Core natives for hashes: lookup with a default, removal, listing in insertion order and
// indexed access to entries.
#include <cstdlib>
#include <iterator>

#include "runtime/hash.h"
#include "runtime/memory.h"
#include "runtime/natives_common.h"

namespace {

// Reads, changes and lists hashes through natives that are registered by name. Lookups, removal
// and clearing hand their work to the hash functions and turn the returned code into a result or
// an error. Indexed access first tries to rid the table of tombstones, so that later index reads
// are direct, while the three listing natives share one routine that walks the entries in order.
// No native looks at its parameter count: the number after # in the table tells how many
// parameters it reads.
ObjectSlot* hash_slot_of(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_hash(slot) ? slot : nullptr;
}

Value native_hash_get(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value out;
    int code = get_hash_elem(heap, params[0], params[1], &out);
    // Only a missing key gives the default. A key stored with the value 0 returns that 0, and any
    // other nonzero code is an error.
    if (code == HASH_KEY_NOT_FOUND) return params[2];
    return code ? native_fail(heap, error, "invalid array access") : out;
}

Value native_hash_contains(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value out;
    int code = get_hash_elem(heap, params[0], params[1], &out);
    if (code == HASH_KEY_NOT_FOUND) return int_value(0);
    // The value in out is ignored, so a key stored with NONE_VALUE still counts as contained.
    return code ? native_fail(heap, error, "invalid array access") : int_value(1);
}

Value native_hash_remove(Heap* heap, Value* error, int32_t, Value* params, void*) {
    Value old = NONE_VALUE;
    int code = remove_hash_elem(heap, params[0], params[1], &old);
    // There is no special case for an absent key as in hash_get: any nonzero code becomes an
    // error.
    return code ? error_from_code(heap, error, code) : old;
}

// Re-inserts the live entries in order into the emptied table, so that order positions
// address live entries directly. The table keeps its size: the entries fitted before, with
// the tombstones besides. False when the entries could not be held aside.
bool compact_hash(Heap* heap, Value hash) {
    // The caller must have checked that this is a live hash, as the slot is used without a null
    // test.
    ObjectSlot* slot = hash_slot_of(heap, hash);
    int32_t count = slot->length;
    // Each entry needs two Values, so 3 entries take 6: key, value, key, value and so on. An empty
    // hash still asks for room for one entry, which keeps the request above zero bytes.
    auto* entries = static_cast<Value*>(engine_malloc(sizeof(Value) * 2 * size_t(count ? count : 1)));
    if (!entries) return false;
    int32_t position = 0, n = 0;
    Value key, value;
    while (iter_hash(heap, hash, &key, &value, &position)) {
        entries[n++] = key;
        entries[n++] = value;
    }
    bool ok = clear_hash(heap, hash) == OK;
    for (int32_t i = 0; ok && i < n; i += 2) ok = set_hash_elem(heap, hash, entries[i], entries[i + 1]) == OK;
    engine_free(entries);
    return ok;
}

Value native_hash_entry(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ObjectSlot* slot = hash_slot_of(heap, params[0]);
    Value index = params[1];
    // A bad hash or an index outside 0 .. length - 1 gives NONE_VALUE and leaves the error output
    // untouched.
    if (!slot || index.value < 0 || index.value >= slot->length) return NONE_VALUE;
    // The two fields differ while tombstones remain among the order positions. The slot is looked
    // up again after the rebuild, which has changed the hash.
    if (slot->type != slot->length && compact_hash(heap, params[0])) slot = hash_slot_of(heap, params[0]);
    if (slot->type == slot->length) {
        // An entry takes two words, key then value: entry 5 lies in words 10 and 11. The key is
        // the result and the value travels in the error output, so here that output is no sign of
        // failure.
        uint32_t w = hash_order_entry(slot, uint32_t(index.value)) * 2;
        *error = hash_word(slot, w + 1);
        return hash_word(slot, w);
    }
    int32_t position = 0, seen = 0;  // tombstones remain: walk the entries
    Value key, value;
    while (iter_hash(heap, params[0], &key, &value, &position)) {
        // Counts live entries only, so index 2 matches the third entry that iter_hash delivers.
        if (seen++ == index.value) {
            *error = value;
            return key;
        }
    }
    return NONE_VALUE;
}

// Lists the keys, the values, or both alternating, in insertion order.
Value list_entries(Heap* heap, Value* error, Value hash, bool keys, bool values) {
    ObjectSlot* slot = hash_slot_of(heap, hash);
    if (!slot) return native_fail(heap, error, "invalid array access");
    // For 3 entries, pairs need 6 elements and keys or values alone need 3.
    int64_t length = int64_t(slot->length) * ((keys && values) ? 2 : 1);
    Value list = create_array(heap, int32_t(length));
    if (!list.value) return native_fail(heap, error, "out of memory");
    int32_t position = 0, n = 0;
    Value key, value;
    while (iter_hash(heap, hash, &key, &value, &position)) {
        int code = OK;
        // n advances once per stored element, which makes keys and values alternate when both are
        // asked for.
        if (keys) code = set_array_elem(heap, list, n++, key);
        if (!code && values) code = set_array_elem(heap, list, n++, value);
        if (code) return error_from_code(heap, error, code);
    }
    return list;
}

Value native_hash_keys(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return list_entries(heap, error, params[0], true, false);
}

Value native_hash_values(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return list_entries(heap, error, params[0], false, true);
}

Value native_hash_pairs(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return list_entries(heap, error, params[0], true, true);
}

Value native_hash_clear(Heap* heap, Value* error, int32_t, Value* params, void*) {
    int code = clear_hash(heap, params[0]);
    return code ? native_fail(heap, error, "invalid array access") : NONE_VALUE;
}

const NativeEntry HASH_NATIVES[] = {
    {"hash_get#3", native_hash_get},
    {"hash_contains#2", native_hash_contains},
    {"hash_remove#2", native_hash_remove},
    {"hash_entry#2", native_hash_entry},
    {"hash_keys#1", native_hash_keys},
    {"hash_values#1", native_hash_values},
    {"hash_pairs#1", native_hash_pairs},
    {"hash_clear#1", native_hash_clear},
};

}  // namespace

bool register_hash_natives(Heap* heap) { return register_natives(heap, HASH_NATIVES); }
