#include "kvhost/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kvhost {
namespace {

// A fixed set of workers fed with jobs; a job is one ParallelFor call whose
// indices are handed out in chunks through an atomic counter.
class Pool {
public:
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int size() const { return int(workers_.size()); }

    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (stop_ && tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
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

int32_t ParallelFor(int64_t n, const std::function<int32_t(int64_t)>& body, int threads) {
    if (n <= 0) return 0;
    if (threads <= 0) threads = HardwareThreads();
    if (threads == 1 || n == 1) {
        for (int64_t i = 0; i < n; ++i)
            if (int32_t err = body(i)) return err;
        return 0;
    }
    struct Job {
        std::atomic<int64_t> next{0};
        std::atomic<int32_t> err{0};
        std::mutex mutex;
        std::condition_variable done_cv;
        int running = 0;
    } job;
    const int64_t chunk = std::max<int64_t>(1, n / (int64_t(threads) * 8));
    auto run = [&] {
        for (;;) {
            if (job.err.load(std::memory_order_relaxed)) break;
            int64_t begin = job.next.fetch_add(chunk);
            if (begin >= n) break;
            int64_t end = std::min(n, begin + chunk);
            for (int64_t i = begin; i < end; ++i) {
                if (int32_t e = body(i)) {
                    int32_t expected = 0;
                    job.err.compare_exchange_strong(expected, e);
                    break;
                }
            }
        }
    };
    Pool& pool = ThePool();
    const int helpers = std::min(threads - 1, pool.size());
    job.running = helpers;
    for (int i = 0; i < helpers; ++i)
        pool.Post([&] {
            run();
            std::lock_guard<std::mutex> lock(job.mutex);
            if (--job.running == 0) job.done_cv.notify_all();
        });
    run();  // the calling thread works too
    std::unique_lock<std::mutex> lock(job.mutex);
    job.done_cv.wait(lock, [&] { return job.running == 0; });
    return job.err.load();
}

}  // namespace kvhost
