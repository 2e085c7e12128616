#include "cli/view/job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/base/error.h"
#include "cli/base/interrupt.h"

extern char** environ;

namespace dcli {

RenderJob::~RenderJob() { Stop(); }

bool RenderJob::Start(const std::vector<std::string>& argv, int total_frames, const std::string& output) {
    std::lock_guard<std::mutex> start(start_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_.state == "running") return false;
    lock.unlock();
    if (reader_.joinable()) reader_.join();  // the last child's reader, already at its end
    lock.lock();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Error("render", std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Nothing of ours (the listening socket, connections) goes to the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    SetChildSignalDefaults(&attr);  // ours are blocked and waited for by a thread
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw Error(argv[0], std::string("cannot start: ") + std::strerror(rc));
    }
    pid_ = pid;
    status_ = Status{"running", 0, total_frames, "", output};
    reader_ = std::thread([this, fd = fds[0]] { Follow(fd); });
    return true;
}

void RenderJob::Follow(int fd) {
    std::string line;
    auto take_line = [&] {
        if (line.empty()) return;
        int done = 0, total = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::sscanf(line.c_str(), "frame %d of %d", &done, &total) == 2) status_.done = done;
        status_.message = line;
        line.clear();
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' || buf[i] == '\r') take_line();
            else if (line.size() < 1000) line += buf[i];
        }
    }
    take_line();
    close(fd);
    int wstatus = 0;
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid = pid_;
    }
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = -1;
    const bool ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    status_.state = ok ? "done" : "failed";
    if (ok) status_.done = status_.total;
    else if (status_.message.empty())
        status_.message = WIFSIGNALED(wstatus) ? "stopped by signal " + std::to_string(WTERMSIG(wstatus))
                                               : "failed with status " + std::to_string(WEXITSTATUS(wstatus));
}

RenderJob::Status RenderJob::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void RenderJob::Stop() {
    std::lock_guard<std::mutex> start(start_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    if (reader_.joinable()) reader_.join();
}

}  // namespace dcli
