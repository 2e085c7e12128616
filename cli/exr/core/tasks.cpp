#include "cli/exr/core/tasks.h"

#include "cli/exr/core/error.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dcli::exr {

RunTasks ThreadTasks(int threads) {
    return [threads](int count, const std::function<void(int)>& task) {
        std::atomic<int> next{0};
        auto work = [&] {
            for (int t; (t = next++) < count;) task(t);
        };
        std::vector<std::thread> helpers;
        const int n = std::min(std::max(threads, 1), count);
        try {
            for (int i = 1; i < n; ++i) helpers.emplace_back(work);
        } catch (...) {
            // No more threads to be had: those started and this one do the rest.
        }
        work();
        for (std::thread& h : helpers) h.join();
    };
}

void Threads::Run(int tasks, const std::function<void(int)>& task) const {
    if (run)
        run(tasks, task);
    else
        ThreadTasks(count)(tasks, task);
}

void FirstFailure::Record(int chunk, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunk < chunk_) {
        chunk_ = chunk;
        message_ = message;
    }
    failed_.store(true, std::memory_order_release);
}

void FirstFailure::ThrowIfFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunk_ != INT_MAX) throw CoreError(message_);
}

}  // namespace dcli::exr
