// The execution engine: runs script functions from the host, and holds the run-time limits
// (stack size, time limit, stop requests). Functions are translated once, when their script
// loads, into a pre-decoded form (translate.h) and, on x86-64, from there into machine code
// (machine_code.h); the direct-threaded interpreter runs the pre-decoded form where machine
// code is off or unavailable, and runs single instructions for the machine code.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/program.h"
#include "runtime/value.h"

struct Heap;

// Translates the functions with ids [first, end) of the program. Returns nullptr, or the
// message of the first inconsistency found ("internal error: ...", "out of memory").
const char* translate_functions(Heap* heap, size_t first, size_t end);

// Releases the translated form of a function (used when a load is undone).
void release_translation(FunctionRecord* function);

// Points function id `from` at the record of id `to` (a reload's new version of a function),
// for compiled calls, references and machine code alike.
void redirect_function(Heap* heap, size_t from, size_t to);

// Calls a script function from the host with `count` arguments. Returns its result; *error
// receives its error value, or a plain string for an invalid reference or argument count
// ("invalid function reference", "improper number of function parameters"), or 0.
Value call_function(Heap* heap, Value function, int32_t count, Value* error, const Value* args);

// The same for the function `key` (name#arity) of a loaded script.
Value run_function(Heap* heap, const Script* script, const char* key, Value* error,
                   int32_t count, const Value* args);

// Queues the call function(argument) for the next safe point: a native or an allocating
// instruction returning, an error arriving at a two-result call, a host call ending;
// never inside a collection. This is how script code reacts to a collection (a
// release callback queues, the call runs once the collector is done). An error the call
// returns is dumped and goes nowhere else. The argument's external reference (ref_value)
// passes to the queue, which drops it after the call; on failure (OUT_OF_MEMORY) it is
// dropped at once. Calls still queued when the Heap is destroyed never run.
[[nodiscard]] int queue_deferred_call(Heap* heap, Value function, Value argument);
// Makes the queued calls, including those queued meanwhile, unless a collection is running
// or the queue is already being worked through further down the native stack.
void run_deferred_calls(Heap* heap);

// Whether this build can run machine code (x86-64 Linux), and whether new Heaps use it:
// yes unless the environment variable ORIEL_ENGINE is "interpreter".
bool machine_code_available();
bool machine_code_by_default();
// Selects the engine of a Heap that has loaded no script yet; false if it is unavailable
// or too late.
bool set_machine_code(Heap* heap, bool on);

void set_max_stack_size(Heap* heap, int32_t entries);
int32_t get_max_stack_size(Heap* heap);
int32_t get_stack_size(Heap* heap);

// Positive: a deadline that many milliseconds from now; 0: none; negative: none, but scripts
// compiled now contain time checks. Clears any stop request.
void set_time_limit(Heap* heap, int32_t milliseconds);
// -1 without a deadline, 0 once stopped or past it, else the milliseconds left.
int32_t get_remaining_time(Heap* heap);
// Asks running code to stop at its next time check; callable from any thread.
void stop_execution(Heap* heap);

// Microseconds of the monotonic clock.
int64_t monotonic_microseconds();
