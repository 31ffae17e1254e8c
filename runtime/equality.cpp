// Deep equality and the value hash that agrees with it. Both descend at most 50 levels and
// follow a bounded number of references, so cyclic, shared and very deep structures cost
// bounded work: beyond the depth budget values are unequal (unless identical).
#include <cstdint>
#include <cstring>

#include "runtime/array.h"
#include "runtime/hash.h"
#include "runtime/heap.h"
#include "runtime/oriel.h"

uint32_t mix_hash(uint32_t a) {
    a = (a + 0x7ED55D16u) + (a << 12);
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    return a;
}

// Work limits. Depth alone does not bound the work: an array holding itself twice, or a
// hash that is its own key and value, branches at every level, so 50 levels could mean 2^50
// visits. Hashing follows at most HASH_WORK_LIMIT references per key (then each further
// object counts only by its length), and one equality question follows at most
// EQUALITY_WORK_LIMIT references (then answers unequal).
constexpr int64_t HASH_WORK_LIMIT = 4096;
constexpr int64_t EQUALITY_WORK_LIMIT = int64_t(1) << 22;

// Hashing walks arrays in element order, so two equal values are walked alike and cut off at
// the same place. Hashes below the top are walked in slot order, which differs between equal
// hashes, so there they count only by their length.
static uint32_t hash_node(Heap* heap, Value v, int budget, int64_t* work, bool top);

static uint32_t word_hash(Heap* heap, Value v, int budget, int64_t* work) {
    return v.is_ref ? hash_node(heap, v, budget, work, false) : uint32_t(v.value);
}

// An array none of whose elements is a reference (the text of every string): its hash and
// equality need neither recursion nor the reference bits of each element.
static bool holds_no_references(const ObjectSlot* slot) {
    return ref_bits_all(slot->bits, 0, uint32_t(slot->length), false);
}

// The elements' words as the general loops below would read them, a width at a time.
template <typename Element>
static uint32_t plain_array_hash(const ObjectSlot* slot) {
    const auto* elements = static_cast<const Element*>(slot->data);
    uint32_t h = 0;
    for (uint32_t i = 0; i < uint32_t(slot->length); i++) h = h * 31 + uint32_t(elements[i]);
    return h;
}

static uint32_t array_hash(Heap* heap, const ObjectSlot* slot, int budget, int64_t* work) {
    if (holds_no_references(slot)) {
        switch (array_width(slot)) {
            case 1: return plain_array_hash<uint8_t>(slot);
            case 2: return plain_array_hash<uint16_t>(slot);
            default: return plain_array_hash<uint32_t>(slot);
        }
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < uint32_t(slot->length); i++)
        h = h * 31 + word_hash(heap, read_elem(slot, i), budget - 1, work);
    return h;
}

// Entries combine by exclusive-or, each with its own work limit, so slot order is irrelevant.
static uint32_t table_hash(Heap* heap, const ObjectSlot* slot, int budget) {
    uint32_t h = 0;
    for (uint32_t w = 0; w < (1u << slot->capacity); w += 2) {
        if (!hash_used(slot, w) || !hash_live(slot, w)) continue;
        int64_t key_work = HASH_WORK_LIMIT, value_work = HASH_WORK_LIMIT;
        uint32_t key = word_hash(heap, hash_word(slot, w), budget - 1, &key_work);
        uint32_t value = word_hash(heap, hash_word(slot, w + 1), budget - 1, &value_work);
        h ^= key * 31 + value;
    }
    return h;
}

static uint32_t hash_node(Heap* heap, Value v, int budget, int64_t* work, bool top) {
    uint32_t raw = uint32_t(v.value);
    if (budget <= 0 || !v.is_ref) return raw;
    ObjectSlot* slot = live_slot(heap, v);
    if (!slot || (slot->flags & SLOT_PLAIN_HANDLE)) return raw;
    if (slot->flags & SLOT_VALUE_HANDLE)
        return uint32_t(reinterpret_cast<uintptr_t>(
            slot->callback(heap, HANDLE_OP_HASH, slot->data, nullptr)));
    if (slot_is_hash(slot) && top) return table_hash(heap, slot, budget);
    if (slot_is_hash(slot) || --*work < 0) return uint32_t(slot->length) * 0x9E3779B9u;
    return array_hash(heap, slot, budget, work);
}

uint32_t value_hash(Heap* heap, Value v, int budget) {
    int64_t work = HASH_WORK_LIMIT;
    return hash_node(heap, v, budget, &work, true);
}

// The reference budget of the outermost equality question running on this thread.
static thread_local int64_t equality_work = 0;
static thread_local int equality_depth = 0;

EqualityScope::EqualityScope() {
    if (equality_depth++ == 0) equality_work = EQUALITY_WORK_LIMIT;
}
EqualityScope::~EqualityScope() { equality_depth--; }

static bool arrays_equal(Heap* ha, const ObjectSlot* a, Heap* hb, const ObjectSlot* b,
                         int budget) {
    // (Elements compared at budget 0 are unequal: that stays the general loop's.)
    if (budget > 1 && holds_no_references(a) && holds_no_references(b)) {
        if (a->length == 0) return true;
        if (array_width(a) == array_width(b)) {
            return std::memcmp(a->data, b->data, size_t(a->length) * size_t(array_width(a))) == 0;
        }
        for (uint32_t i = 0; i < uint32_t(a->length); i++)
            if (read_raw(a, i) != read_raw(b, i)) return false;
        return true;
    }
    for (uint32_t i = 0; i < uint32_t(a->length); i++)
        if (!values_equal(ha, read_elem(a, i), hb, read_elem(b, i), budget - 1)) return false;
    return true;
}

// Every live entry of a has an equal key in b whose value is equal. The nested lookup gets
// the remaining budget so that keys which are themselves hashes cannot recurse forever.
static bool hashes_equal(Heap* ha, const ObjectSlot* a, Heap* hb, const ObjectSlot* b,
                         int budget) {
    for (uint32_t w = 0; w < (1u << a->capacity); w += 2) {
        if (!hash_used(a, w) || !hash_live(a, w)) continue;
        int64_t found = hash_find(hb, b, ha, hash_word(a, w), budget - 1);
        if (found < 0) return false;
        if (!values_equal(ha, hash_word(a, w + 1), hb, hash_word(b, uint32_t(found) + 1),
                          budget - 1))
            return false;
    }
    return true;
}

static bool handles_equal(Heap* ha, const ObjectSlot* a, const ObjectSlot* b) {
    if (!(a->flags & SLOT_VALUE_HANDLE) || !(b->flags & SLOT_VALUE_HANDLE)) return false;
    if (a->type != b->type) return false;
    return a->callback(ha, HANDLE_OP_COMPARE, a->data, b->data) != nullptr;
}

bool values_equal(Heap* ha, Value a, Heap* hb, Value b, int budget) {
    if (budget <= 0 || a.is_ref != b.is_ref) return false;
    if (!a.is_ref) return a.value == b.value;
    // Floats first, so that NaN never equals itself, not even as the same word.
    bool fa = is_float_value(a), fb = is_float_value(b);
    if (fa || fb) return fa && fb && value_to_float(a) == value_to_float(b);
    if (ha == hb && a.value == b.value) return true;
    const ObjectSlot* sa = live_slot(ha, a);
    const ObjectSlot* sb = live_slot(hb, b);
    if (!sa || !sb || --equality_work < 0) return false;
    if (slot_is_handle(sa) || slot_is_handle(sb))
        return slot_is_handle(sa) && slot_is_handle(sb) && handles_equal(ha, sa, sb);
    if (sa->length != sb->length) return false;
    if (slot_is_array(sa) && slot_is_array(sb)) return arrays_equal(ha, sa, hb, sb, budget);
    if (slot_is_hash(sa) && slot_is_hash(sb)) return hashes_equal(ha, sa, hb, sb, budget);
    return false;
}

bool compare_values(Heap* heap, Value a, Value b) {
    EqualityScope scope;
    return values_equal(heap, a, heap, b, EQUALITY_BUDGET);
}

bool compare_values_between(Heap* heap_a, Value a, Heap* heap_b, Value b) {
    EqualityScope scope;
    return values_equal(heap_a, a, heap_b, b, EQUALITY_BUDGET);
}
