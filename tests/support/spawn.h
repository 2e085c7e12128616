// A program started by its argument vector (never through a shell) and
// left running, for what dcli::RunProgram does not do: a process the test
// signals while it works, output read while it runs or sent to a file,
// variables added to its environment, and how it ended in full (an exit
// status told apart from a signal, its peak memory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_kv {

struct SpawnOptions {
    std::vector<std::string> env{};  // NAME=value, added to the test's environment (or replacing there)
    std::string stdin_file{};        // empty: /dev/null
    std::string stdout_file{};       // empty: the test's own (unless piped)
    std::string stderr_file{};       // empty: the test's own (unless piped)
    bool pipe_stdout = false;      // into a pipe the test reads (ReadLine, CloseOutput)
    bool pipe_stderr = false;      // into the same pipe
    std::string cwd{};             // the folder it runs in; empty: the test's
};

struct ChildEnd {
    bool exited = false;   // false: ended by a signal, or never started
    int status = -1;       // the exit status when it exited
    int signal = 0;        // the signal that ended it otherwise
    long max_rss_kib = 0;  // its peak resident memory
};

class Child {
public:
    // Starts argv[0] (searched on PATH). A program that cannot be started
    // is a test failure, and started() is false.
    explicit Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    // A child still running is killed and waited for.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The piped output up to the next newline (not included); what came
    // before the pipe closed or `timeout` ran out otherwise.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The test stops reading: the child's next write finds no reader.
    void CloseOutput();
    void Signal(int sig) const;
    // Waits for the child to end (once; later calls give the same end).
    ChildEnd Wait();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool waited_ = false;
    ChildEnd end_;
};

}  // namespace testing_kv
