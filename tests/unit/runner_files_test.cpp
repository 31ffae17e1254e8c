// Script paths that name no readable script: the runner's main script and the directory
// loader's imports fail with one line of text, whatever the path names (a folder, an endless
// device, a pipe without a writer, nothing), and never read without bound.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "loader/load_script.h"
#include "runtime/oriel.h"

namespace {

struct RunnerRun {
    int status = -1;
    std::string output;
};

// Runs the runner on `script` (bounded by timeout) and collects what it printed.
RunnerRun run_runner(const std::string& script) {
    std::string command = "timeout 30 " + std::string(ORIEL_RUNNER_PATH) + " '" + script + "' 2>&1";
    RunnerRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class RunnerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/oriel-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(mkdir((dir + "/folder.orl").c_str(), 0700), 0);
        ASSERT_EQ(mkfifo((dir + "/pipe.orl").c_str(), 0600), 0);
        ASSERT_EQ(symlink("/dev/zero", (dir + "/endless.orl").c_str()), 0);
    }
    void TearDown() override {
        rmdir((dir + "/folder.orl").c_str());
        unlink((dir + "/pipe.orl").c_str());
        unlink((dir + "/endless.orl").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(RunnerFiles, MainScriptThatIsNoFile) {
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir + "/folder.orl", "error: script " + dir + "/folder.orl is not a regular file\n"},
        {"/dev/zero", "error: script /dev/zero is not a regular file\n"},
        {dir + "/pipe.orl", "error: script " + dir + "/pipe.orl is not a regular file\n"},
        {dir + "/missing.orl", "error: can't open script " + dir + "/missing.orl\n"},
    };
    for (const Case& c : cases) {
        RunnerRun run = run_runner(c.path);
        EXPECT_EQ(run.status, 1) << c.path;
        EXPECT_EQ(run.output, c.message);
    }
}

TEST_F(RunnerFiles, DirectoryLoaderImportsThatAreNoFiles) {
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"endless", "t.orl(1): reading of script endless failed"},  // a link to /dev/zero
        {"folder", "t.orl(1): reading of script folder failed"},
        {"pipe", "t.orl(1): reading of script pipe failed"},
        {"missing", "t.orl(1): script missing not found"},
    };
    for (const Case& c : cases) {
        Heap* heap = create_heap();
        std::string text = std::string("import \"") + c.name + "\";";
        Value error;
        Script* script = load_script(heap, text.c_str(), "t.orl", &error, load_from_directory,
                                     const_cast<char*>(dir.c_str()));
        EXPECT_EQ(script, nullptr);
        EXPECT_EQ(std::string(load_error_text(heap, error)), c.message) << c.name;
        destroy_heap(heap);
    }
}

}  // namespace
