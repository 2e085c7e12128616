/*
 * Runs one child process at a time and turns its output into a status that other threads can poll.
 * Start launches the child and a reader thread, where Follow takes lines from the pipe until it
 * closes, reaps the child and settles the state as done or failed. One mutex keeps Start and Stop
 * apart; a second guards the status and pid they share with the reader.
 */
#include "cli/view/job.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/base/spawn.h"
#include "cli/run/progress.h"

namespace dcli {

RenderJob::~RenderJob() { Stop(); }

bool RenderJob::Start(const std::vector<std::string>& argv, int total_frames, const std::string& output) {
    std::lock_guard<std::mutex> start(start_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (status_.state == "running") return false;
    // Follow needs mutex_ for its last update, so joining with it held could deadlock.
    // start_mutex_ still keeps another Start out.
    lock.unlock();
    if (reader_.joinable()) reader_.join();  // the last child's reader, already at its end
    lock.lock();

    const Child child = StartProgram(argv, ChildOutput::kOnePipe);
    pid_ = child.pid;
    status_ = Status{"running", 0, total_frames, "", output};
    reader_ = std::thread([this, fd = child.out] { Follow(fd); });
    return true;
}

void RenderJob::Follow(int fd) {
    std::string line;
    auto take_line = [&] {
        if (line.empty()) return;
        int done = 0, total = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ReadFrameLine(line, &done, &total)) status_.done = done;
        status_.message = line;
        line.clear();
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // A carriage return ends a line too, so progress redrawn in place is seen; "\r\n"
            // counts once, as take_line skips the empty line. Bytes past 1000 are dropped until
            // the next break.
            if (buf[i] == '\n' || buf[i] == '\r') take_line();
            else if (line.size() < 1000) line += buf[i];
        }
    }
    take_line();
    close(fd);
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid = pid_;
    }
    // Waited for without mutex_, so status() still answers and Stop can still signal a child that
    // closed its output but runs on.
    const ChildEnd end = WaitForChild(pid);
    std::lock_guard<std::mutex> lock(mutex_);
    pid_ = -1;
    const bool ok = end.status == 0;
    status_.state = ok ? "done" : "failed";
    if (ok) status_.done = status_.total;
    else if (status_.message.empty())
        status_.message = end.signal ? "stopped by signal " + std::to_string(end.signal)
                                     : "failed with status " + std::to_string(end.status);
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
