// A run's progress on standard error: a line rewritten in place on a
// terminal (frame n of m, frames per second, time left), plain lines
// otherwise, and one line for each failed frame.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace dcli {

class Progress {
public:
    Progress(int total, bool quiet);
    void FrameDone(const std::string& output);  // from any thread
    // A frame that failed: its one line, shown also when quiet.
    void FrameFailed(int frame, const std::string& why);
    void Finish();  // the closing summary line

private:
    std::mutex mutex_;  // frames finish on the writing threads
    int total_, done_ = 0, failed_ = 0;
    bool quiet_, tty_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace dcli
