// The heap factory of the programs: a Heap with every native library of the system, the
// same for the main heap and for every heap made later for a task.
#pragma once

struct Heap;

// A new Heap with all native libraries registered in a fixed order, so that native indices
// are the same in every Heap; nullptr when memory runs out.
Heap* create_full_heap();
