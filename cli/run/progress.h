// A run's progress on standard error. On a terminal: a line rewritten in
// place (frame n of m, frames per second, time left). Otherwise, for logs
// and farm managers: a line per frame finished with a time stamp, the
// frame, how many of the run are done, and the frame's own file,
//     2025-01-31T12:00:03+0100 frame 7 done (3 of 48): /shots/out.0007.exr
// and a line a farm manager can parse whenever the whole percentage
// finished grows (failed frames count as finished):
//     PROGRESS: 6%
// With -v each frame's line tells its time, the frames in flight, its
// sliders and what was read (layout, colour spaces); with -q nothing but
// failed frames.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace dcli {

enum class Verbosity { Quiet, Normal, Verbose };

// One finished frame, as a run reports it.
struct FrameReport {
    int frame = 0;
    std::string output;
    double seconds = 0;   // its read, render and write
    int in_flight = 0;    // frames being worked on as it finished, itself among them
    std::string detail;   // what -v tells of it
};

class Progress {
public:
    // `numbered`: the frames are a sequence's (a single image's line names
    // no frame number).
    Progress(int total, Verbosity verbosity, bool numbered = true);
    Progress(int total, bool quiet) : Progress(total, quiet ? Verbosity::Quiet : Verbosity::Normal) {}
    void FrameDone(const FrameReport& report);  // from any thread
    void FrameDone(int frame, const std::string& output) { FrameDone(FrameReport{frame, output, 0, 0, ""}); }
    // A frame that failed: its one line, shown also when quiet.
    void FrameFailed(int frame, const std::string& why);
    void Finish();  // the closing summary line

private:
    void SayPercent();  // with both locks held

    std::mutex mutex_;  // frames finish on the writing threads
    int total_, done_ = 0, failed_ = 0, percent_ = -1;
    Verbosity verbosity_;
    bool numbered_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
};

// The wall clock as log lines stamp it: "2025-01-31T12:00:03+0100".
std::string TimeStamp();

// How many frames of how many a frame line says are done (the viewer
// follows a render by its lines); false for any other line.
bool ReadFrameLine(const std::string& line, int* done, int* total);

}  // namespace dcli
