#include "kvhost/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvhost {
namespace {

thread_local bool t_pool_thread = false;

inline void Pause() {
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// A frame goes through a dozen parallel loops in quick succession: a worker
// (and a caller waiting for its helpers) spins this many pauses, a few tens
// of microseconds, before it sleeps, so that the next loop rarely has to
// wake anyone.
constexpr int kSpins = 2000;

// One ParallelFor call: its indices handed out in chunks through an atomic
// counter, to the caller and to the workers that join it.
struct Job {
    LoopBody body;
    void* context;
    int64_t n;
    int64_t chunk;
    int wanted;                     // helpers it can use
    int joined = 0;                 // helpers that took it (under the pool's mutex)
    std::atomic<int64_t> next{0};
    std::atomic<int32_t> err{0};
    std::atomic<int> active{0};     // helpers inside Run (changed under the pool's mutex)
    std::condition_variable done;   // the caller waits here for the last helper

    void Run() {
        for (;;) {
            if (err.load(std::memory_order_relaxed)) return;
            const int64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= n) return;
            const int64_t end = std::min(n, begin + chunk);
            for (int64_t i = begin; i < end; ++i)
                if (int32_t e = body(context, i)) {
                    int32_t expected = 0;
                    err.compare_exchange_strong(expected, e);
                    return;
                }
        }
    }
    bool Exhausted() const {
        return next.load(std::memory_order_relaxed) >= n || err.load(std::memory_order_relaxed);
    }
};

// A fixed set of workers; a job is open while it can take more helpers.
class Pool {
public:
    explicit Pool(int n) {
        open_.reserve(64);
        for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int size() const { return int(workers_.size()); }

    int32_t Run(Job& job) {
        if (job.wanted > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                open_.push_back(&job);
                open_count_.fetch_add(1, std::memory_order_release);
            }
            if (job.wanted >= size()) wake_.notify_all();
            else
                for (int i = 0; i < job.wanted; ++i) wake_.notify_one();
        }
        job.Run();  // the calling thread works too
        if (job.wanted > 0) {
            // Close the job to latecomers, then wait for the helpers inside it.
            for (int s = 0; s < kSpins && job.active.load(std::memory_order_acquire); ++s) Pause();
            std::unique_lock<std::mutex> lock(mutex_);
            Close(&job);
            job.done.wait(lock, [&] { return job.active.load(std::memory_order_relaxed) == 0; });
        }
        return job.err.load();
    }

private:
    void Close(Job* job) {  // under mutex_
        auto it = std::find(open_.begin(), open_.end(), job);
        if (it == open_.end()) return;
        open_.erase(it);
        open_count_.fetch_sub(1, std::memory_order_relaxed);
    }

    void Work() {
        t_pool_thread = true;
        for (;;) {
            for (int s = 0; s < kSpins && open_count_.load(std::memory_order_acquire) == 0 &&
                            !stop_.load(std::memory_order_relaxed);
                 ++s)
                Pause();
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_.load() || !open_.empty(); });
                if (stop_.load()) return;
                job = open_.back();
                job->active.fetch_add(1, std::memory_order_relaxed);
                if (++job->joined >= job->wanted || job->Exhausted()) Close(job);
            }
            job->Run();
            std::lock_guard<std::mutex> lock(mutex_);
            // The caller cannot leave before it holds the mutex, so the job
            // outlives this notification.
            if (job->active.fetch_sub(1, std::memory_order_acq_rel) == 1) job->done.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job*> open_;
    std::atomic<int> open_count_{0};
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
};

Pool& ThePool() {
    static Pool pool(std::max(1, HardwareThreads() - 1));
    return pool;
}

}  // namespace

int HardwareThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

bool OnPoolThread() { return t_pool_thread; }

int32_t RunParallel(int64_t n, LoopBody body, void* context, int threads) {
    if (n <= 0) return 0;
    if (threads <= 0) threads = HardwareThreads();
    // On a pool thread the loop runs here: waiting for the pool from inside
    // it could wait for ever.
    if (threads == 1 || n == 1 || t_pool_thread) {
        for (int64_t i = 0; i < n; ++i)
            if (int32_t err = body(context, i)) return err;
        return 0;
    }
    Pool& pool = ThePool();
    Job job;
    job.body = body;
    job.context = context;
    job.n = n;
    job.chunk = std::max<int64_t>(1, n / (int64_t(threads) * 8));
    const int64_t chunks = (n + job.chunk - 1) / job.chunk;
    job.wanted = int(std::min<int64_t>({threads - 1, pool.size(), chunks - 1}));
    return pool.Run(job);
}

}  // namespace kvhost
