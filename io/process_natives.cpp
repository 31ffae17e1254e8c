// The process natives: pipes to a child's standard streams, waiting, killing, and this
// program's own standard streams. Every transfer blocks until the system call returns; the
// timeout arguments are accepted and ignored.
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "io/fd_transfer.h"
#include "io/file_library.h"
#include "io/process_record.h"
#include "io/process_spawn.h"

namespace {

// The parent's open end of a redirected stream, or -1 with the message in *error.
int open_pipe(Heap* heap, Value* error, ProcessRecord* process, ProcessStream stream) {
    int fd = process->pipes[stream].load();
    if (fd < 0) native_fail(heap, error, "stream is not redirected");
    return fd;
}

template <ProcessStream stream, Transfer direction>
Value process_transfer(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    if (!process) return NONE_VALUE;
    int fd = open_pipe(heap, error, process, stream);
    if (fd < 0) return NONE_VALUE;
    return transfer_array_range(heap, error, fd, params + 1, direction);
}

// A closed end is marked first, so a second close fails and the release never closes it again.
template <ProcessStream stream>
Value process_close(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    if (!process) return NONE_VALUE;
    int fd = process->pipes[stream].exchange(-1);
    if (fd < 0) return native_fail(heap, error, "stream is not redirected");
    close(fd);
    return NONE_VALUE;
}

Value native_process_wait(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    if (!process) return NONE_VALUE;
    if (!reap_child(process, true)) return int_value(-1);
    return int_value(process->exit_code);
}

// A child that has already ended keeps its own status; a running one is killed and reads 1.
Value native_process_kill(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    if (!process || reap_child(process, false)) return NONE_VALUE;
    std::lock_guard<std::mutex> guard(process->reap_lock);
    if (!process->reaped && kill(process->pid, SIGKILL) == 0) process->killed = true;
    return NONE_VALUE;
}

Value native_process_is_running(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    if (!process) return NONE_VALUE;
    return int_value(process->pid > 0 && !reap_child(process, false) ? 1 : 0);
}

Value native_process_get_id(Heap* heap, Value* error, int32_t, Value* params, void*) {
    ProcessRecord* process = process_argument(heap, error, params[0]);
    return process ? int_value(int32_t(process->pid)) : NONE_VALUE;
}

// This program's own standard streams.
template <int fd, Transfer direction>
Value own_transfer(Heap* heap, Value* error, int32_t, Value* params, void*) {
    return transfer_array_range(heap, error, fd, params, direction);
}

const NativeEntry PROCESS_NATIVES[] = {
    {"process_create#4", native_process_create},
    {"process_in_write#5", process_transfer<STREAM_IN, Transfer::WRITE>},
    {"process_out_read#5", process_transfer<STREAM_OUT, Transfer::READ>},
    {"process_err_read#5", process_transfer<STREAM_ERR, Transfer::READ>},
    {"process_close_in#1", process_close<STREAM_IN>},
    {"process_close_out#1", process_close<STREAM_OUT>},
    {"process_close_err#1", process_close<STREAM_ERR>},
    {"process_wait#1", native_process_wait},
    {"process_kill#1", native_process_kill},
    {"process_kill#2", native_process_kill},
    {"process_is_running#1", native_process_is_running},
    {"process_get_id#1", native_process_get_id},
    {"process_in_read#4", own_transfer<STDIN_FILENO, Transfer::READ>},
    {"process_out_write#4", own_transfer<STDOUT_FILENO, Transfer::WRITE>},
    {"process_err_write#4", own_transfer<STDERR_FILENO, Transfer::WRITE>},
};

}  // namespace

// A write into a pipe whose reader has gone must fail with -1, not end this program. A read of
// standard input from a terminal while the program runs in the background must fail the same
// way (the system answers it with an error once SIGTTIN is ignored) instead of stopping the
// whole program.
bool register_process_natives(Heap* heap) {
    static std::once_flag ignore_signals;
    std::call_once(ignore_signals, [] {
        signal(SIGPIPE, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
    });
    return register_natives(heap, PROCESS_NATIVES);
}
