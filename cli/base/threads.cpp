#include "cli/base/threads.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace dcli {
namespace {

std::mutex mutex;
int budget = 0;  // 0: the machine's cores
int codec_threads = 0;  // 0: the whole budget
std::vector<std::function<void(int)>>& Hooks() {
    static std::vector<std::function<void(int)>> hooks;
    return hooks;
}

int Cores() {
    static const int n = std::max(1, int(std::thread::hardware_concurrency()));  // read from /sys each time
    return n;
}

}  // namespace

int ThreadBudget() {
    std::lock_guard<std::mutex> lock(mutex);
    return budget > 0 ? budget : Cores();
}

void SetThreadBudget(int threads) {
    std::lock_guard<std::mutex> lock(mutex);
    budget = std::max(0, threads);
}

ThreadSplit SplitFor(size_t frames, uint64_t frame_bytes, uint64_t memory_limit) {
    return SplitFor(ThreadBudget(), frames, frame_bytes, memory_limit);
}

ThreadSplit SplitFor(int threads, size_t frames, uint64_t frame_bytes, uint64_t memory_limit) {
    threads = std::max(1, threads);
    ThreadSplit s;
    if (frames <= 1) {
        s.workers = 1;
        s.row_threads = threads;
        s.codec_threads = threads;
        return s;
    }
    // Frames are independent while rows share a frame's passes and wait at
    // their barriers: a frame per thread is the fastest (measured: 48 1080p
    // EXR frames on 15 threads, 7 frames of 2 threads 3.7 s, 15 of one 2.7 s),
    // its decode and encode on its worker's thread alone. With fewer frames
    // than threads, each render takes a share of the rest. Frames in flight
    // also fit in memory.
    int workers = threads;
    workers = int(std::min<size_t>(size_t(workers), frames));
    if (frame_bytes > 0 && memory_limit > 0)
        workers = int(std::clamp<uint64_t>(memory_limit / frame_bytes, 1, uint64_t(workers)));
    s.workers = workers;
    s.row_threads = std::max(1, threads / workers);
    // Fewer frames than threads (memory holds no more): the codecs' shared
    // pools take the threads no worker owns, so decodes and encodes do not
    // leave them idle.
    s.codec_threads = workers < threads ? std::max(1, threads - workers) : 1;
    return s;
}

int CodecThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return codec_threads > 0 ? codec_threads : (budget > 0 ? budget : Cores());
}

void SetCodecThreads(int threads) {
    std::vector<std::function<void(int)>> hooks;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        codec_threads = std::max(0, threads);
        n = codec_threads > 0 ? codec_threads : (budget > 0 ? budget : Cores());
        hooks = Hooks();
    }
    for (const auto& h : hooks) h(n);
}

void OnCodecThreads(std::function<void(int)> hook) {
    const int n = CodecThreads();
    hook(n);
    std::lock_guard<std::mutex> lock(mutex);
    Hooks().push_back(std::move(hook));
}


}  // namespace dcli
