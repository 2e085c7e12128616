#include "cli/run/run_frames.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/base/memory.h"
#include "kvhost/image.h"
#include "threads/threads.h"

namespace dcli {

namespace {

// What one frame in flight takes in memory, from its read views: the host's
// images in and out, and the decoders' and encoders' buffers beside them
// (measured: about 200 MB for a 1080p float frame of five channels).
uint64_t FrameBytes(const Frame& frame) {
    uint64_t bytes = 0;
    for (const Picture& pic : frame.views) {
        if (!pic.image) continue;
        const uint64_t pixels = uint64_t(pic.image->width()) * uint64_t(pic.image->height());
        bytes += pixels * (2 * (pic.image->bits() == 8 ? 4 : 16) + 72);
    }
    return bytes;
}

}  // namespace

int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name) {
    std::mutex mutex;  // the next frame to take, and the failures
    size_t next = 0;
    int failures = 0;
    std::atomic<int> in_flight{0};  // frames taken and not yet finished
    using Clock = std::chrono::steady_clock;
    struct Landed {  // a frame in flight no more, however its work ends
        std::atomic<int>& n;
        ~Landed() { --n; }
    };
    auto fail = [&](int frame) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        stages.failed(frame, std::current_exception());
    };
    auto finish = [&](FrameJob& job, Clock::time_point start) {
        stages.render(job);
        stages.write(job);
        progress.FrameDone({job.frame, output_name(job.frame),
                            std::chrono::duration<double>(Clock::now() - start).count(), in_flight.load(),
                            job.detail});
    };

    // The first frame that reads, read with every codec thread, tells how
    // large a frame is.
    threads::SetCodecThreads(threads::SplitFor(1, 0, 0).codec_threads);
    std::optional<FrameJob> first;
    Clock::time_point first_start;
    while (!first && next < frames.size()) {
        FrameJob job;
        job.frame = frames[next++];
        first_start = Clock::now();
        ++in_flight;
        try {
            stages.read(job);
            first = std::move(job);
        } catch (...) {
            --in_flight;
            fail(job.frame);
        }
    }
    if (!first) return failures;
    const threads::Split split = threads::SplitFor(frames.size() - next + 1, FrameBytes(first->input), MemoryLimit());
    threads::RunShare share(split);  // Leave() under the mutex
    stages.prepare(split.workers, share.live());
    threads::SetCodecThreads(split.codec_threads);

    auto work = [&](int worker, std::optional<FrameJob> job) {
        // The host's loops asked for by reading and writing (a fill, a scan)
        // keep to the worker's share too.
        const threads::Share on(share.live());
        for (;;) {
            Clock::time_point start = first_start;  // the first frame was taken before the workers
            if (!job) {
                int others = -1;  // set when no frame is left: the workers still at work
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (next >= frames.size()) {
                        others = share.Leave();
                    } else {
                        job.emplace();
                        job->frame = frames[next++];
                        start = Clock::now();
                        ++in_flight;
                    }
                }
                if (others >= 0) {
                    // Memory the frames left behind, this worker's part of
                    // it, freed while the others still work (the exit frees
                    // the rest).
                    if (others > 0) {
                        kvhost::ReleaseCachedBlocks(double(others) / (others + 1));
                        ReturnFreeMemory();
                    }
                    return;
                }
            }
            const Landed landed{in_flight};
            job->worker = worker;
            try {
                if (job->input.views.empty()) stages.read(*job);  // outside the lock
                finish(*job, start);
            } catch (...) {
                fail(job->frame);
            }
            job.reset();
        }
    };
    if (split.workers == 1) {
        work(0, std::move(first));
        return failures;
    }
    std::vector<std::thread> workers;
    workers.emplace_back(work, 0, std::move(first));
    for (int w = 1; w < split.workers; ++w) workers.emplace_back(work, w, std::nullopt);
    for (std::thread& t : workers) t.join();
    return failures;
}

}  // namespace dcli
