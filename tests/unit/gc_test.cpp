// The collector: deep structures, cycles, external references, weak-reference
// notification, table shrinking, handle and shared-array release, out-of-memory paths, and a
// randomised stress test checked against a model of the object graph.
#include <deque>
#include <map>
#include <random>
#include <set>

#include "runtime/debug.h"
#include "tests/unit/heap_test_util.h"

TEST_F(HeapTest, LongListSurvivesWhileReachableAndGoesWhenNot) {
    constexpr int N = 100000;
    Value head = NONE_VALUE;
    // Each node holds its number and the node made before it, so head ends up as the newest and
    // the chain is 100000 levels deep, far beyond what one run of nested marking covers.
    for (int i = 0; i < N; i++) {
        Value node = create_array(heap, 2);
        ASSERT_NE(node.value, 0);
        ASSERT_EQ(set_array_elem(heap, node, 0, int_value(i)), 0);
        ASSERT_EQ(set_array_elem(heap, node, 1, head), 0);
        head = node;
    }
    ASSERT_EQ(ref_value(heap, head), 0);
    collect_heap(heap);  // marking is postponed every 999 levels and resumed
    EXPECT_EQ(count_live_slots(heap), N);
    int count = 0;
    for (Value node = head; node.value; count++) {
        Value v;
        ASSERT_EQ(get_array_elem(heap, node, 0, &v), 0);
        // The walk goes from newest to oldest: the first node holds 99999 and the last holds 0,
        // whose link is NONE_VALUE and ends the loop.
        ASSERT_EQ(v, int_value(N - 1 - count));
        ASSERT_EQ(get_array_elem(heap, node, 1, &node), 0);
    }
    EXPECT_EQ(count, N);
    // The head carried the only external reference. Without it the whole chain has to go in one
    // collection, and the accounted size must agree with a fresh count.
    unref_value(heap, head);
    collect_heap(heap);
    EXPECT_EQ(count_live_slots(heap), 0);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, UnreachableCycleIsFreedInOnePass) {
    Value a = create_array(heap, 1), b = create_array(heap, 1), h = create_hash(heap);
    ASSERT_EQ(set_array_elem(heap, a, 0, b), 0);
    ASSERT_EQ(set_array_elem(heap, b, 0, h), 0);
    // Closes the cycle: a holds b, b holds h, and h holds a both as key and as value.
    ASSERT_EQ(set_hash_elem(heap, h, a, a), 0);
    // New objects are held as temporary roots. This test calls collect_pass directly, so it has to
    // drop them first or the cycle would still count as reachable.
    clear_temp_roots(heap);
    uint32_t lowest = 0;
    EXPECT_EQ(collect_pass(heap, &lowest), 3u);
    // The pass reports the lowest slot number it freed, here that of a, the first object created.
    EXPECT_EQ(lowest, uint32_t(a.value));
    EXPECT_EQ(count_live_slots(heap), 0);
}

// ---- Weak references ----

TEST_F(HeapTest, WeakReferenceWithoutContainerIsCleared) {
    Value target = create_array(heap, 1);
    Value weak, same;
    ASSERT_EQ(create_weak_ref(heap, target, NONE_VALUE, nullptr, &weak), 0);
    ASSERT_EQ(create_weak_ref(heap, target, NONE_VALUE, nullptr, &same), 0);
    // Asking again with the same target, container and key gives the existing weak reference and
    // not a second one.
    EXPECT_EQ(weak, same);
    Value nested;
    // A weak reference is refused both as the target and, in the next call, as the key. A target
    // of NONE_VALUE is no error and gives NONE_VALUE back.
    EXPECT_EQ(create_weak_ref(heap, weak, NONE_VALUE, nullptr, &nested), NESTED_WEAK_REFERENCE);
    EXPECT_EQ(create_weak_ref(heap, target, NONE_VALUE, &weak, &nested), NESTED_WEAK_REFERENCE);
    ASSERT_EQ(create_weak_ref(heap, NONE_VALUE, NONE_VALUE, nullptr, &nested), 0);
    EXPECT_EQ(nested, NONE_VALUE);
    Value constant;
    ASSERT_EQ(get_const_string(heap, heap, str("c"), 0, -1, &constant), 0);
    // Constant strings, shared arrays and weak references cannot serve as containers, which must
    // be able to take a notification.
    for (Value container : {constant, create_shared_array(heap, 2, 4), weak})
        EXPECT_EQ(create_weak_ref(heap, target, container, nullptr, &nested), INVALID_ARRAY_ACCESS);
    // Only the weak reference is held from outside. It survives the collection that frees the
    // target, then reads as NONE_VALUE and has left the table of weak references.
    ASSERT_EQ(ref_value(heap, weak), 0);
    Value got;
    ASSERT_EQ(get_weak_ref(heap, weak, &got), 0);
    EXPECT_EQ(got, target);
    collect_heap(heap);
    EXPECT_FALSE(is_array(heap, target));
    ASSERT_EQ(get_weak_ref(heap, weak, &got), 0);
    EXPECT_EQ(got, NONE_VALUE);
    EXPECT_TRUE(is_weak_ref(heap, weak));
    EXPECT_TRUE(heap->weak_refs.empty());
}

TEST_F(HeapTest, ArrayAndHashContainersAreNotifiedInOneCollection) {
    Value queue = create_array(heap, 0), table = create_hash(heap);
    ASSERT_EQ(ref_value(heap, queue), 0);
    ASSERT_EQ(ref_value(heap, table), 0);
    Value dies_a = create_array(heap, 1), dies_b = create_hash(heap);
    Value payload = create_array(heap, 1);      // reachable only through the hash entry
    Value inner = create_array(heap, 1);        // reachable only through payload
    ASSERT_EQ(set_array_elem(heap, payload, 0, inner), 0);
    Value key = str("entry");
    ASSERT_EQ(set_hash_elem(heap, table, key, payload), 0);
    ASSERT_EQ(set_hash_elem(heap, table, str("other"), int_value(1)), 0);
    Value weak_a, weak_b, keyed;
    // One weak reference for each way of telling a container: an array without a key gets the weak
    // reference appended, a hash loses the entry under the key, and an array with a key gets the
    // key appended.
    ASSERT_EQ(create_weak_ref(heap, dies_a, queue, nullptr, &weak_a), 0);   // not kept anywhere
    ASSERT_EQ(create_weak_ref(heap, dies_b, table, &key, &weak_b), 0);
    ASSERT_EQ(create_weak_ref(heap, dies_b, queue, &key, &keyed), 0);
    EXPECT_EQ(width(queue), 4);  // room was made at creation
    collect_heap(heap);

    EXPECT_FALSE(is_array(heap, dies_a));
    EXPECT_FALSE(is_hash(heap, dies_b));
    std::vector<Value> queued = elements(queue);
    ASSERT_EQ(queued.size(), 2u);
    // The weak reference itself was appended and kept alive by the container.
    Value appended = queued[0].value == weak_a.value ? queued[0] : queued[1];
    Value appended_key = queued[0].value == weak_a.value ? queued[1] : queued[0];
    EXPECT_EQ(appended, weak_a);
    EXPECT_TRUE(is_weak_ref(heap, appended));
    Value got;
    ASSERT_EQ(get_weak_ref(heap, appended, &got), 0);
    EXPECT_EQ(got, NONE_VALUE);
    EXPECT_EQ(text_of(appended_key), "entry");  // the key value, kept alive with it
    // The hash lost the entry, and what only it referenced went in the same call.
    Value out;
    // Removing the entry drops the last reference to payload and through it to inner. Both must go
    // in this same collect_heap call and not wait for the next one.
    EXPECT_EQ(get_hash_elem(heap, table, str("entry"), &out), HASH_KEY_NOT_FOUND);
    EXPECT_EQ(slot(table)->length, 1);
    EXPECT_FALSE(is_array(heap, payload));
    EXPECT_FALSE(is_array(heap, inner));
    EXPECT_TRUE(heap->weak_refs.empty());
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
}

TEST_F(HeapTest, WeakReferencesToLiveTargetsStay) {
    Value target = create_array(heap, 1), container = create_hash(heap);
    ASSERT_EQ(ref_value(heap, target), 0);
    ASSERT_EQ(ref_value(heap, container), 0);
    Value weak, again;
    Value key = int_value(3);
    ASSERT_EQ(create_weak_ref(heap, target, container, &key, &weak), 0);
    ASSERT_EQ(create_weak_ref(heap, target, container, &key, &again), 0);
    EXPECT_EQ(weak, again);
    Value other_key = int_value(4);
    // The key is part of what identifies a weak reference, so another key for the same target and
    // container gives a separate object.
    ASSERT_EQ(create_weak_ref(heap, target, container, &other_key, &again), 0);
    EXPECT_NE(weak, again);
    // Stored as a hash key, weak is now reachable. The one made with the other key is held by
    // nothing and is collected although its target lives on.
    ASSERT_EQ(set_hash_elem(heap, container, weak, int_value(1)), 0);  // keeps it alive
    collect_heap(heap);
    Value got;
    ASSERT_EQ(get_weak_ref(heap, weak, &got), 0);
    EXPECT_EQ(got, target);
    EXPECT_FALSE(is_weak_ref(heap, again));  // nothing held it
    unref_value(heap, target);
    collect_heap(heap);
    ASSERT_EQ(get_weak_ref(heap, weak, &got), 0);
    EXPECT_EQ(got, NONE_VALUE);
}

TEST_F(HeapTest, FailedNotificationReservesTheTargetUntilALaterPass) {
    Value queue = create_array(heap, 0);
    ASSERT_EQ(ref_value(heap, queue), 0);
    Value target = create_array(heap, 3), weak;
    ASSERT_EQ(create_weak_ref(heap, target, queue, nullptr, &weak), 0);
    ASSERT_EQ(ref_value(heap, weak), 0);
    // Four elements fill the queue exactly, so appending the notification has to allocate and can
    // be made to fail.
    for (int i = 0; i < 4; i++) ASSERT_EQ(append_array_elem(heap, queue, int_value(i)), 0);
    ASSERT_EQ(slot(queue)->capacity, 4u);  // full: the notification must grow it
    debug_switches.fail_allocation_countdown = 2;  // the 1st is the list of dead targets
    collect_heap(heap);
    debug_switches.fail_allocation_countdown = 0;
    // The target's content is gone but its slot stays taken. Otherwise a new object could get the
    // same number while the weak reference still points to it.
    ObjectSlot* reserved = slot(target);
    ASSERT_NE(reserved, nullptr);  // kept as an empty array so its number is not reused
    EXPECT_EQ(reserved->length, 0);
    EXPECT_TRUE(reserved->flags & SLOT_WEAK_TARGET);
    EXPECT_EQ(elements(queue).size(), 4u);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
    // With memory available again the pending notification is delivered, and only then is the slot
    // released.
    collect_heap(heap);
    EXPECT_FALSE(is_array(heap, target));
    EXPECT_EQ(elements(queue).back(), weak);
    Value got;
    ASSERT_EQ(get_weak_ref(heap, weak, &got), 0);
    EXPECT_EQ(got, NONE_VALUE);
}

TEST_F(HeapTest, StaticObjectsKeepTheirChildren) {
    Value holder = create_array(heap, 1), child = create_array(heap, 1);
    ASSERT_EQ(set_array_elem(heap, holder, 0, child), 0);
    // The flag alone makes the holder a root: neither object has an external reference, and the
    // child lives only through the holder. Once the flag is cleared both go.
    slot(holder)->flags |= SLOT_STATIC;
    collect_heap(heap);
    EXPECT_TRUE(is_array(heap, holder));
    EXPECT_TRUE(is_array(heap, child));
    slot(holder)->flags &= ~SLOT_STATIC;
    collect_heap(heap);
    EXPECT_FALSE(is_array(heap, holder));
    EXPECT_FALSE(is_array(heap, child));
}

// ---- Table shrinking ----

TEST_F(HeapTest, TableShrinksInStepsOf4096) {
    Value first = create_array(heap, 0);
    ASSERT_EQ(ref_value(heap, first), 0);
    Value high = NONE_VALUE;
    for (int i = 0; i < 50000; i++) {
        Value v = create_array(heap, 0);
        // Remembers an object in the middle of the table. Slots cannot move, so this one sets how
        // far the table can shrink while it lives.
        if (i == 30000) high = v;
    }
    EXPECT_GE(heap->size, 50000u);
    ASSERT_EQ(ref_value(heap, high), 0);
    collect_heap(heap);
    // The size is the end of the 4096-slot step that contains the highest live slot. A slot number
    // of 30002, for example, lies in step 7 and gives 28672 + 4096 = 32768.
    EXPECT_EQ(heap->size, uint32_t(high.value) / 4096 * 4096 + 4096);
    unref_value(heap, high);
    collect_heap(heap);
    // Only the object made first is left, near the start, so one step remains.
    EXPECT_EQ(heap->size, 4096u);
    EXPECT_TRUE(is_array(heap, first));
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
    for (int i = 0; i < 5000; i++) ASSERT_NE(create_array(heap, 1).value, 0);  // grows again
}

// ---- Handles and shared arrays ----

struct Counted {
    int frees = 0;
    Heap* heap = nullptr;       // when set, the release creates one more handle there
    Counted* spawn = nullptr;
};

static void count_free(void* pointer) {
    Counted* c = static_cast<Counted*>(pointer);
    c->frees++;
    // The spawned object has no heap of its own set, so its release creates nothing and the chain
    // ends after one step.
    if (c->heap && c->spawn) (void)create_handle(c->heap, 1, c->spawn, count_free);
}

static void* count_callback(Heap*, int operation, void* pointer, void*) {
    // The callback is called for other operations too, and only the release may count.
    if (operation == HANDLE_OP_FREE) static_cast<Counted*>(pointer)->frees++;
    return nullptr;
}

TEST(HandleTest, ReleasesRunExactlyOnce) {
    Heap* heap = create_heap();
    Counted collected, valued, survivor, spawner, spawned, rejected;
    create_handle(heap, 1, &collected, count_free);
    create_value_handle(heap, 2, &valued, count_callback);
    Value kept = create_handle(heap, 1, &survivor, count_free);
    ASSERT_EQ(ref_value(heap, kept), 0);
    spawner.heap = heap;
    spawner.spawn = &spawned;
    // Held from outside, so the collections below leave it alone and its release happens within
    // destroy_heap, where it creates the extra handle.
    ASSERT_EQ(ref_value(heap, create_handle(heap, 1, &spawner, count_free)), 0);
    // A negative type is refused, yet the pointer is still released: ownership passes to the call
    // even when it fails.
    EXPECT_EQ(create_handle(heap, -1, &rejected, count_free), NONE_VALUE);
    EXPECT_EQ(rejected.frees, 1);
    // With a null pointer the release must not run at all, as count_free would dereference it.
    EXPECT_EQ(create_handle(heap, 1, nullptr, count_free), NONE_VALUE);
    collect_heap(heap);
    // The second collection would show up a handle released twice.
    collect_heap(heap);
    EXPECT_EQ(collected.frees, 1);
    EXPECT_EQ(valued.frees, 1);
    EXPECT_EQ(survivor.frees, 0);
    int32_t type = 0;
    EXPECT_EQ(get_handle(heap, kept, 1, &type), &survivor);
    EXPECT_EQ(type, 1);
    EXPECT_TRUE(is_handle(heap, kept));
    // Destroying the heap also releases handles that still have external references.
    destroy_heap(heap);
    EXPECT_EQ(survivor.frees, 1);
    EXPECT_EQ(spawner.frees, 1);
    EXPECT_EQ(spawned.frees, 1);  // made during destruction, released by the repeated pass
    EXPECT_EQ(collected.frees, 1);
}

TEST(HandleTest, UnresolvedFunctionReferences) {
    Heap* heap = create_heap();
    Value a = create_unresolved_funcref(heap, "util/json", "parse#1");
    Value b = create_unresolved_funcref(heap, "util/json", "parse#1");
    Value c = create_unresolved_funcref(heap, "util/json", "dump#1");
    // Two separate objects are equal when both the script name and the function name match; a
    // different function is enough to tell them apart.
    EXPECT_TRUE(compare_values(heap, a, b));
    EXPECT_FALSE(compare_values(heap, a, c));
    EXPECT_FALSE(is_handle(heap, a));
    const char *script, *function;
    ASSERT_TRUE(get_unresolved_funcref(heap, c, &script, &function));
    EXPECT_STREQ(function, "dump#1");
    uint32_t expected = 0;
    // The expected hash runs over both names as one text with no separator, multiplying by 31 for
    // each byte and wrapping at 32 bits.
    for (const char* p = "util/jsonparse#1"; *p; p++) expected = expected * 31 + uint8_t(*p);
    EXPECT_EQ(value_hash(heap, a, EQUALITY_BUDGET), expected);
    ObjectSlot* slot = live_slot(heap, a);
    char* text = static_cast<char*>(slot->callback(heap, HANDLE_OP_TO_STRING, slot->data, nullptr));
    EXPECT_STREQ(text, "<util/json:parse#1> [unresolved]");
    // The text comes from the callback as allocated memory that belongs to the caller.
    std::free(text);
    destroy_heap(heap);  // ASan checks the records were released
}

static int memory_frees = 0;
static void free_memory(void* data) {
    memory_frees++;
    std::free(data);
}

TEST(SharedArrayTest, LastReleaseAcrossHeapsFreesOnce) {
    Heap* first = create_heap();
    Heap* second = create_heap();
    memory_frees = 0;
    auto* memory = static_cast<uint16_t*>(std::calloc(8, 2));
    int created = -1;
    // The memory is passed twice: as the data of 8 elements with 2 bytes each, and as the argument
    // that free_memory will get.
    Value a = create_shared_array_from(first, 7, memory, 8, 2, free_memory, memory, &created);
    ASSERT_NE(a.value, 0);
    EXPECT_EQ(created, 1);
    // The same memory registered again in the same heap gives the existing value, and created
    // reports 0.
    Value again = create_shared_array_from(first, 7, memory, 8, 2, free_memory, memory, &created);
    EXPECT_EQ(again, a);
    EXPECT_EQ(created, 0);
    SharedArrayHeader* header = get_shared_array_header(first, a, 7, nullptr);
    ASSERT_NE(header, nullptr);
    // The second heap shares the header and not a copy, so a store through b is seen through a and
    // in the raw memory.
    Value b = create_shared_array_from_header(second, header);
    ASSERT_EQ(set_array_elem(second, b, 3, int_value(500)), 0);
    Value got;
    ASSERT_EQ(get_array_elem(first, a, 3, &got), 0);
    EXPECT_EQ(got, int_value(500));
    EXPECT_EQ(memory[3], 500);
    // Nothing holds a in the first heap, so its slot goes, but the second heap still counts as a
    // user. The memory may be freed only when that heap is destroyed as well.
    collect_heap(first);
    EXPECT_FALSE(is_shared_array(first, a));
    EXPECT_EQ(memory_frees, 0);
    destroy_heap(first);
    EXPECT_EQ(memory_frees, 0);
    destroy_heap(second);
    EXPECT_EQ(memory_frees, 1);
}

TEST(SharedArrayTest, StoresKeepTheWidthAndRefuseReferences) {
    Heap* heap = create_heap();
    Value s = create_shared_array(heap, 4, 2);
    // 70000 is above 65535, the most a 2-byte element can hold, and the store is refused instead
    // of cut down. References are refused too, and so is append, since the length is fixed.
    EXPECT_EQ(set_array_elem(heap, s, 0, int_value(70000)), INVALID_SHARED_ARRAY_OPERATION);
    EXPECT_EQ(set_array_elem(heap, s, 0, ref_value_of(3)), INVALID_SHARED_ARRAY_OPERATION);
    EXPECT_EQ(append_array_elem(heap, s, int_value(1)), INVALID_SHARED_ARRAY_OPERATION);
    Value wide = create_shared_array(heap, 2, 4);
    ASSERT_EQ(set_array_elem(heap, wide, 0, float_value(1.5f)), 0);
    Value got;
    ASSERT_EQ(get_array_elem(heap, wide, 0, &got), 0);
    // Shared memory keeps only the 32 bits and not the kind of value, so a float comes back as the
    // integer with the same bits.
    EXPECT_EQ(got, int_value(float_value(1.5f).value));
    int32_t length = 0, type = 0;
    int size = 0;
    // Type -1 in the request accepts any array, and an array made without a type reports -1.
    // Asking for type 5 finds no match and gives a null pointer.
    EXPECT_NE(get_shared_array(heap, wide, -1, &length, &size, nullptr, &type), nullptr);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(get_shared_array(heap, wide, 5, &length, &size, nullptr, &type), nullptr);
    EXPECT_EQ(recount_heap_size(heap), get_heap_size(heap));
    destroy_heap(heap);
}

TEST(SharedArrayTest, BadShapesReleaseTheMemory) {
    Heap* heap = create_heap();
    memory_frees = 0;
    auto* memory = static_cast<uint8_t*>(std::malloc(16));
    int created = -1;
    // Four-byte elements cannot start at an odd address, so this is refused. The release gets the
    // original pointer and not the shifted one, as std::free requires.
    EXPECT_EQ(create_shared_array_from(heap, 1, memory + 1, 2, 4, free_memory, memory, &created), NONE_VALUE);
    EXPECT_EQ(memory_frees, 1);
    EXPECT_EQ(created, 0);
    memory = static_cast<uint8_t*>(std::malloc(16));
    // An element size of 3 is refused, and again the memory is released by the call, so the caller
    // must not free it.
    EXPECT_EQ(create_shared_array_from(heap, 1, memory, 2, 3, free_memory, memory, &created), NONE_VALUE);
    EXPECT_EQ(memory_frees, 2);
    destroy_heap(heap);
}

TEST(SharedArrayTest, PermanentCountsNeverChange) {
    auto* header = static_cast<SharedArrayHeader*>(std::calloc(1, sizeof(SharedArrayHeader) + 4));
    static uint8_t data[4];
    *header = SharedArrayHeader{SHARED_COUNT_PERMANENT, 9, data, 4, 1, nullptr, nullptr};
    Heap* heap = create_heap();
    ASSERT_NE(create_shared_array_from_header(heap, header).value, 0);
    destroy_heap(heap);
    // A permanent count ignores both the use by a heap and this extra release. The header
    // therefore stays with whoever made it, and the test frees it itself.
    unref_shared_array_header(header);
    EXPECT_EQ(header->count, SHARED_COUNT_PERMANENT);
    std::free(header);
}

// A value handle whose pointer holds one value and marks it.
struct Box {
    Value held;
};
static void* box_callback(Heap* heap, int operation, void* pointer, void*) {
    Box* box = static_cast<Box*>(pointer);
    // The handle's pointer is opaque to the collector, so the callback has to report the held
    // value while marking. Without this the array in the box would be freed while the handle still
    // refers to it.
    if (operation == HANDLE_OP_MARK_REFS) mark_ref(heap, box->held);
    if (operation == HANDLE_OP_FREE) delete box;
    return nullptr;
}

TEST_F(HeapTest, ValueHandlesKeepWhatTheyMarkEvenInLongChains) {
    Value next = NONE_VALUE;
    for (int i = 0; i < 3000; i++) {
        Value array = create_array(heap, 1);
        ASSERT_EQ(set_array_elem(heap, array, 0, next), 0);
        // Every handle holds an array that holds the previous handle. The handle owns the new Box,
        // which the release operation deletes.
        next = create_value_handle(heap, 1, new Box{array}, box_callback);
    }
    ASSERT_EQ(ref_value(heap, next), 0);
    collect_heap(heap);
    // 3000 handles and 3000 arrays, all kept by one external reference to the last handle.
    EXPECT_EQ(count_live_slots(heap), 6000);
    unref_value(heap, next);
    collect_heap(heap);
    EXPECT_EQ(count_live_slots(heap), 0);
}

// ---- Out of memory ----

// Fails the 1st, 2nd, ... engine allocation of an operation until it succeeds; each failure
// must be clean: its code, the accounted size consistent, nothing leaked (LeakSanitizer).
template <typename Operation>
static void fail_each_allocation(Heap* heap, Operation operation) {
    // With countdown n the nth allocation fails. Once n exceeds the number of allocations an
    // operation makes, it succeeds and the loop ends, so every allocation has been failed once.
    for (int64_t n = 1; n < 100; n++) {
        debug_switches.fail_allocation_countdown = n;
        bool done = operation();
        // The switch is cleared before the checks, so a countdown that was not used up cannot hit
        // a later allocation.
        debug_switches.fail_allocation_countdown = 0;
        ASSERT_EQ(recount_heap_size(heap), get_heap_size(heap)) << "failing allocation " << n;
        if (done) return;
    }
    FAIL() << "never succeeded";
}

TEST_F(HeapTest, AllocationFailuresAreCleanEverywhere) {
    fail_each_allocation(heap, [&] { return create_array(heap, 10).value != 0; });
    fail_each_allocation(heap, [&] { return str("h\xC3\xA9llo").value != 0; });
    fail_each_allocation(heap, [&] { return create_hash(heap).value != 0; });
    Value h = create_hash(heap);
    // Forty keys force the table to grow several times, so failures also hit the rebuilds and not
    // only plain stores.
    for (int k = 0; k < 40; k++) {
        fail_each_allocation(heap, [&] {
            int error = set_hash_elem(heap, h, int_value(k), int_value(k));
            EXPECT_TRUE(error == 0 || error == OUT_OF_MEMORY);
            return error == 0;
        });
    }
    EXPECT_EQ(slot(h)->length, 40);
    Value a = create_array(heap, 0);
    for (int k = 0; k < 20; k++) {
        fail_each_allocation(heap, [&] {
            int32_t before = slot(a)->length;
            // The values go from 0 to 95000: 5000 no longer fits one byte and 70000, at k = 14, no
            // longer fits two. Failures thus hit widening as well as growth.
            int error = append_array_elem(heap, a, int_value(k * 5000));
            // A failed append must leave the length as it was, or a retry would add a second
            // element.
            EXPECT_EQ(slot(a)->length, error ? before : before + 1);
            return error == 0;
        });
    }
    Value c;
    fail_each_allocation(heap, [&] { return get_const_string(heap, heap, str("abc"), 0, -1, &c) == 0; });
    Value target = create_array(heap, 1), container = create_array(heap, 0), weak;
    fail_each_allocation(heap, [&] { return create_weak_ref(heap, target, container, nullptr, &weak) == 0; });
    memory_frees = 0;
    fail_each_allocation(heap, [&] {
        // Every attempt needs fresh memory, because a failed creation has already released what it
        // was given.
        void* memory = std::malloc(8);
        return create_shared_array_from(heap, 3, memory, 8, 1, free_memory, memory, nullptr).value != 0;
    });
    EXPECT_GE(memory_frees, 1);
    collect_heap(heap);
}

// ---- Randomised stress against a model ----

// The model: objects are arrays (element 0 holds the id), hashes (key 0 holds the id) and
// plain handles. Slots hold either a model object id (>= 0) or an integer (INT_BASE + n).
class GcStress {
public:
    explicit GcStress(uint32_t seed) : random(seed) {
        root = create_array(heap, 0);
        EXPECT_EQ(ref_value(heap, root), 0);
    }
    ~GcStress() { destroy_heap(heap); }

    void run(int steps) {
        // A fatal assertion only leaves the helper it stands in, so the loop has to check for it
        // before going on with a model that no longer matches.
        for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); step++) {
            // Of 100 steps about 25 create, 40 store, 10 drop references, 22 store into the root
            // and 3 collect.
            int choice = int(random() % 100);
            if (choice < 25) create_object();
            else if (choice < 65) store();
            else if (choice < 75) shorten();
            else if (choice < 97) store_root();
            else collect_and_check();
        }
        collect_and_check();
    }

private:
    enum Kind { ARRAY, HASH, HANDLE };
    struct Object {
        Kind kind;
        Value value;
        // The id takes element 0 in the heap, so model index i is element i + 1 there.
        std::vector<int64_t> elements;     // arrays: elements after the id
        std::map<int32_t, int64_t> entries;  // hashes: entries besides the id
        int* frees = nullptr;
    };

    Heap* heap = create_heap();
    std::mt19937 random;
    Value root;
    std::vector<int64_t> root_elements;
    std::map<int, Object> objects;
    // The heap protects new objects until the next collection even when nothing refers to them, so
    // the model has to treat them as live until then.
    std::set<int> temporary;  // created since the last collect_heap
    // Handles keep pointers into this container, and a deque does not move its elements when
    // push_back adds one; a vector would.
    std::deque<int> handle_frees;
    int next_id = 0;

    static void count_release(void* pointer) { (*static_cast<int*>(pointer))++; }

    // Far enough below zero that every encoded 32-bit integer stays negative and cannot be taken
    // for an object id: the largest is still under -2^40 + 2^31.
    static constexpr int64_t INT_BASE = -(int64_t(1) << 40);

    Value value_of(int64_t encoded) {
        return encoded >= 0 ? objects.at(int(encoded)).value : int_value(int32_t(encoded - INT_BASE));
    }

    // Integers spread over all widths, so stores widen arrays.
    int64_t random_int() {
        static const int32_t samples[] = {0, 1, 255, 256, 65535, 65536, -1, 1 << 30};
        return INT_BASE + samples[random() % 8];
    }

    std::set<int> reachable(bool with_temporary) {
        std::set<int> seen;
        std::vector<int> work;
        auto visit = [&](int64_t e) {
            // An id is queued only when first seen, so cycles end and each object is expanded
            // once.
            if (e >= 0 && seen.insert(int(e)).second) work.push_back(int(e));
        };
        for (int64_t e : root_elements) visit(e);
        if (with_temporary)
            for (int id : temporary) visit(id);
        while (!work.empty()) {
            Object& o = objects.at(work.back());
            work.pop_back();
            for (int64_t e : o.elements) visit(e);
            for (auto& [key, e] : o.entries) visit(e);
        }
        return seen;
    }

    int pick(const std::set<int>& ids) {
        auto it = ids.begin();
        // The set must not be empty, as the remainder would divide by zero. Callers check that
        // first.
        std::advance(it, random() % ids.size());
        return *it;
    }

    void create_object() {
        int id = next_id++;
        Object o;
        int kind = int(random() % 10);
        if (kind < 5) {
            o.kind = ARRAY;
            o.value = create_array(heap, 1 + int32_t(random() % 5));
            ASSERT_NE(o.value.value, 0);
            ASSERT_EQ(set_array_elem(heap, o.value, 0, int_value(id)), 0);
            // A new array is filled with zeros, which the model encodes as INT_BASE. The length is
            // read from the heap because it was chosen at random above.
            o.elements.assign(size_t(live_slot(heap, o.value)->length - 1), INT_BASE);
        } else if (kind < 9) {
            o.kind = HASH;
            o.value = create_hash(heap);
            ASSERT_NE(o.value.value, 0);
            // Key 0 is reserved for the id. Later stores use keys 1 to 8 and so never overwrite
            // it.
            ASSERT_EQ(set_hash_elem(heap, o.value, int_value(0), int_value(id)), 0);
        } else {
            o.kind = HANDLE;
            handle_frees.push_back(0);
            o.frees = &handle_frees.back();
            o.value = create_handle(heap, 1, o.frees, count_release);
            ASSERT_NE(o.value.value, 0);
        }
        objects.emplace(id, o);
        temporary.insert(id);
    }

    int64_t random_content(const std::set<int>& live) {
        // About three in ten contents are integers, the rest references to live objects; with
        // nothing live it has to be an integer.
        return live.empty() || random() % 10 < 3 ? random_int() : pick(live);
    }

    void store() {
        // Only live objects may be used, temporary ones included: the slot of a dead one may
        // already belong to something else.
        std::set<int> live = reachable(true);
        std::set<int> holders;
        for (int id : live)
            if (objects.at(id).kind != HANDLE) holders.insert(id);
        if (holders.empty()) return;
        Object& o = objects.at(pick(holders));
        int64_t content = random_content(live);
        if (o.kind == HASH) {
            int32_t key = 1 + int32_t(random() % 8);
            ASSERT_EQ(set_hash_elem(heap, o.value, int_value(key), value_of(content)), 0);
            o.entries[key] = content;
        } else if (random() % 4 == 0 || o.elements.empty()) {
            ASSERT_EQ(append_array_elem(heap, o.value, value_of(content)), 0);
            o.elements.push_back(content);
        } else {
            size_t index = random() % o.elements.size();
            ASSERT_EQ(set_array_elem(heap, o.value, int32_t(index + 1), value_of(content)), 0);
            o.elements[index] = content;
        }
    }

    // Drops references: a shorter array or a removed hash entry.
    void shorten() {
        std::set<int> live = reachable(true);
        if (live.empty()) return;
        Object& o = objects.at(pick(live));
        if (o.kind == ARRAY && !o.elements.empty()) {
            // keep is below the current size, so at least one element goes. The length set in the
            // heap is one more, which preserves the id.
            size_t keep = random() % o.elements.size();
            ASSERT_EQ(set_array_length(heap, o.value, int32_t(keep + 1)), 0);
            o.elements.resize(keep);
        } else if (o.kind == HASH && !o.entries.empty()) {
            auto it = o.entries.begin();
            std::advance(it, random() % o.entries.size());
            Value old;
            ASSERT_EQ(remove_hash_elem(heap, o.value, int_value(it->first), &old), 0);
            // The removed value is compared before the model entry is erased, since the iterator
            // is still needed for it.
            ASSERT_EQ(old, value_of(it->second));
            o.entries.erase(it);
        }
    }

    void store_root() {
        std::set<int> live = reachable(true);
        int64_t content = random_content(live);
        // The root grows to 12 elements first. After that about half the stores replace one, which
        // makes whole subgraphs unreachable.
        if (root_elements.size() < 12 || random() % 2) {
            ASSERT_EQ(append_array_elem(heap, root, value_of(content)), 0);
            root_elements.push_back(content);
        } else {
            size_t index = random() % root_elements.size();
            ASSERT_EQ(set_array_elem(heap, root, int32_t(index), value_of(content)), 0);
            root_elements[index] = content;
        }
    }

    void check_object(int id, const Object& o) {
        ObjectSlot* slot = live_slot(heap, o.value);
        // A missing slot means that the collector freed something the model can still reach, the
        // worst failure this test looks for.
        ASSERT_NE(slot, nullptr) << "object " << id << " was freed while reachable";
        if (o.kind == HANDLE) {
            ASSERT_EQ(slot->data, o.frees);
            ASSERT_EQ(*o.frees, 0);
            return;
        }
        Value v;
        if (o.kind == ARRAY) {
            ASSERT_TRUE(slot_is_array(slot));
            ASSERT_EQ(slot->length, int32_t(o.elements.size() + 1));
            ASSERT_EQ(get_array_elem(heap, o.value, 0, &v), 0);
            ASSERT_EQ(v, int_value(id));
            for (size_t i = 0; i < o.elements.size(); i++) {
                ASSERT_EQ(get_array_elem(heap, o.value, int32_t(i + 1), &v), 0);
                ASSERT_EQ(v, value_of(o.elements[i]));
            }
            return;
        }
        ASSERT_TRUE(slot_is_hash(slot));
        ASSERT_EQ(slot->length, int32_t(o.entries.size() + 1));
        ASSERT_EQ(get_hash_elem(heap, o.value, int_value(0), &v), 0);
        ASSERT_EQ(v, int_value(id));
        for (auto& [key, e] : o.entries) {
            ASSERT_EQ(get_hash_elem(heap, o.value, int_value(key), &v), 0);
            ASSERT_EQ(v, value_of(e));
        }
    }

    void collect_and_check() {
        collect_heap(heap);
        // The collection ends the protection of new objects, so the model forgets them before it
        // works out what must still be alive.
        temporary.clear();
        std::set<int> live = reachable(false);
        for (int id : live) {
            check_object(id, objects.at(id));
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Everything unreachable is gone: the only other live slot is the root array.
        ASSERT_EQ(count_live_slots(heap), int(live.size()) + 1);
        for (auto it = objects.begin(); it != objects.end();) {
            if (live.count(it->first)) {
                ++it;
                continue;
            }
            if (it->second.kind == HANDLE) {
                // A handle that left the graph must have been released exactly once by now.
                ASSERT_EQ(*it->second.frees, 1);
            }
            // Dead objects leave the model only after the checks, so their ids cannot be chosen
            // again.
            it = objects.erase(it);
        }
        ASSERT_EQ(recount_heap_size(heap), get_heap_size(heap));
        std::vector<Value> root_values(root_elements.size());
        if (!root_values.empty()) {
            ASSERT_EQ(get_array_range(heap, root, 0, int32_t(root_values.size()), root_values.data()), 0);
        }
        for (size_t i = 0; i < root_values.size(); i++) ASSERT_EQ(root_values[i], value_of(root_elements[i]));
    }
};

TEST(GcStressTest, RandomGraphsAgainstAModel) {
    // Fixed seeds make a failure repeatable, and the trace tells which one it was.
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        GcStress(seed).run(8000);
    }
}

TEST(GcStressTest, CollectingAtEveryAllocation) {
    // The switch is global, so it has to be turned off again or it would affect every test that
    // runs afterwards.
    debug_switches.collect_every_allocation = true;
    GcStress(11).run(2500);
    debug_switches.collect_every_allocation = false;
}
