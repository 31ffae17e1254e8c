// The record behind a process handle, shared by every Heap the handle was copied into.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/oriel.h"

// Redirection flags, as the io/process module names them.
constexpr int REDIR_IN = 0x01;
constexpr int REDIR_OUT = 0x02;
constexpr int REDIR_ERR = 0x04;
constexpr int REDIR_MERGE_ERR = 0x08;

// The parent's pipe ends, in the order of the child's standard streams.
enum ProcessStream { STREAM_IN, STREAM_OUT, STREAM_ERR, STREAM_COUNT };

struct ProcessRecord {
    std::atomic<int32_t> count{1};
    int flags = 0;
    pid_t pid = 0;  // 0 until the child has started
    std::atomic<int> pipes[STREAM_COUNT] = {-1, -1, -1};  // -1: none, or closed
    // A child is reaped once; its status is kept for every later question. The lock only
    // guards reaping and killing, never a wait.
    std::mutex reap_lock;
    bool reaped = false;
    bool killed = false;  // ended by process_kill, so its status reads 1
    int exit_code = -1;
};

// Closes the pipe ends still open, leaves the child running (a reaper collects it when it
// ends), then deletes the record.
void release_record(ProcessRecord* record);

// A new handle for the record (released when the handle cannot be made).
Value create_process_handle(Heap* heap, ProcessRecord* record);

// The record behind a process argument, or null with "invalid process handle" in *error.
ProcessRecord* process_argument(Heap* heap, Value* error, Value process);

// Reaps the child if it has ended (waiting for it when `block`); true once it is reaped.
bool reap_child(ProcessRecord* record, bool block);
