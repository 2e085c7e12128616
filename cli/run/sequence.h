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

#include "cli/frames/frame.h"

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
    int worker = 0;                                      // which of the run's workers carries the frame
    Frame input;                                         // every view read
    std::vector<std::shared_ptr<kvhost::Image>> output;  // one render per view
};

// Read, render and write of one frame. `prepare` is called once before any
// frame, with the number of workers (each renders on its own, through its
// own session) and the row threads each render gets.
struct FrameStages {
    std::function<void(int workers, int row_threads)> prepare;
    std::function<void(FrameJob&)> read, render, write;
    std::function<void(int frame, std::exception_ptr why)> failed;
};

// Runs the frames through the process's thread budget (threads.h). One
// frame: read, rendered on every core, written. A sequence: the first frame
// is read alone to learn a frame's size; then a bounded set of workers,
// each taking the next frame and reading, rendering (rows on its share of
// the budget) and writing it, so that never more threads are busy than the
// budget holds nor more frames in memory than the memory limit (memory.h).
// The frames are independent: one whose read, render or write throws is
// handed to `failed` (one call at a time) and the others go on. Returns how
// many failed.
int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name);

}  // namespace dcli
