// The frames of a run on the process's thread budget: a bounded set of
// workers, each reading, rendering and writing whole frames through its
// own session, as many frames in flight as the memory limit holds.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/run/progress.h"

namespace dcli {

struct FrameJob {
    int frame = 0;
    int worker = 0;                                      // which of the run's workers carries the frame
    Frame input;                                         // every view read
    std::vector<RenderedView> output;                    // one render per view
    std::string detail;                                  // what -v tells of the frame, set by the stages
};

// Read, render and write of one frame. `prepare` is called once before any
// frame, with the number of workers (each renders on its own, through its
// own session) and the row threads each render gets: a number that grows
// as the last frames are left alone (a session's host follows it, see
// kvhost::Host::ShareThreads) and that lives until RunFrames returns.
struct FrameStages {
    std::function<void(int workers, const std::atomic<int>& row_threads)> prepare;
    std::function<void(FrameJob&)> read, render, write;
    std::function<void(int frame, std::exception_ptr why)> failed;
    // What the render of a frame holds beside its views' pictures (a
    // layered render's canvas and layers); null: nothing more.
    std::function<uint64_t(const Frame&)> render_bytes;
};

// Runs the frames through the process's thread budget (threads/threads.h). One
// frame: read, rendered on every core, written. A sequence: the first frame
// is read alone to learn a frame's size; then a bounded set of workers,
// each taking the next frame and reading, rendering (rows on its share of
// the budget) and writing it, so that never more threads are busy than the
// budget holds nor more frames in memory than the memory limit (memory.h).
// A worker that finds no frame left leaves its threads to the frames still
// in flight: their loops, decodes and encodes take the budget between them.
// The frames are independent: one whose read, render or write throws is
// handed to `failed` (one call at a time) and the others go on. Returns how
// many failed.
int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name);

}  // namespace dcli
