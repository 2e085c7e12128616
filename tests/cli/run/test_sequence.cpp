// The command's frame pipeline under its thread budget (run under the
// thread sanitizer too: the suite's name matches its filter): every frame once,
// never more renders at once than the split allows nor more busy threads
// than the budget, and a failed frame reported alone while the others go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/base/memory.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/run_frames.h"
#include "threads/threads.h"
#include "threads/pool.h"

namespace {

struct Recorder {
    std::mutex mutex;
    std::multiset<int> read, rendered, written;
    std::atomic<int> busy{0}, most_busy{0};
    int workers = 0, row_threads = 0, prepared = 0;
    std::vector<std::pair<int, std::string>> failures;  // as handed to `failed`, one at a time
};

dcli::FrameStages Stages(Recorder& r, int fail_at = -1) {
    dcli::FrameStages s;
    s.failed = [&r](int frame, std::exception_ptr why) {
        try {
            std::rethrow_exception(why);
        } catch (const std::exception& e) {
            r.failures.emplace_back(frame, e.what());
        }
    };
    s.prepare = [&r](int workers, const std::atomic<int>& row_threads) {
        r.workers = workers;
        r.row_threads = row_threads.load();
        ++r.prepared;
    };
    s.read = [&r](dcli::FrameJob& job) {
        dcli::Picture pic;
        pic.image = std::make_shared<kvhost::Image>(8, 4, 8);
        job.input.views.push_back(pic);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.read.insert(job.frame);
    };
    s.render = [&r, fail_at](dcli::FrameJob& job) {
        const int now = ++r.busy;
        int seen = r.most_busy.load();
        while (now > seen && !r.most_busy.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --r.busy;
        if (job.frame == fail_at) throw std::runtime_error("frame " + std::to_string(job.frame) + " failed");
        std::lock_guard<std::mutex> lock(r.mutex);
        r.rendered.insert(job.frame);
    };
    s.write = [&r](dcli::FrameJob& job) {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.written.insert(job.frame);
    };
    return s;
}

std::vector<int> Frames(int n) {
    std::vector<int> f;
    for (int i = 1; i <= n; ++i) f.push_back(i);
    return f;
}

TEST(FrameThreads, EveryFrameOnceWithinTheBudget) {
    for (int budget : {1, 3, 8})
        for (int count : {1, 2, 40}) {
            SCOPED_TRACE("budget " + std::to_string(budget) + ", " + std::to_string(count) + " frames");
            threads::SetBudget(budget);
            Recorder r;
            dcli::Progress progress(count, true);
            dcli::RunFrames(Frames(count), Stages(r), progress, [](int f) { return std::to_string(f); });
            const std::vector<int> frames = Frames(count);
            const std::multiset<int> all(frames.begin(), frames.end());
            EXPECT_EQ(r.read, all);
            EXPECT_EQ(r.rendered, all);
            EXPECT_EQ(r.written, all);
            EXPECT_EQ(r.prepared, 1);
            EXPECT_LE(r.workers, std::min(budget, count));
            EXPECT_LE(r.workers * r.row_threads, budget);
            EXPECT_LE(r.most_busy.load(), r.workers);
            // One frame takes the whole budget for its rows; a sequence runs
            // frames side by side.
            if (count == 1) { EXPECT_EQ(r.row_threads, budget); }
            if (count == 40) { EXPECT_EQ(r.workers, budget); }
        }
    threads::SetBudget(0);
}

// The tail of a run: once the other workers have no frame left, the last
// frame's loops (the worker's own share and the share handed to prepare)
// take the whole budget.
TEST(FrameThreads, TheLastFrameTakesTheThreadsOthersLeave) {
    threads::SetBudget(4);
    Recorder r;
    const std::atomic<int>* handed = nullptr;
    dcli::FrameStages s = Stages(r);
    s.prepare = [&](int workers, const std::atomic<int>& row_threads) {
        r.workers = workers;
        handed = &row_threads;
    };
    int own = 0, host = 0;  // what the last frame saw
    s.render = [&](dcli::FrameJob& job) {
        if (job.frame != 5) return;  // frames 1-4 end at once; 5 waits for them to leave
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threads::Share::Current() < 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        own = threads::Share::Current();
        host = handed->load();
    };
    dcli::Progress progress(5, true);
    // Frame 5 is read after the others are taken: the budget's four workers
    // each take one of 1-4 first (the first of them read alone).
    EXPECT_EQ(dcli::RunFrames(Frames(5), s, progress, [](int f) { return std::to_string(f); }), 0);
    EXPECT_EQ(r.workers, 4);
    EXPECT_EQ(own, 4);
    EXPECT_EQ(host, 4);
    threads::SetBudget(0);
}

// What a frame's render holds beside its pictures (a layered render's
// canvas and layers) counts against the memory limit: fewer frames fly.
TEST(FrameThreads, WhatARenderHoldsCountsAgainstTheMemoryLimit) {
    threads::SetBudget(8);
    // A frame's 8-bit 8 x 4 picture counts 32 x (2 x 4 + 72) bytes.
    const uint64_t picture = 32 * (2 * 4 + 72), limit = dcli::MemoryLimit();
    dcli::SetMemoryLimit(8 * picture);
    for (const uint64_t held : {uint64_t(0), 3 * picture}) {
        SCOPED_TRACE(held);
        Recorder r;
        dcli::FrameStages s = Stages(r);
        s.render_bytes = [held](const dcli::Frame&) { return held; };
        dcli::Progress progress(40, true);
        EXPECT_EQ(dcli::RunFrames(Frames(40), s, progress, [](int f) { return std::to_string(f); }), 0);
        EXPECT_EQ(r.workers, held ? 2 : 8);
        EXPECT_LE(r.most_busy.load(), r.workers);
    }
    dcli::SetMemoryLimit(limit);
    threads::SetBudget(0);
}

TEST(FrameThreads, AFailedFrameIsReportedAndTheOthersGoOn) {
    for (const int fail_at : {1, 10}) {  // the first frame too, which sizes the run
        SCOPED_TRACE(fail_at);
        threads::SetBudget(4);
        Recorder r;
        dcli::Progress progress(200, true);
        const int failed =
            dcli::RunFrames(Frames(200), Stages(r, fail_at), progress, [](int f) { return std::to_string(f); });
        EXPECT_EQ(failed, 1);
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_EQ(r.failures[0], (std::pair<int, std::string>{fail_at, "frame " + std::to_string(fail_at) + " failed"}));
        EXPECT_EQ(r.written.count(fail_at), 0u);
        EXPECT_EQ(r.written.size(), 199u);
    }
    threads::SetBudget(0);
}

}  // namespace
