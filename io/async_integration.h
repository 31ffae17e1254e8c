// The event loop's side of its integration with the channel-set waits of the task library:
// the two hooks handed over in the task library's AsyncIntegration record. Once integrated,
// a service thread waits on the completion queue and the Heap's thread runs the callbacks
// whenever it waits on a channel set; async_process and async_quit refuse from then on.
#pragma once

struct Heap;

// Installs notify(notify_data) as the loop's wake-up call and starts the waiting thread.
// Integrating twice, or a thread that cannot be started, ends the process with a message.
void async_loop_integrate(Heap* heap, void (*notify)(void* data), void* notify_data);

// Processes the batch the waiting thread handed over, on the Heap's thread, and lets the
// waiting thread go on. Called on a Heap without an integrated loop it ends the process.
void async_loop_process(Heap* heap);
