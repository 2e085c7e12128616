/*
 * Runs tasks through the caller's runner when one is set, else on the pool, and keeps one failure
 * message under a mutex.
 */
#include "cli/exr/core/tasks.h"

#include <algorithm>

#include "cli/exr/core/error.h"
#include "threads/pool.h"

namespace dcli::exr {

void Threads::Run(int tasks, const std::function<void(int)>& task) const {
    if (run)
        run(tasks, task);
    else
        threads::ParallelFor(tasks, [&](int64_t i) { task(int(i)); }, std::max(1, count));
}

void FirstFailure::Record(int chunk, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failures in chunks 7, 3 and then 5 leave chunk 3's message.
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
