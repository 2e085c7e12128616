// A batch of frames on every core, as the command renders a sequence:
// frames side by side, one a worker, each render's rows on a share of the
// thread budget that grows as the last frames are left alone; the calling
// thread only watches, so that an interrupt is seen between frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "threads/threads.h"

namespace dpy {

struct BatchPlan {
    threads::Split split;  // frames rendered at once, each render's rows at first
    int budget = 1;        // the threads the batch may keep busy
    bool here = false;     // every frame on the calling thread, one after another
};

// The split of `threads` (0: every core) between `frames` frames of about
// `frame_bytes` each, no more of them in flight than the memory limit holds.
// `alone`: the process has no threads but the caller's to render on (it
// was forked), and the frames render `here`.
BatchPlan PlanBatch(int threads, int64_t frames, uint64_t frame_bytes, bool alone);

// Renders frames 0 .. frames-1: `prepare(share)` once, with the live share
// each worker's renders take their rows from (threads::Share; it lives
// until RunBatch returns), then render(worker, frame) for every
// frame on `plan.split.workers` threads (`here`: no share, no worker: each
// frame on the calling thread, `interrupted()` asked between them). `interrupted()` is called on the
// calling thread every few milliseconds while they work; once it says
// yes, no frame is started and RunBatch returns false when the frames in
// flight are done. The first failure stops the batch the same way and is
// thrown.
bool RunBatch(int64_t frames, const BatchPlan& plan, const std::function<void(const std::atomic<int>&)>& prepare,
              const std::function<void(int worker, int64_t frame)>& render, const std::function<bool()>& interrupted);

}  // namespace dpy
