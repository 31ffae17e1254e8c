// Hash tables of script values. Keys compare by deep equality; iteration follows insertion
// order, kept as a packed list of entry numbers so that order costs a few bits per insert.
// Removed entries leave tombstones (used but not live) until the next rebuild.
#include "runtime/hash.h"

#include <cstring>

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

// Finds keys by open addressing: the key's value hash gives a start, and the probe steps over even
// words until it meets an equal live key or a never-used entry. An insertion overwrites the value
// it finds or fills that free entry and appends its number to the order list, which iteration and
// rebuilding walk. A rebuild moves entries, so it comes before the search, and word numbers or
// iteration positions taken earlier do not survive it. The slot's capacity, bits, data, type and
// length describe one table and must change together.
static ObjectSlot* hash_slot(Heap* heap, Value v) {
    ObjectSlot* slot = live_slot(heap, v);
    return slot && slot_is_hash(slot) ? slot : nullptr;
}

// Skips the reference and state bits, rounded up to a whole word: power 3 has 16 such bits, so its
// list starts at bit 32.
static uint32_t order_bit_base(uint32_t s) { return ((1u << (s + 1)) + 31) / 32 * 32; }

uint32_t hash_order_entry(const ObjectSlot* slot, uint32_t position) {
    uint32_t s = slot->capacity, bits = s - 1;
    // Needs 64 bits, since at power 29 the list runs past bit 2^32.
    uint64_t at = order_bit_base(s) + uint64_t(position) * bits;
    // An entry may straddle two words. At power 4 entries have 3 bits, so position 10 is at bit
    // 62: two bits come from word 1 and one from word 2.
    uint64_t pair = slot->bits[at >> 5] | (uint64_t(slot->bits[(at >> 5) + 1]) << 32);
    return uint32_t(pair >> (at & 31)) & ((1u << bits) - 1);
}

static void write_order_entry(ObjectSlot* slot, uint32_t position, uint32_t entry) {
    uint32_t s = slot->capacity, bits = s - 1;
    uint64_t at = order_bit_base(s) + uint64_t(position) * bits;
    uint64_t pair = slot->bits[at >> 5] | (uint64_t(slot->bits[(at >> 5) + 1]) << 32);
    uint64_t mask = uint64_t((1u << bits) - 1) << (at & 31);
    pair = (pair & ~mask) | (uint64_t(entry) << (at & 31));
    slot->bits[at >> 5] = uint32_t(pair);
    slot->bits[(at >> 5) + 1] = uint32_t(pair >> 32);
}

static void set_bit(uint32_t* bits, uint32_t bit, bool on) {
    if (on) bits[bit >> 5] |= 1u << (bit & 31);
    else bits[bit >> 5] &= ~(1u << (bit & 31));
}

// The word and its reference bit must change together, because the word alone cannot tell the
// integer 5 from a reference to slot 5.
static void store_word(ObjectSlot* slot, uint32_t w, Value v) {
    static_cast<uint32_t*>(slot->data)[w] = uint32_t(v.value);
    set_bit(slot->bits, w, v.is_ref);
}

// The general probe, from the unmasked start `probe` (probe_start of the key's value hash).
static int64_t hash_find_from(Heap* heap, const ObjectSlot* slot, Heap* key_heap, Value key,
                              uint32_t probe, int budget) {
    EqualityScope scope;
    uint32_t mask = (1u << slot->capacity) - 1;
    // Removed entries are stepped over, not stopped at, since the key may lie beyond them. The
    // loop ends because insertions fill at most half of the entries before a rebuild: 2 of 4 at
    // power 3.
    for (uint32_t w = probe & mask; hash_used(slot, w); w = (w + 2) & mask) {
        if (hash_live(slot, w) && values_equal(heap, hash_word(slot, w), key_heap, key, budget))
            return w;
    }
    return -1;
}

int64_t hash_find(Heap* heap, const ObjectSlot* slot, Heap* key_heap, Value key, int budget) {
    // Hashed with EQUALITY_BUDGET whatever `budget` is, because entries were placed by that hash
    // and a different one could start the probe elsewhere.
    return hash_find_from(heap, slot, key_heap, key,
                          probe_start(value_hash(key_heap, key, EQUALITY_BUDGET)), budget);
}

// Puts a new entry at the first never-used word of its probe; the key is known absent.
static void place_entry(ObjectSlot* slot, uint32_t probe, Value key, Value v) {
    uint32_t s = slot->capacity, mask = (1u << s) - 1;
    uint32_t w = probe & mask;
    while (hash_used(slot, w)) w = (w + 2) & mask;
    // Removed entries are not reused: their number is still in the order list, and a second
    // listing would make iteration return the new key twice.
    write_order_entry(slot, uint32_t(slot->type), w / 2);
    slot->type++;
    slot->length++;
    set_bit(slot->bits, (1u << s) + w, true);
    set_bit(slot->bits, (1u << s) + w + 1, true);
    store_word(slot, w, key);
    store_word(slot, w + 1, v);
}

static bool alloc_hash_storage(Heap* heap, uint32_t s, uint32_t** bits, void** data) {
    return alloc_object_block(heap, hash_bitmap_words(s), size_t(4) << s, bits, data);
}

// Rebuilds at the same size when only tombstones crowd the table, larger when live entries
// do; insertion order survives because entries are re-placed in order-list order.
static int rebuild(Heap* heap, ObjectSlot* slot) {
    uint32_t s = slot->capacity;
    // At power 3 the limit is 2, so two live entries move to power 4, while one live entry and one
    // tombstone stay at 3.
    uint32_t power = int64_t(slot->length) >= (int64_t(1) << s) / 4 ? s + 1 : s;
    if (power > MAX_HASH_POWER) return OUT_OF_MEMORY;
    ObjectSlot fresh = *slot;
    fresh.capacity = power;
    fresh.type = 0;
    fresh.length = 0;
    // The old table is untouched up to here, so a failed rebuild loses nothing.
    if (!alloc_hash_storage(heap, power, &fresh.bits, &fresh.data)) return OUT_OF_MEMORY;
    for (uint32_t p = 0; p < uint32_t(slot->type); p++) {
        uint32_t w = hash_order_entry(slot, p) * 2;
        if (!hash_used(slot, w) || !hash_live(slot, w)) continue;
        Value key = hash_word(slot, w);
        // The keys already differ from each other, so they are placed without any comparison.
        place_entry(&fresh, probe_start(value_hash(heap, key, EQUALITY_BUDGET)), key,
                    hash_word(slot, w + 1));
    }
    free_object_block(heap, slot->bits, hash_storage_bytes(s));  // the data words too
    account(heap, hash_storage_bytes(power) - hash_storage_bytes(s));
    *slot = fresh;
    return OK;
}

// Insertion with the key's probe start known; a constant key (see constant_key_probe) may
// take the short probe.
static int hash_insert(Heap* heap, ObjectSlot* slot, Value key, uint32_t probe, Value v,
                       bool constant) {
    // Checked before the search, so overwriting an existing key can also rebuild, and can fail
    // when memory runs out.
    if (hash_rebuild_due(slot)) {
        int error = rebuild(heap, slot);
        if (error) return error;
    }
    int64_t found = constant ? hash_probe_constant(heap, slot, key, probe) : HASH_PROBE_UNSURE;
    if (found == HASH_PROBE_UNSURE) {
        found = hash_find_from(heap, slot, heap, key, probe, EQUALITY_BUDGET);
    }
    if (found >= 0) {
        // Only the value changes; the stored key and its place in the order stay.
        store_word(slot, uint32_t(found) + 1, v);
        return OK;
    }
    place_entry(slot, probe, key, v);
    return OK;
}

bool constant_key_probe(Heap* heap, Value key, uint32_t* probe) {
    if (key.is_ref) {
        const ObjectSlot* slot = live_slot(heap, key);
        // Both flags must be set; with one missing the key goes through the general path and
        // *probe is left unwritten.
        if (!slot || !slot_is_array(slot) || (slot->flags & (SLOT_CONST | SLOT_STATIC)) !=
                                                 (SLOT_CONST | SLOT_STATIC)) {
            return false;
        }
    }
    *probe = probe_start(value_hash(heap, key, EQUALITY_BUDGET));
    return true;
}

int64_t hash_find_constant(Heap* heap, const ObjectSlot* slot, Value key, uint32_t probe) {
    int64_t found = hash_probe_constant(heap, slot, key, probe);
    // A certain absence also ends here, as -1 like the general probe's.
    if (found != HASH_PROBE_UNSURE) return found;
    return hash_find_from(heap, slot, heap, key, probe, EQUALITY_BUDGET);
}

int hash_set_constant(Heap* heap, ObjectSlot* slot, Value key, uint32_t probe, Value v) {
    // The probe start is not masked yet, so it stays right even if the insertion enlarges the
    // table.
    return hash_insert(heap, slot, key, probe, v, true);
}

int hash_remove(Heap* heap, ObjectSlot* slot, Value key, Value* old_value) {
    int64_t found = hash_find(heap, slot, heap, key, EQUALITY_BUDGET);
    if (found < 0) return HASH_KEY_NOT_FOUND;
    uint32_t w = uint32_t(found);
    if (old_value) *old_value = hash_word(slot, w + 1);
    // Only the live bit goes. Clearing the used bit too would end probes here and hide keys placed
    // further along.
    set_bit(slot->bits, (1u << slot->capacity) + w + 1, false);
    // hash_probe_constant relies on removed key words holding the integer 0.
    store_word(slot, w, NONE_VALUE);
    store_word(slot, w + 1, NONE_VALUE);
    // The type is not lowered, so the tombstone still counts towards the next rebuild.
    slot->length--;
    return OK;
}

Value create_hash(Heap* heap) {
    uint32_t index = alloc_slot(heap, 0);
    if (!index) return NONE_VALUE;
    ObjectSlot* slot = &heap->slots[index];
    if (!alloc_hash_storage(heap, INITIAL_HASH_POWER, &slot->bits, &slot->data)) {
        release_new_slot(heap, index);
        return NONE_VALUE;
    }
    slot->capacity = INITIAL_HASH_POWER;
    account(heap, hash_storage_bytes(INITIAL_HASH_POWER));
    return finish_new_object(heap, index);
}

bool is_hash(Heap* heap, Value v) { return hash_slot(heap, v) != nullptr; }

int get_hash_elem(Heap* heap, Value hash, Value key, Value* out) {
    return get_hash_elem_between(heap, hash, heap, key, out);
}

// The key may live in another Heap, but *out belongs to the hash's own; it is written only on OK.
int get_hash_elem_between(Heap* heap, Value hash, Heap* key_heap, Value key, Value* out) {
    ObjectSlot* slot = hash_slot(heap, hash);
    if (!slot) return INVALID_ARRAY_ACCESS;
    int64_t found = hash_find(heap, slot, key_heap, key, EQUALITY_BUDGET);
    if (found < 0) return HASH_KEY_NOT_FOUND;
    *out = hash_word(slot, uint32_t(found) + 1);
    return OK;
}

int set_hash_elem(Heap* heap, Value hash, Value key, Value v) {
    ObjectSlot* slot = hash_slot(heap, hash);
    if (!slot) return INVALID_ARRAY_ACCESS;
    return hash_insert(heap, slot, key, probe_start(value_hash(heap, key, EQUALITY_BUDGET)), v,
                       false);
}

int remove_hash_elem(Heap* heap, Value hash, Value key, Value* old_value) {
    ObjectSlot* slot = hash_slot(heap, hash);
    if (!slot) return INVALID_ARRAY_ACCESS;
    return hash_remove(heap, slot, key, old_value);
}

int clear_hash(Heap* heap, Value hash) {
    ObjectSlot* slot = hash_slot(heap, hash);
    if (!slot) return INVALID_ARRAY_ACCESS;
    // The capacity is kept. Zeroing the state bits makes the entries never-used again, so no
    // tombstones remain.
    std::memset(slot->bits, 0, size_t(hash_bitmap_words(slot->capacity)) * 4);
    std::memset(slot->data, 0, (size_t(1) << slot->capacity) * 4);
    slot->length = 0;
    slot->type = 0;
    return OK;
}

// Start with *position at 0. It moves past the entry before returning, so removing the returned
// key is fine, but an insertion may rebuild and renumber positions. With the second of three keys
// removed, the calls leave it at 1, then 3, then return false.
bool iter_hash(Heap* heap, Value hash, Value* key, Value* value, int32_t* position) {
    ObjectSlot* slot = hash_slot(heap, hash);
    if (!slot || *position < 0) return false;
    while (*position < slot->type) {
        uint32_t w = hash_order_entry(slot, uint32_t((*position)++)) * 2;
        if (!hash_used(slot, w) || !hash_live(slot, w)) continue;
        *key = hash_word(slot, w);
        *value = hash_word(slot, w + 1);
        return true;
    }
    return false;
}
