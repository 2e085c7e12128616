#include "threads/threads.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace threads {
namespace {

std::mutex mutex;
int budget = 0;  // 0: the machine's cores
int codec_threads = 0;  // 0: the whole budget
std::vector<std::function<void(int)>>& Hooks() {
    static std::vector<std::function<void(int)>> hooks;
    return hooks;
}

// Under the mutex.
int BudgetNow() { return budget > 0 ? budget : Cores(); }
int CodecThreadsNow() { return codec_threads > 0 ? codec_threads : BudgetNow(); }

}  // namespace

int Budget() {
    std::lock_guard<std::mutex> lock(mutex);
    return BudgetNow();
}

void SetBudget(int threads) {
    std::lock_guard<std::mutex> lock(mutex);
    budget = std::max(0, threads);
}

Split SplitFor(size_t frames, uint64_t frame_bytes, uint64_t memory_limit) {
    return SplitFor(Budget(), frames, frame_bytes, memory_limit);
}

Split SplitFor(int threads, size_t frames, uint64_t frame_bytes, uint64_t memory_limit) {
    threads = std::max(1, threads);
    Split s;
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

RunShare::RunShare(const Split& split) : RunShare(split, Budget()) {}

RunShare::RunShare(const Split& split, int budget)
    : share_(split.row_threads), working_(split.workers),
      budget_(std::max(budget, split.workers * split.row_threads)) {}

int RunShare::Leave() {
    const int others = --working_;
    if (others > 0) {
        share_.store(std::max(1, budget_ / others), std::memory_order_seq_cst);
        Share::Grown();
    }
    return others;
}

void Tasks::Run(int tasks, const std::function<void(int)>& task) const {
    ParallelFor(tasks, [&](int64_t i) { task(int(i)); }, live ? 0 : tasks);
}

Tasks ChunkTasks() { return {Share::Reach(), Share::Grows()}; }

int ExrPoolThreads() {
    const int n = Budget();
    return n <= 1 ? 0 : n;
}

int CodecThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return CodecThreadsNow();
}

void SetCodecThreads(int threads) {
    std::vector<std::function<void(int)>> hooks;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        codec_threads = std::max(0, threads);
        n = CodecThreadsNow();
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

}  // namespace threads
