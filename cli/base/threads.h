// One budget of busy threads for the whole process. The command splits it
// between frames in flight (a sequence) and the rows of each frame's render,
// and tells the codecs with thread pools of their own (the image library's,
// OpenEXR's) how many threads they may use, so that no more threads are
// busy at once than the machine has cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dcli {

// The threads the process may keep busy: the machine's cores unless set
// (0: the machine's cores again).
int ThreadBudget();
void SetThreadBudget(int threads);

// How a run of frames uses the budget.
struct ThreadSplit {
    int workers = 1;      // frames read, rendered and written at once, one thread each
    int row_threads = 1;  // each frame's render: rows on this many threads (the worker's among them)
    int codec_threads = 1;  // the image library's pool for each decode or encode (1: on the calling thread only)
};

// The split for `frames` frames of about `frame_bytes` each in memory (0:
// unknown), no more of them in flight than `memory_limit` holds (0: no
// limit). One frame: rows and codecs on every thread of the budget. A
// sequence: frames in parallel, each render on a share of the budget.
ThreadSplit SplitFor(size_t frames, uint64_t frame_bytes, uint64_t memory_limit);
// The same for a budget of `threads` of its own (a caller that renders
// beside others, as the Python module's calls may).
ThreadSplit SplitFor(int threads, size_t frames, uint64_t frame_bytes, uint64_t memory_limit);

// The threads the codecs' own pools may use whose callers work beside them
// (the image library's), and a hook each such codec registers to be told
// (called at once with the current number, and again whenever it changes):
//     OnCodecThreads([api](int n) { api->set_threads(n); });
// (1: every file decoded and encoded on its caller's thread.) OpenEXR's
// pool, whose callers wait for it, is shared by every frame and takes the
// whole budget (exr_read.cpp).
int CodecThreads();
void SetCodecThreads(int threads);
void OnCodecThreads(std::function<void(int threads)> hook);


}  // namespace dcli
