// The process's pool (threads/pool.h): loops inside loops, loops from many
// threads at once, a thread's share and a live share that grows (run under
// the thread sanitizer too: the suite's tests name threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "threads/pool.h"

// A loop asked for from inside a loop's body runs every index; on a pool
// thread it runs on that thread, never waiting for the pool it is part of.
TEST(Pool, ALoopInsideALoopRunsOnTheThreadThatAsksForIt) {
    std::atomic<int> inner{0}, elsewhere{0};
    EXPECT_EQ(threads::ParallelFor(64,
                                   [&](int64_t) {
                                       const auto here = std::this_thread::get_id();
                                       const bool pool = threads::OnPoolThread();
                                       return threads::ParallelFor(100, [&](int64_t) {
                                           ++inner;
                                           if (pool && std::this_thread::get_id() != here) ++elsewhere;
                                           return 0;
                                       });
                                   }),
              0);
    EXPECT_EQ(inner.load(), 6400);
    EXPECT_EQ(elsewhere.load(), 0);
}

// Loops asked for from many threads at once (the frames of a sequence, each
// on its own worker), more of them than the pool keeps records for: every
// loop runs each of its indices exactly once, and a failing loop returns
// its own code, never another loop's.
TEST(Pool, LoopsFromManyThreadsAtOnceEachRunEveryIndexOnce) {
    constexpr int kCallers = 80, kLoops = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int l = 0; l < kLoops; ++l) {
                const int64_t n = 1 + (c * 37 + l * 101) % 3000;
                std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
                const bool fails = l % 7 == 3;
                const int32_t code = threads::ParallelFor(n, [&](int64_t i) -> int32_t {
                    seen[size_t(i)].fetch_add(1);
                    return fails && i == n / 2 ? 1000 + c : 0;
                });
                if (code != (fails ? 1000 + c : 0)) ++wrong;
                for (int64_t i = 0; i < n && !fails; ++i)
                    if (seen[size_t(i)].load() != 1) ++wrong;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A loop that asks for "every core" keeps to its thread's share: a worker
// of a sequence (share 1) runs it alone, and the share ends with its scope.
TEST(Pool, ALoopForEveryCoreKeepsToItsThreadsShare) {
    // How many threads run a loop of short bodies; `until_helped`: the first
    // body waits (a second at most) until another thread has run one, so a
    // pool that may help is seen to.
    auto threads_used = [](bool until_helped) {
        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<int> distinct{0};
        threads::ParallelFor(1024, [&](int64_t i) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (ids.insert(std::this_thread::get_id()).second) ++distinct;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (i == 0 && until_helped && distinct.load() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
        return ids.size();
    };
    const bool cores = threads::Cores() > 1;
    {
        const threads::Share share(1);
        EXPECT_EQ(threads_used(false), 1u);
        {
            const threads::Share all(0);
            if (cores) { EXPECT_GT(threads_used(true), 1u); }
        }
        EXPECT_EQ(threads_used(false), 1u);
    }
    if (cores) { EXPECT_GT(threads_used(true), 1u); }
}

// A live share (the last frames of a sequence): a loop begun while it is one
// thread runs alone, and is joined by helpers once it grows, mid-loop.
TEST(Pool, ALoopOnALiveThreadShareIsJoinedWhenItGrows) {
    if (threads::Cores() < 2) GTEST_SKIP() << "one core";
    std::atomic<int> live{1};
    const threads::Share on(live);
    std::mutex m;
    std::set<std::thread::id> before, after;
    std::atomic<bool> grown{false};
    threads::ParallelFor(2048, [&](int64_t i) {
        if (i == 1024) {  // half way: the share grows to every core
            grown = true;  // first: a helper that joins sees it
            live.store(threads::Cores());
            threads::Share::Grown();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {  // until a helper has run a body, five seconds at most
                {
                    std::lock_guard<std::mutex> lock(m);
                    if (after.size() > 1 || std::chrono::steady_clock::now() > until) break;
                }
                std::this_thread::yield();
            }
        }
        {
            std::lock_guard<std::mutex> lock(m);
            (grown ? after : before).insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    EXPECT_EQ(before.size(), 1u);
    EXPECT_GT(after.size(), 1u);
    EXPECT_EQ(threads::Share::Current(), threads::Cores());
}
