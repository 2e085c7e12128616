// Load and soak: thousands of frames through one loaded module, and several
// hosts rendering at the same time over the same module.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "threads/pool.h"
#include "tests/effect/scene.h"

using namespace testing_kv;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep freed memory on purpose
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int64_t ResidentKiB() {
    long pages_total = 0, pages_resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
    std::fclose(f);
    return n == 2 ? int64_t(pages_resident) * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Frame i of a mixed sequence: bits, size, depth, sliders and scale all vary.
struct Frame {
    kvhost::Layer layer;
    kvhost::RenderRequest request;
    double focal, radius, thickness, bias;
};

// Frame i of a varied run; `grow` times the size on each side.
Frame MakeFrame(int i, int grow = 1) {
    static const int kBits[] = {8, 16, 32};
    static const double kRadius[] = {0, 2.5, 9, 40};
    const int w = (9 + (i * 7) % 23) * grow, h = (7 + (i * 5) % 19) * grow;
    Frame f{SceneLayer(w, h, kBits[i % 3], i % 5 != 4, uint32_t(i)), {}, double(i % 11),
            kRadius[(i / 3) % 4], double(i % 4), double((i * 13) % 101)};
    if (kBits[i % 3] == 16) f.radius = 0;  // 16-bit layers pass through only
    f.request.scale = i % 7 == 6 ? kvhost::RenderScale{1, 2, 1, 2} : kvhost::RenderScale{};
    f.request.time.time = i;
    return f;
}

std::shared_ptr<kvhost::Image> RenderFrame(kvhost::Host& h, Frame& f) {
    h.faults().Reset();  // the host's call trace is a test log, not a resource
    SetSliders(h, f.focal, f.radius, f.thickness, f.bias);
    f.request.layer = &f.layer;
    auto r = h.Render(f.request);
    EXPECT_EQ(r.code(), 0) << h.Message();
    return r.output;
}

TEST(Soak, ThousandsOfFramesKeepMemoryFlat) {
    constexpr int kWarmUp = 200, kFrames = 3000;
    auto h = LoadHost();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->GlobalSetup(), 0);
    ASSERT_EQ(h->ParamsSetup(), 0);
    for (int i = 0; i < kWarmUp; ++i) {
        Frame f = MakeFrame(i);
        RenderFrame(*h, f);
    }
    const int64_t before = ResidentKiB();
    for (int i = 0; i < kFrames; ++i) {
        Frame f = MakeFrame(i);
        ASSERT_TRUE(RenderFrame(*h, f)) << "frame " << i;
    }
    const int64_t after = ResidentKiB();
    EXPECT_EQ(h->GlobalSetdown(), 0);
    EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
    std::cout << "soak: " << kFrames << " frames, resident " << before << " KiB before, " << after
              << " KiB after\n";
    ASSERT_GT(before, 0);
    if (!kSanitized) { EXPECT_LT(after - before, 2048) << "resident size grew"; }
}

// Each thread has its own host over the one loaded module and renders its
// own frames, with every core running rows; the pictures must be those of
// the same frames rendered one at a time. Also on one live share, as a
// sequence's workers render: one thread each at first, the share growing
// as threads finish (the later ones have more frames), so that helpers
// join the last frames' loops mid-render.
TEST(Concurrent, HostsOnSeveralThreadsRenderWhatTheyRenderAlone) {
    // Frames large enough for the pool (2^14 pixels and more).
    constexpr int kThreads = 4, kFramesEach = 8, kGrow = 9;
    auto frames_of = [](int t) { return kFramesEach + 3 * t; };
    std::vector<std::vector<std::shared_ptr<kvhost::Image>>> alone(kThreads);
    {
        auto h = LoadHost();
        ASSERT_TRUE(h);
        ASSERT_EQ(h->GlobalSetup(), 0);
        ASSERT_EQ(h->ParamsSetup(), 0);
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < frames_of(t); ++i) {
                Frame f = MakeFrame(t * 100 + i, kGrow);
                alone[size_t(t)].push_back(RenderFrame(*h, f));
            }
        EXPECT_EQ(h->GlobalSetdown(), 0);
    }
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "on a live share" : "every core");
        std::atomic<int> share{1}, working{kThreads};
        std::vector<std::vector<std::shared_ptr<kvhost::Image>>> together(kThreads);
        std::vector<std::unique_ptr<kvhost::Host>> hosts;
        for (int t = 0; t < kThreads; ++t) {
            hosts.push_back(LoadHost());
            ASSERT_TRUE(hosts.back());
            if (live) hosts.back()->ShareThreads(share);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                kvhost::Host& h = *hosts[size_t(t)];
                if (h.GlobalSetup() == 0 && h.ParamsSetup() == 0)
                    for (int i = 0; i < frames_of(t); ++i) {
                        Frame f = MakeFrame(t * 100 + i, kGrow);
                        SetSliders(h, f.focal, f.radius, f.thickness, f.bias);
                        f.request.layer = &f.layer;
                        together[size_t(t)].push_back(h.Render(f.request).output);
                    }
                h.GlobalSetdown();
                if (const int left = --working; left > 0) {
                    share.store(std::max(1, threads::Cores() / left));
                    threads::Share::Grown();
                }
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(together[size_t(t)].size(), size_t(frames_of(t))) << "thread " << t;
            EXPECT_TRUE(hosts[size_t(t)]->ledger().Balanced()) << hosts[size_t(t)]->ledger().Unbalanced();
            for (int i = 0; i < frames_of(t); ++i) {
                const auto& a = alone[size_t(t)][size_t(i)];
                const auto& b = together[size_t(t)][size_t(i)];
                ASSERT_TRUE(a && b) << "thread " << t << " frame " << i;
                EXPECT_TRUE(SameImage(*a, *b)) << "thread " << t << " frame " << i;
            }
        }
    }
}

}  // namespace
