/*
 * Decides how many frames run side by side within the thread budget and the memory limit, then
 * runs them. The plan from PlanBatch steers RunBatch, which either loops on the calling thread or
 * starts workers that draw frame numbers from one atomic counter. A mutex guards the count of
 * working threads and the first failure, while an atomic flag ends the drawing. The calling thread
 * polls for an interrupt and joins the workers before it reports a result.
 */
#include "python/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/base/memory.h"
#include "threads/pool.h"
#include "threads/threads.h"

namespace dpy {

BatchPlan PlanBatch(int threads, int64_t frames, uint64_t frame_bytes, bool alone) {
    if (alone) return {threads::Split{1, 1, 1}, 1, true};
    // More workers than cores would only load the module more times over.
    const int budget = threads > 0 ? std::min(threads, threads::Cores()) : threads::Cores();
    // A batch of no frames is planned as one, so the split is not asked for zero.
    const threads::Split split =
        threads::SplitFor(budget, size_t(std::max<int64_t>(frames, 1)), frame_bytes, dcli::MemoryLimit());
    return {split, budget};
}

bool RunBatch(int64_t frames, const BatchPlan& plan, const std::function<void(const std::atomic<int>&)>& prepare,
              const std::function<void(int, int64_t)>& render, const std::function<bool()>& interrupted) {
    if (plan.here) {
        const threads::Share on(1);
        for (int64_t frame = 0; frame < frames; ++frame) {
            if (interrupted()) return false;
            render(0, frame);
        }
        return true;
    }
    threads::RunShare share(plan.split, plan.budget);
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;  // what follows
    std::condition_variable finished;
    int working = plan.split.workers;
    std::exception_ptr failure;
    // Runs before a worker exists, so a throw here leaves no thread to join.
    prepare(share.live());

    auto work = [&](int worker) {
        // Loops a worker asks for outside its host (the copies in and out)
        // keep to its share too.
        const threads::Share on(share.live());
        bool ran_out = false;
        while (!stop.load(std::memory_order_relaxed)) {
            // No number is drawn twice: with 3 frames and 2 workers the draws run from 0 to 4, and
            // drawing 3 or 4 ends a worker.
            const int64_t frame = next.fetch_add(1);
            if (frame >= frames) {
                ran_out = true;
                break;
            }
            try {
                render(worker, frame);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
                stop.store(true);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        --working;
        // The frames still in flight take the threads this worker leaves
        // (a batch's last frames would otherwise each keep to one share).
        if (ran_out) share.Leave();
        finished.notify_all();
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < plan.split.workers; ++w) workers.emplace_back(work, w);

    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (working > 0) {
            if (finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return working == 0; })) break;
            // Unlocked while asking, so that a slow answer does not hold up workers that need the
            // mutex to record a failure or sign off.
            lock.unlock();
            const bool asked = !stopped && interrupted();
            lock.lock();
            if (asked) {
                stopped = true;
                stop.store(true);
            }
        }
    }
    for (std::thread& t : workers) t.join();
    // A failure outranks an interrupt: with both, the exception is thrown and false is not
    // returned.
    if (failure) std::rethrow_exception(failure);
    return !stopped;
}

}  // namespace dpy
