// The viewer's "Render": `defocara render` run as a child process (an
// argument vector, never a shell), its progress read from what it prints.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dcli {

class RenderJob {
public:
    RenderJob() = default;
    ~RenderJob();  // a child still running is stopped
    RenderJob(const RenderJob&) = delete;
    RenderJob& operator=(const RenderJob&) = delete;

    struct Status {
        std::string state = "idle";  // idle, running, done, failed
        int done = 0, total = 0;     // frames
        std::string message;         // the child's last line
        std::string output;
    };

    // Starts argv (cli/base/spawn.h); false when a job still runs.
    // Throws Error when the child cannot be started.
    bool Start(const std::vector<std::string>& argv, int total_frames, const std::string& output);
    Status status();
    void Stop();  // ends a running child and waits for it

private:
    void Follow(int fd);  // on the reader thread until the child ends

    std::mutex start_mutex_;  // one Start or Stop at a time
    std::mutex mutex_;        // the status and the child's id
    Status status_;
    pid_t pid_ = -1;
    std::thread reader_;
};

}  // namespace dcli
