// posix_spawn with the script's array as the child's argv: nothing is joined into a command
// line or given to a shell, so no text of an argument can change what runs. The child gets
// SIGPIPE back at its default even though this program ignores it.
#include "io/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "io/fd_transfer.h"
#include "io/script_text.h"

// Turns four script values into a running child and a handle for it. The texts are copied out of
// the Heap first, so a bad argument fails before any pipe or record exists. Then come the record
// with its pipe ends, the handle that takes over the record, and last the child itself. Helper
// objects close or free on every return path what the parent no longer needs.
extern char** environ;

namespace {

// Texts taken from script values, kept alive until the child has started.
struct TextList {
    // pointers() hands out addresses inside these strings, so nothing may be added after it is
    // called: growth of the vector can move them.
    std::vector<std::string> texts;

    // Returns 0 or the error code of the failed read. The prefix lets read_environment build an
    // entry in one step, "A=" and "1" giving "A=1".
    int add(Heap* heap, Value v, const std::string& prefix = "") {
        ScriptText text;
        if (int code = text.read(heap, v)) return code;
        texts.push_back(prefix + text.string());
        return 0;
    }
    // The closing null is the end mark that posix_spawnp needs; an empty list still yields that
    // one null.
    std::vector<char*> pointers() {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }
};

int read_arguments(Heap* heap, Value array, TextList* arguments) {
    int32_t count = 0;
    if (int code = get_array_length(heap, array, &count)) return code;
    for (int32_t i = 0; i < count; i++) {
        Value element;
        if (int code = get_array_elem(heap, array, i, &element)) return code;
        if (int code = arguments->add(heap, element)) return code;
    }
    return 0;
}

// One "name=value" entry per hash entry, in the hash's order.
int read_environment(Heap* heap, Value hash, TextList* environment) {
    if (!is_hash(heap, hash)) return INVALID_ARRAY_ACCESS;
    Value key, value;
    int32_t position = 0;
    while (iter_hash(heap, hash, &key, &value, &position)) {
        ScriptText name;
        if (int code = name.read(heap, key)) return code;
        if (int code = environment->add(heap, value, name.string() + "=")) return code;
    }
    return 0;
}

// Both ends of one pipe per redirected stream; the parent's ends go into the record.
struct ChildPipes {
    // Closed on every return, success included. If the parent kept the write end of the child's
    // output, its reads would never see end of file.
    int child_end[STREAM_COUNT] = {-1, -1, -1};

    ~ChildPipes() {
        for (int fd : child_end)
            if (fd >= 0) close(fd);
    }
    // On false, the pipes made so far are already stored in the record or in child_end, so the
    // caller's release_record and the destructor close them all.
    bool create(ProcessRecord* record, int flags) {
        const int wanted[STREAM_COUNT] = {REDIR_IN, REDIR_OUT, REDIR_ERR};
        for (int stream = 0; stream < STREAM_COUNT; stream++) {
            if (!(flags & wanted[stream])) continue;
            int ends[2];
            // Close-on-exec keeps these descriptors out of every child; the copies made by dup2 in
            // connect lack the flag and stay open.
            if (pipe2(ends, O_CLOEXEC) != 0) return false;
            // ends[0] is the read end and ends[1] the write end, so only for STREAM_IN does the
            // parent keep ends[1].
            bool parent_writes = stream == STREAM_IN;
            record->pipes[stream].store(ends[parent_writes ? 1 : 0]);
            child_end[stream] = ends[parent_writes ? 0 : 1];
        }
        return true;
    }
    // The child's standard streams: its pipe ends, the output pipe for a merged error stream.
    void connect(posix_spawn_file_actions_t* actions, int flags) {
        for (int stream = 0; stream < STREAM_COUNT; stream++)
            if (child_end[stream] >= 0)
                posix_spawn_file_actions_adddup2(actions, child_end[stream], stream);
        // valid_flags has ensured that REDIR_OUT is set here, so child_end[STREAM_OUT] is a real
        // descriptor.
        if (flags & REDIR_MERGE_ERR)
            posix_spawn_file_actions_adddup2(actions, child_end[STREAM_OUT], STDERR_FILENO);
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The empty mask keeps the child from inheriting signals blocked in the calling thread.
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Merging needs a redirected output and no separate error pipe: 0x0A passes, 0x08 alone and 0x0E
// are refused.
bool valid_flags(int flags) {
    if (!(flags & REDIR_MERGE_ERR)) return true;
    return (flags & REDIR_OUT) && !(flags & REDIR_ERR);
}

}  // namespace

Value native_process_create(Heap* heap, Value* error, int32_t, Value* params, void*) {
    if (params[3].is_ref) return native_fail(heap, error, "flags must be an integer");
    int flags = params[3].value;
    if (!valid_flags(flags)) return native_fail(heap, error, "incompatible flags");
    TextList arguments, environment;
    if (int code = read_arguments(heap, params[0], &arguments))
        return error_from_code(heap, error, code);
    if (arguments.texts.empty()) return native_fail(heap, error, "must provide executable argument");
    // A zero value passes on this program's own environment, while an empty hash starts the child
    // with no variables.
    if (params[1].value) {
        if (int code = read_environment(heap, params[1], &environment))
            return error_from_code(heap, error, code);
    }
    ScriptText directory;
    if (params[2].value) {
        if (int code = directory.read(heap, params[2])) return error_from_code(heap, error, code);
    }

    auto* record = new (std::nothrow) ProcessRecord;
    if (!record) return native_fail(heap, error, "out of memory");
    record->flags = flags;
    ChildPipes pipes;
    if (!pipes.create(record, flags)) {
        release_record(record);
        return native_fail(heap, error, "can't create pipe");
    }
    // Made before the child starts, so a failure here cannot leave a child running without a
    // handle. The record is then already released and must not be touched.
    Value handle = create_process_handle(heap, record);
    if (!handle.value) return native_fail(heap, error, "out of memory");

    SpawnSetup setup;
    pipes.connect(&setup.actions, flags);
    if (directory.text) posix_spawn_file_actions_addchdir_np(&setup.actions, directory.text);
    std::vector<char*> argv = arguments.pointers();
    std::vector<char*> envp = environment.pointers();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(),
                     params[1].value ? envp.data() : environ) != 0) {
        // The handle owns the record now, so only the pipe ends are closed. Storing -1 keeps the
        // later release from closing them twice, and pid stays 0.
        for (auto& pipe : record->pipes) {
            int fd = pipe.exchange(-1);
            if (fd >= 0) close(fd);
        }
        return native_fail(heap, error, "can't start process");
    }
    record->pid = pid;
    return handle;
}
