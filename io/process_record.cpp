// Process handles are value handles of the I/O library, shared between Heaps by count. A
// child ends at most once, so the first question that sees it ended reaps it and keeps its
// exit status for the others.
#include "io/process_record.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "io/fd_transfer.h"
#include "io/shared_record.h"

static int process_handle_type = 0;

static int status_code(const ProcessRecord* record, int status) {
    if (record->killed) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool reap_child(ProcessRecord* record, bool block) {
    if (record->pid <= 0) return false;
    if (block) {
        // Wait without reaping and without the lock, so kill and polls stay answerable.
        siginfo_t info = {};
        while (waitid(P_PID, id_t(record->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    std::lock_guard<std::mutex> guard(record->reap_lock);
    if (record->reaped) return true;
    int status = 0;
    pid_t done;
    do done = waitpid(record->pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    record->reaped = true;
    record->exit_code = done < 0 ? -1 : status_code(record, status);
    return true;
}

void release_record(ProcessRecord* record) {
    for (auto& pipe : record->pipes) {
        int fd = pipe.exchange(-1);
        if (fd >= 0) close(fd);
    }
    if (record->pid > 0 && !reap_child(record, false)) {
        // The child outlives every handle: collect it when it ends rather than leave a zombie.
        pid_t pid = record->pid;
        try {
            std::thread([pid] {
                int status;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (...) {
        }
    }
    delete record;
}

Value create_process_handle(Heap* heap, ProcessRecord* record) {
    alloc_handle_types(&process_handle_type, 1);
    return create_value_handle(heap, process_handle_type, record,
                               shared_record_callback<ProcessRecord>);
}

ProcessRecord* process_argument(Heap* heap, Value* error, Value process) {
    alloc_handle_types(&process_handle_type, 1);
    auto* record =
        static_cast<ProcessRecord*>(get_handle(heap, process, process_handle_type, nullptr));
    if (!record) native_fail(heap, error, "invalid process handle");
    return record;
}
