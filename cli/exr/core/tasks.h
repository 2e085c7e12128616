// How the chunks of a part are spread over threads: the caller says how
// tasks run (threads::ChunkTasks, the caller's share of the budget), or they
// run on the process's pool (threads/pool.h), so many at a time.
#pragma once

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <string>

namespace dcli::exr {

// Runs task(0) .. task(count - 1), each once, as many at a time as it likes,
// and returns when all have returned. The tasks throw nothing.
using RunTasks = std::function<void(int count, const std::function<void(int task)>& task)>;

// A part's chunks decoded or encoded by `count` tasks at once, each taking
// the next chunk not yet taken; `run` runs them (empty: on the pool, `count`
// at a time, the caller's thread among them).
struct Threads {
    int count = 1;
    RunTasks run;
    void Run(int tasks, const std::function<void(int task)>& task) const;
};

// The failure of the lowest-numbered chunk among those that failed. Tasks
// take chunks in order and stop taking them after a failure, so every chunk
// before a failed one has been taken and finished: the message is that of
// the first chunk that fails, whatever the threads.
class FirstFailure {
public:
    void Record(int chunk, const std::string& message);
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Throws CoreError with the message, if a chunk failed.
    void ThrowIfFailed();

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    int chunk_ = INT_MAX;
    std::string message_;
};

}  // namespace dcli::exr
