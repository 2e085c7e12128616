// The thread policy (threads/threads.h): how a run of frames splits the
// budget, how its share grows as workers leave, and what a codec's chunk
// tasks take on each kind of share.
#include <gtest/gtest.h>

#include <atomic>

#include "threads/threads.h"

namespace {

TEST(ThreadBudget, FramesInFlightFitTheMemoryLimit) {
    threads::SetBudget(16);
    const struct {
        size_t frames;
        uint64_t frame_bytes, limit;
        int workers, row_threads;
    } cases[] = {
        {48, 0, 0, 16, 1},       {48, 100, 1000, 10, 1}, {48, 300, 1000, 3, 5},
        {48, 5000, 1000, 1, 16}, {4, 100, 1000, 4, 4},   {1, 100, 10, 1, 16},
    };
    for (const auto& c : cases) {
        const threads::Split s = threads::SplitFor(c.frames, c.frame_bytes, c.limit);
        EXPECT_EQ(s.workers, c.workers) << c.frames << " frames of " << c.frame_bytes << " in " << c.limit;
        EXPECT_EQ(s.row_threads, c.row_threads) << c.frames << " frames of " << c.frame_bytes << " in " << c.limit;
    }
    threads::SetBudget(0);
}

TEST(ThreadBudget, ARunsShareGrowsToTheBudgetOverTheWorkersLeft) {
    threads::SetBudget(12);
    threads::RunShare share(threads::SplitFor(100, 0, 0));  // 12 workers of one thread
    EXPECT_EQ(share.live().load(), 1);
    // The share after each worker leaves, by the workers left; the last to
    // leave changes nothing.
    const int after[] = {1, 1, 1, 1, 1, 2, 2, 3, 4, 6, 12, 12};
    for (int left = 11; left >= 0; --left) {
        EXPECT_EQ(share.Leave(), left);
        EXPECT_EQ(share.live().load(), after[11 - left]) << left << " left";
    }
    threads::SetBudget(0);
}

TEST(ThreadBudget, ChunkTasksAreTheSharesOrEveryCoreWhileItMayGrow) {
    EXPECT_EQ(threads::ChunkTasks().count, threads::Cores());
    EXPECT_FALSE(threads::ChunkTasks().live);
    {
        const threads::Share fixed(3);
        EXPECT_EQ(threads::ChunkTasks().count, 3);
        EXPECT_FALSE(threads::ChunkTasks().live);
    }
    std::atomic<int> live{1};
    const threads::Share growing(live);
    EXPECT_EQ(threads::ChunkTasks().count, threads::Cores());
    EXPECT_TRUE(threads::ChunkTasks().live);
    std::atomic<int> ran{0};
    threads::ChunkTasks().Run(7, [&](int) { ++ran; });
    EXPECT_EQ(ran.load(), 7);
}

TEST(ThreadBudget, TheExrLibrarysPoolIsTheBudgetAndNoneForOne) {
    threads::SetBudget(1);
    EXPECT_EQ(threads::ExrPoolThreads(), 0);
    threads::SetBudget(6);
    EXPECT_EQ(threads::ExrPoolThreads(), 6);
    threads::SetBudget(0);
    EXPECT_EQ(threads::ExrPoolThreads(), threads::Cores() > 1 ? threads::Cores() : 0);
}

}  // namespace
