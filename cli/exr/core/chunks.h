// What the reader's and the writer's chunk tasks share: a part's chunks
// handed out in order to tasks on the caller's threads, and the state a
// task keeps from one chunk to the next behind the library's pipeline.
#pragma once

#include <OpenEXR/openexr.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "cli/exr/core/error.h"
#include "cli/exr/core/part.h"
#include "cli/exr/core/tasks.h"

namespace dcli::exr {

// A task's state between chunks: the chunk at hand, whether its pipeline is
// set up, and why the chunk failed.
struct ChunkWork {
    ChunkRect rect;
    bool started = false;
    std::string problem;
    int failed_chunk = -1;  // the chunk `problem` is about, when not the one at hand

    // Takes up chunk `index` of the part.
    void Begin(const PartLayout& layout, int index) {
        rect = layout.Chunk(index);
        problem.clear();
        failed_chunk = -1;
        ForgetMessage();
    }
    bool Fail(const std::string& why) {
        problem = why;
        return false;
    }
};

// Runs body() for one of the pipeline's steps, which the library calls
// from C: nothing may leave it by an exception.
template <class Body>
exr_result_t Guarded(ChunkWork& work, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        work.problem = "not enough memory";
        return EXR_ERR_OUT_OF_MEMORY;
    }
}

// Chunks 0 .. chunks - 1 taken in order by up to threads.count tasks, each
// of which makes its Task (from `plan`) and calls task.Do(i), which says
// false with task.problem set (and task.failed_chunk, if another chunk
// failed) for a chunk that fails. Throws CoreError with
// the first failed chunk's problem, named by `subject` and `layout`.
template <class Task, class Plan>
void ForEachChunk(const Threads& threads, const Plan& plan, const PartLayout& layout, const std::string& subject) {
    const int chunks = layout.chunks;
    std::atomic<int> next{0};
    FirstFailure failure;
    threads.Run(std::clamp(threads.count, 1, chunks), [&](int) {
        try {
            Task task(plan);
            for (int i; !failure.failed() && (i = next++) < chunks;) {
                if (task.Do(i)) continue;
                const int failed = task.failed_chunk >= 0 ? task.failed_chunk : i;
                failure.Record(failed, subject + ": " + layout.Describe(layout.Chunk(failed)) + ": " + task.problem);
            }
        } catch (...) {
            failure.Record(-1, subject + ": not enough memory");
        }
    });
    failure.ThrowIfFailed();
}

}  // namespace dcli::exr
