// Two-stage script lookup of the runner: the script root, then the archive. The root is
// process-wide and fixed before the first load, so every heap (task heaps included) sees the
// same scripts without carrying any callback data.

#include "launcher/runner_loader.h"

#include <sys/stat.h>

#include <string>

#include "archive/archive_scripts.h"
#include "loader/load_script.h"
#include "loader/script_file.h"
#include "runtime/oriel.h"

namespace {

std::string script_root = ".";

Script* fail_with(Heap* heap, Value* error, const std::string& message) {
    if (error) *error = create_string(heap, message.data(), int32_t(message.size()));
    return nullptr;
}

}  // namespace

void set_runner_script_root(std::string root) { script_root = std::move(root); }

Script* load_runner_script(Heap* heap, const char* name, Value* error, void*) {
    std::string file_name = std::string(name) + ".orl";
    if (Script* existing = find_script(heap, file_name.c_str())) return existing;
    if (!is_valid_script_name(name)) {
        return fail_with(heap, error, std::string("invalid script file name ") + name + " given");
    }
    std::string path = script_root + "/" + file_name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return load_archive_script(heap, name, error, nullptr);
    }
    std::string text;
    switch (read_script_file(path.c_str(), &text)) {
        case ScriptFileStatus::OK: break;
        case ScriptFileStatus::OUT_OF_MEMORY: return fail_with(heap, error, "out of memory");
        default:
            return fail_with(heap, error, std::string("reading of script ") + name + " failed");
    }
    return load_script(heap, text.c_str(), file_name.c_str(), error, load_runner_script, nullptr);
}
