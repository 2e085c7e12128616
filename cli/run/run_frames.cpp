#include "cli/run/run_frames.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/base/memory.h"
#include "cli/exr/exr.h"
#include "kvhost/image.h"
#include "threads/threads.h"

namespace dcli {

namespace {

// What one frame in flight takes in memory, from its read views: the host's
// images in and out, and the decoders' and encoders' buffers beside them
// (measured: about 200 MB for a 1080p float frame of five channels); and an
// OpenEXR file's headers with their copies.
uint64_t FrameBytes(const Frame& frame) {
    uint64_t bytes = frame.exr ? frame.exr->held_header_bytes : 0;
    for (const Picture& pic : frame.views) {
        if (!pic.image) continue;
        const uint64_t pixels = uint64_t(pic.image->width()) * uint64_t(pic.image->height());
        bytes += pixels * (2 * (pic.image->bits() == 8 ? 4 : 16) + 72);
    }
    return bytes;
}

using Clock = std::chrono::steady_clock;

// One run's frames and the rules of taking them. The mutex guards the next
// frame to take, the failures (so that `failed` is called one at a time)
// and the workers' leaving; a frame is read, rendered and written outside
// it.
class Scheduler {
public:
    Scheduler(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name)
        : frames_(frames), stages_(stages), progress_(progress), output_name_(output_name) {}

    int Run() {
        std::optional<FrameJob> first = ReadFirst();
        if (!first) return failures_;
        const threads::Split split =
            threads::SplitFor(frames_.size() - next_ + 1, FrameBytes(first->input), MemoryLimit());
        share_.emplace(split);
        stages_.prepare(split.workers, share_->live());
        threads::SetCodecThreads(split.codec_threads);
        if (split.workers == 1) {
            Work(0, std::move(first));
            return failures_;
        }
        std::vector<std::thread> workers;
        workers.emplace_back(&Scheduler::Work, this, 0, std::move(first));
        for (int w = 1; w < split.workers; ++w) workers.emplace_back(&Scheduler::Work, this, w, std::nullopt);
        for (std::thread& t : workers) t.join();
        return failures_;
    }

private:
    struct Landed {  // a frame in flight no more, however its work ends
        std::atomic<int>& n;
        ~Landed() { --n; }
    };

    // The first frame that reads, read alone with every codec thread: it
    // tells how large a frame is. Frames that fail to read before it are
    // handed to `failed`.
    std::optional<FrameJob> ReadFirst() {
        threads::SetCodecThreads(threads::SplitFor(1, 0, 0).codec_threads);
        while (next_ < frames_.size()) {
            FrameJob job;
            job.frame = frames_[next_++];
            first_start_ = Clock::now();
            ++in_flight_;
            try {
                stages_.read(job);
                return job;
            } catch (...) {
                --in_flight_;
                Fail(job.frame);
            }
        }
        return std::nullopt;
    }

    // The next frame for a worker, taken when it is; none left: the worker
    // leaves and the others' share grows, `others` the workers still at work.
    std::optional<FrameJob> Take(Clock::time_point& start, int& others) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= frames_.size()) {
            others = share_->Leave();
            return std::nullopt;
        }
        std::optional<FrameJob> job(std::in_place);
        job->frame = frames_[next_++];
        start = Clock::now();
        ++in_flight_;
        return job;
    }

    void Fail(int frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failures_;
        stages_.failed(frame, std::current_exception());
    }

    // A worker: frames until none is left, starting with `job` if given.
    void Work(int worker, std::optional<FrameJob> job) {
        // The host's loops asked for by reading and writing (a fill, a scan)
        // keep to the worker's share too.
        const threads::Share on(share_->live());
        for (;;) {
            Clock::time_point start = first_start_;  // the first frame was taken before the workers
            if (!job) {
                int others = 0;
                job = Take(start, others);
                if (!job) {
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
            const Landed landed{in_flight_};
            job->worker = worker;
            try {
                if (job->input.views.empty()) stages_.read(*job);
                stages_.render(*job);
                stages_.write(*job);
                progress_.FrameDone({job->frame, output_name_(job->frame),
                                     std::chrono::duration<double>(Clock::now() - start).count(), in_flight_.load(),
                                     job->detail});
            } catch (...) {
                Fail(job->frame);
            }
            job.reset();
        }
    }

    const std::vector<int>& frames_;
    const FrameStages& stages_;
    Progress& progress_;
    const std::function<std::string(int)>& output_name_;
    Clock::time_point first_start_;
    std::optional<threads::RunShare> share_;  // the workers' share, once the first frame is read

    std::mutex mutex_;
    size_t next_ = 0;  // the next frame to take
    int failures_ = 0;
    std::atomic<int> in_flight_{0};  // frames taken and not yet finished
};

}  // namespace

int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name) {
    return Scheduler(frames, stages, progress, output_name).Run();
}

}  // namespace dcli
