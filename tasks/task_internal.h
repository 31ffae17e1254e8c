// What the two halves of the task natives (creation, messages) share.
#pragma once

#include "loader/load_script.h"
#include "runtime/oriel.h"

struct Heap;
struct Task;

// Drops one reference; the last one destroys the record with its transfer heap.
void release_task(Task* task);

// The record behind a task handle, or nullptr.
Task* task_of_handle(Heap* heap, Value handle);

// The resolver for function references arriving in a task's Heap or its creator's: the
// task's load callback with the load-scripts flag, else loading disabled. Its data is the
// callbacks' load data.
LoadScriptCallback task_loader(const Task* task);

// task_get#0, task_send#1/#2, task_receive#0/#1, task_receive_wait#1/#2 and task_sleep#1.
[[nodiscard]] bool register_task_message_natives(Heap* heap);
