// Frame sequences: file-name patterns, the frames to render, a pipeline that
// reads ahead and writes behind while a frame renders, and progress.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/image_io.h"

namespace dcli {

// A name with a frame number in it: "shot.####.exr" or "shot.%04d.exr".
struct FramePattern {
    std::string prefix, suffix;
    int pad = 0;
    std::string Name(int frame) const;
};
// Nullopt when the name has no pattern.
std::optional<FramePattern> ParsePattern(const std::string& name);

// "A-B" or "A" (negative frames allowed as "-5--1"); a usage Error otherwise.
std::vector<int> ParseFrameRange(const std::string& option, const std::string& text);
// The frames on disk that match, in order.
std::vector<int> FramesOnDisk(const FramePattern& pattern);

// Progress on standard error: a line rewritten in place on a terminal
// (frame n of m, frames per second, time left), plain lines otherwise.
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

struct FrameJob {
    int frame = 0;
    Picture picture;
    std::shared_ptr<kvhost::Image> output;
};

// Runs read, render and write over the frames, overlapping them: while
// frame i renders on the calling thread, the next frames are read and the
// last ones written on their own threads. The frames are independent: one
// whose read, render or write throws is handed to `failed` (on the calling
// thread) and the others go on. Returns how many failed.
struct FrameStages {
    std::function<void(FrameJob&)> read, render, write;
    std::function<void(int frame, std::exception_ptr why)> failed;
};
int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name);

}  // namespace dcli
