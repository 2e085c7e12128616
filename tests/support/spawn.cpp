/*
 * Starts a child program with chosen streams, folder, environment and signal state, then lets a
 * test read its output, signal it and collect how it ended. The constructor leaves a process id
 * and, when piping, the read end of one pipe, and the other methods work from these two. Waiting
 * reaps the process once and stores the result, after which signals are no longer sent. Nothing
 * drains the pipe during the wait, so a child that may fill it must be read first or have its
 * output closed.
 */
#include "tests/support/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace testing_kv {
namespace {

// The test's environment with `added` put in: a NAME=value replaces the
// test's own NAME.
std::vector<std::string> Environment(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The "=" stays in the name, so an added PATH=/x replaces PATH=/bin but leaves PATHEXT=1
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& a : added) replaced = replaced || a.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

// The pointers lead into the strings' own buffers, so the strings must outlive the spawn call
// unchanged. The closing null ends the list, as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int pipe_fds[2] = {-1, -1};
    const bool piped = options.pipe_stdout || options.pipe_stderr;
    // Close-on-exec keeps both original ends out of the child; the copies dup2 makes on its stdout
    // or stderr do not carry the flag.
    if (piped && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << argv.at(0) << ": no pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    const int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    else if (!options.stdout_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file.c_str(), out_flags, 0644);
    if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    else if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(), out_flags, 0644);
    // The signals as a program expects them, whatever the test's threads block.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal ignored in the parent stays ignored across exec unless it is reset here.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv, env = Environment(options.env);
    const std::vector<char*> arg_pointers = Pointers(args), env_pointers = Pointers(env);
    const int spawned =
        posix_spawnp(&pid_, args.at(0).c_str(), &actions, &attr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // With the parent's write end left open, reading would never meet end of file after the child
    // ends.
    if (piped) close(pipe_fds[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        pid_ = -1;
        if (piped) close(pipe_fds[0]);
        ADD_FAILURE() << argv.at(0) << ": cannot start: " << std::strerror(spawned);
        return;
    }
    output_ = pipe_fds[0];
}

Child::~Child() {
    CloseOutput();
    if (started() && !waited_) {
        kill(pid_, SIGKILL);
        Wait();
    }
}

// Reads one byte at a time, so text after the newline stays in the pipe for the next call. One
// deadline covers the whole line.
std::string Child::ReadLine(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char c = 0;
    while (output_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{output_, POLLIN, 0};
        // Clamped to zero because a negative timeout makes poll wait forever.
        const int ready = poll(&p, 1, int(std::max<long>(0, long(left.count()))));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) break;
        const ssize_t n = read(output_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

void Child::CloseOutput() {
    if (output_ >= 0) close(output_);
    output_ = -1;
}

void Child::Signal(int sig) const {
    // Once reaped, the process id may belong to another process.
    if (started() && !waited_) kill(pid_, sig);
}

ChildEnd Child::Wait() {
    if (!started() || waited_) return end_;
    int raw = 0;
    rusage use{};
    pid_t ended = -1;
    while ((ended = wait4(pid_, &raw, 0, &use)) < 0 && errno == EINTR) {
    }
    waited_ = true;
    if (ended != pid_) return end_;
    end_.exited = WIFEXITED(raw);
    // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
    end_.status = end_.exited ? WEXITSTATUS(raw) : -1;
    end_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    end_.max_rss_kib = use.ru_maxrss;
    return end_;
}

}  // namespace testing_kv
