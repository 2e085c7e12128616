// One budget of busy threads for the whole process, and who decides each
// thread a frame uses. The budget is the machine's cores unless --threads
// sets it; no more threads are busy at once than it holds.
//
//   a frame's render      the host's row work on the pool (pool.h), on the
//                         calling thread's Share: every thread of the budget
//                         for one frame; in a sequence each worker's
//                         Split::row_threads, grown by RunShare as workers
//                         run out of frames
//   OpenEXR, C core       ChunkTasks(): a part's chunks as one task for each
//   (cli/exr/core/)       thread of the caller's share (every core while the
//                         share may grow), on the pool
//   OpenEXR, C++ library  its own pool for the process, ExrPoolThreads()
//                         threads: its callers only move bytes and wait
//   the image library     its pool, CodecThreads() (OnCodecThreads tells it):
//   (cli/codecs/library/) the threads no worker of a sequence owns
//   PNG, TIFF             the calling thread; a separate depth picture
//                         decodes beside the colour on the caller's share
//
// A sequence (Split, RunShare): one worker per thread of the budget, each
// reading, rendering and writing whole frames on a share of one thread, as
// many frames in flight as the memory limit holds; a worker that finds no
// frame left raises the others' share to the budget over the workers still
// at work, so the last frames' loops, decodes and encodes take the idle
// cores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "threads/pool.h"

namespace threads {

// The threads the process may keep busy: the machine's cores unless set
// (0: the machine's cores again).
int Budget();
void SetBudget(int threads);

// How a run of frames uses the budget.
struct Split {
    int workers = 1;      // frames read, rendered and written at once, one thread each
    int row_threads = 1;  // each frame's render: rows on this many threads (the worker's among them)
    int codec_threads = 1;  // the image library's pool for each decode or encode (1: on the calling thread only)
};

// The split for `frames` frames of about `frame_bytes` each in memory (0:
// unknown), no more of them in flight than `memory_limit` holds (0: no
// limit). One frame: rows and codecs on every thread of the budget. A
// sequence: frames in parallel, each render on a share of the budget.
Split SplitFor(size_t frames, uint64_t frame_bytes, uint64_t memory_limit);
// The same for a budget of `threads` of the caller's own (the Python
// module's calls render side by side, each with its own).
Split SplitFor(int threads, size_t frames, uint64_t frame_bytes, uint64_t memory_limit);

// The share the workers of a run render on (a live Share): each worker's
// row threads at first; as workers run out of frames, the frames still in
// flight take the threads they leave (the tail of a run would otherwise
// leave most cores idle for up to a frame's time).
class RunShare {
public:
    explicit RunShare(const Split& split);
    RunShare(const Split& split, int budget);  // of a budget of the caller's own
    const std::atomic<int>& live() const { return share_; }
    // A worker found no frame left: the workers still at work share the
    // budget (their loops joined by the pool's helpers at once). Returns
    // how many they are.
    int Leave();

private:
    std::atomic<int> share_;
    std::atomic<int> working_;
    int budget_;
};

// A codec's own tasks on the pool: how many to make and how they run.
struct Tasks {
    int count = 1;
    bool live = false;  // on the caller's live share: they start as it allows and helpers join as it grows
    void Run(int tasks, const std::function<void(int task)>& task) const;
};
// OpenEXR's C core decoding or encoding a part on the calling thread: a
// task for each thread of its share, or every core while the share may
// grow (the tasks it has no thread for yet find the chunks taken when, if
// ever, they start).
Tasks ChunkTasks();

// OpenEXR's C++ library's pool, one for the process and set once: the
// whole budget (0 for a budget of one: every file on its caller's thread).
// A thread that reads or writes a file through it only moves the bytes and
// waits while the pool codes the chunks, so the frames in flight share it
// and the decodes and encodes of a sequence's first and last frames use the
// cores the other workers leave idle (48 1080p EXR frames on 15 threads:
// 1.82 s with each frame coded on its worker alone, 1.69 s sharing the pool).
int ExrPoolThreads();

// The threads the codecs' own pools may use whose callers work beside them
// (the image library's), and a hook each such codec registers to be told
// (called at once with the current number, and again whenever it changes):
//     OnCodecThreads([api](int n) { api->set_threads(n); });
// (1: every file decoded and encoded on its caller's thread.)
int CodecThreads();
void SetCodecThreads(int threads);
void OnCodecThreads(std::function<void(int threads)> hook);

}  // namespace threads
