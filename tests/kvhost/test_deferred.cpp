// Work that waits (kvhost/deferred): what the effect observes is what the
// calls done at once would have made, on any number of threads.
#include <gtest/gtest.h>

#include "tests/kvhost/services.h"

using namespace services;

namespace {

// ---------------------------------------------------------------- work that waits

// What a host's world holds, read through the host's own copy (which first
// does any work that waits for it).
Image ReadWorld(kvhost::Host& host, kv::EffectWorld* w, int width, int height, int bits) {
    Image img(width, height, bits, 32);  // rows padded unlike a world's: never a world's block
    kv::EffectWorld out;
    img.Bind(&out);
    EXPECT_EQ(host.in().utils->copy(host.in().effect_ref, w, &out, nullptr, nullptr), 0);
    return img;
}

size_t DifferentBytes(const Image& a, const Image& b) {
    size_t off = 0;
    for (int y = 0; y < a.height(); ++y)
        for (size_t i = 0; i < size_t(a.width()) * kvhost::PixelBytes(a.bits()); ++i) off += a.row(y)[i] != b.row(y)[i];
    return off;
}

// The calls of one case, on four worlds: 0 the source (a pattern), 1 and 2
// smaller, 3 the source's size; `waits`: work is still waiting after them
// (16 bits have no iterate suite: there the rows are left out).
enum class Call { Copy, CopyPart, Pass, Fill, Sample, Iterate, Dispose };
struct Step {
    Call call;
    int a, b = 0;  // worlds: the source and destination, or the one
};
struct WaitCase {
    const char* name;
    bool waits;
    std::vector<Step> steps;
};
const WaitCase kWaitCases[] = {
    {"a pyramid", true, {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 1, 2}, {Call::Pass, 2}}},
    {"a level beside a new world", true, {{Call::Copy, 0, 1}, {Call::Pass, 1}}},
    {"a level made from a new world", true, {{Call::Copy, 2, 1}, {Call::Pass, 1}}},
    {"copies not smoothed", true, {{Call::Copy, 0, 1}, {Call::Copy, 1, 2}}},
    {"two passes over a level", false, {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Pass, 1}}},
    {"a pass over a new world", true, {{Call::Pass, 1}, {Call::Copy, 1, 2}}},
    {"nothing but new worlds", true, {}},
    {"a copy made moot by another", true, {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 3, 1}}},
    {"a fill of a source a copy waits for", true, {{Call::Copy, 0, 1}, {Call::Fill, 0}, {Call::Copy, 0, 2}}},
    {"a copy into a source a copy waits for", false, {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 2, 0}}},
    {"a copy over a waiting copy that another reads", false,
     {{Call::Copy, 3, 0}, {Call::Copy, 0, 1}, {Call::Copy, 2, 0}}},
    {"a pass over a source a copy waits for", false,
     {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 1, 2}, {Call::Pass, 1}}},
    {"a copy into part of a level", false, {{Call::Copy, 0, 1}, {Call::CopyPart, 0, 1}, {Call::Pass, 1}}},
    {"samples of a level whose work waits", true,
     {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Sample, 1}, {Call::Copy, 1, 2}}},
    {"rows over levels whose work waits", false, {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 3, 2}, {Call::Iterate, 1, 2}}},
    {"a source disposed while its copy waits", false,
     {{Call::Copy, 0, 1}, {Call::Pass, 1}, {Call::Copy, 1, 2}, {Call::Dispose, 1}}},
};

// Rows that write what they are handed, and a trace of their own pixel.
template <typename P>
int32_t Mark(void*, int32_t, int32_t, P* in, P* out) {
    const P was = *out;
    *out = *in;
    out->alpha = was.red;
    return 0;
}

// The worlds of one run, and what the samples in it read.
struct WaitRun {
    std::vector<std::shared_ptr<Image>> images{4};  // the test's own, bound: every call done at once
    kv::EffectWorld worlds[4]{};
    bool gone[4]{};
    std::vector<float> samples;
};

// Work the host takes on for its own worlds and does later (a new world's
// clear, a scaled copy, the level pass after it) gives exactly what the same
// calls give done at once, whatever comes between: each case runs on worlds
// the host made and on images the test binds itself, and every world is
// compared. Sizes that halve exactly and ones that do not, every bit depth,
// large enough for the pool, one thread and every core.
TEST_F(Services, WorkThatWaitsIsWhatTheCallsGiveAtOnceOnAnyNumberOfThreads) {
    auto copy = Callback<kv::HostScaledCopyFn>(kv::kCallbackScaledCopy);
    auto pass = Callback<kv::HostLevelPassFn>(kv::kCallbackLevelPass);
    const int32_t zeros[3] = {0, 0, 0};
    Suite<kv::WorldSuite> worlds(*host, kv::kWorldSuite, kv::kWorldSuiteVersion);
    const std::pair<int, int> sources[] = {{200, 90}, {201, 91}};  // 2^14 pixels and more: the pool
    for (int threads : {1, 0})
        for (int bits : {8, 16, 32})
            for (auto [w, h] : sources)
                for (const WaitCase& c : kWaitCases) {
                    SCOPED_TRACE(testing::Message() << c.name << ", " << bits << " bits, " << w << "x" << h
                                                    << ", threads " << threads);
                    host->SetThreads(threads);
                    const int sizes[4][2] = {{w, h}, {w / 2, h / 2}, {w / 4, h / 4}, {w, h}};
                    auto pattern = PatternImage(w, h, bits, uint32_t(w + bits));
                    auto other = PatternImage(w, h, bits, 99);
                    auto run = [&](bool hosts) {
                        WaitRun r;
                        // Worlds 1 and 2 are made last: their clears still wait when the calls start.
                        for (int i : {0, 3, 1, 2}) {
                            if (hosts) {
                                EXPECT_EQ(worlds->new_world(ref(), sizes[i][0], sizes[i][1], 0,
                                                            kvhost::FormatForBits(bits), &r.worlds[i]),
                                          0);
                            } else {
                                r.images[size_t(i)] = std::make_shared<Image>(sizes[i][0], sizes[i][1], bits);
                                r.images[size_t(i)]->Bind(&r.worlds[i]);
                            }
                            if (i == 3) {
                                kv::EffectWorld p, o;
                                pattern->Bind(&p);
                                other->Bind(&o);
                                EXPECT_EQ(host->in().utils->copy(ref(), &p, &r.worlds[0], nullptr, nullptr), 0);
                                EXPECT_EQ(host->in().utils->copy(ref(), &o, &r.worlds[3], nullptr, nullptr), 0);
                            }
                        }
                        Suite<kv::Sampling8Suite> s8(*host, kv::kSampling8Suite);
                        Suite<kv::SamplingFloatSuite> sF(*host, kv::kSamplingFloatSuite);
                        for (const Step& st : c.steps) {
                            kv::EffectWorld* a = &r.worlds[st.a];
                            kv::EffectWorld* b = &r.worlds[st.b];
                            const kv::Rect part{3, 2, sizes[st.b][0] - 5, sizes[st.b][1] - 1};
                            switch (st.call) {
                                case Call::Copy: EXPECT_EQ(copy(ref(), a, b, nullptr, nullptr), 0); break;
                                case Call::CopyPart: EXPECT_EQ(copy(ref(), a, b, nullptr, &part), 0); break;
                                case Call::Pass: EXPECT_EQ(pass(in(), out(), 1.0, zeros, 111, a), 0); break;
                                case Call::Fill: EXPECT_EQ(host->in().utils->fill(ref(), nullptr, &part, a), 0); break;
                                case Call::Sample: {
                                    kv::SampleRequest req{};
                                    req.source = a;
                                    for (kv::Fixed y = 0; y < sizes[st.a][1] << 16; y += 5 << 16)
                                        for (kv::Fixed x = 0; x < sizes[st.a][0] << 16; x += 7 << 16) {
                                            kv::Pixel8 p8{};
                                            kv::PixelF pF{};
                                            if (bits == 8) {
                                                EXPECT_EQ(s8->sample_at(ref(), x + 1000, y + 3000, &req, &p8), 0);
                                                r.samples.push_back(float(p8.red) + float(p8.blue));
                                            } else if (bits == 32) {
                                                EXPECT_EQ(sF->sample_at(ref(), x + 1000, y + 3000, &req, &pF), 0);
                                                r.samples.push_back(pF.red + pF.blue);
                                            }
                                        }
                                    break;
                                }
                                case Call::Iterate: {
                                    const kv::Rect area{0, 0, sizes[st.b][0], sizes[st.b][1]};
                                    if (bits == 8) {
                                        Suite<kv::Iterate8Suite> it(*host, kv::kIterate8Suite);
                                        EXPECT_EQ(it->iterate_area(in(), 0, 0, a, &area, nullptr, Mark<kv::Pixel8>, b), 0);
                                    } else if (bits == 32) {
                                        Suite<kv::IterateFloatSuite> it(*host, kv::kIterateFloatSuite);
                                        EXPECT_EQ(it->iterate_area(in(), 0, 0, a, &area, nullptr, Mark<kv::PixelF>, b), 0);
                                    }
                                    break;
                                }
                                case Call::Dispose:
                                    if (hosts) { EXPECT_EQ(worlds->dispose_world(ref(), a), 0); }
                                    r.gone[st.a] = true;
                                    break;
                            }
                        }
                        const bool rows_left_out = bits == 16 && !c.steps.empty() && c.steps.back().call == Call::Iterate;
                        if (hosts) { EXPECT_EQ(kvhost::HostProbe(*host).work_waiting(), c.waits || rows_left_out); }
                        return r;
                    };
                    WaitRun waited = run(true), at_once = run(false);
                    EXPECT_EQ(waited.samples, at_once.samples);
                    for (int i = 0; i < 4; ++i) {
                        if (waited.gone[i]) continue;
                        const Image got = ReadWorld(*host, &waited.worlds[i], sizes[i][0], sizes[i][1], bits);
                        EXPECT_EQ(DifferentBytes(got, *at_once.images[size_t(i)]), 0u) << "world " << i;
                        EXPECT_EQ(worlds->dispose_world(ref(), &waited.worlds[i]), 0);
                    }
                }
    host->SetThreads(0);
}

// A new world's clear that waits is done by the iterate service a row at a
// time, just before the row's pixels are handed out. What the rows' function
// sees through any service is the cleared world: its own row before it
// writes, rows outside the area through the sampler, and copies into other
// rows stay.
struct RowsSeeing {
    kv::InRecord* in;
    const kv::Sampling8Suite* sampler;
    kv::EffectWorld* world;
    kv::EffectWorld* pattern;
    int height;
    std::atomic<int> not_cleared{0}, samples_not_cleared{0}, failed{0};
};
int32_t SeeOwnRow(void* refcon, int32_t, int32_t, kv::Pixel8* in, kv::Pixel8* out) {
    auto* r = static_cast<RowsSeeing*>(refcon);
    if (out->alpha || out->red || out->green || out->blue) r->not_cleared++;
    *out = *in;
    return 0;
}
int32_t SeeRow(void* refcon, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) {
    auto* r = static_cast<RowsSeeing*>(refcon);
    if (out->alpha || out->red || out->green || out->blue) r->not_cleared++;
    if (x == 0) {
        // A row below the area, which no row writes: cleared.
        kv::SampleRequest req{};
        req.source = r->world;
        kv::Pixel8 p{1, 1, 1, 1};
        if (r->sampler->sample_at(r->in->effect_ref, 3 << 16, (r->height - 2) << 16, &req, &p)) r->failed++;
        if (p.alpha || p.red || p.green || p.blue) r->samples_not_cleared++;
        // Columns right of the area, two rows down: the pattern, which that
        // row's own turn must not clear again.
        const kv::Rect from{0, 0, 8, 1}, to{20, (y + 2) % r->height, 28, (y + 2) % r->height + 1};
        if (r->in->utils->copy(r->in->effect_ref, r->pattern, r->world, &from, &to)) r->failed++;
    }
    *out = *in;
    return 0;
}

TEST_F(Services, ANewWorldClearedRowByRowLooksClearedToItsRowsOnAnyNumberOfThreads) {
    Suite<kv::WorldSuite> worlds(*host, kv::kWorldSuite, kv::kWorldSuiteVersion);
    Suite<kv::Iterate8Suite> iterate(*host, kv::kIterate8Suite);
    Suite<kv::Sampling8Suite> sampler(*host, kv::kSampling8Suite);
    constexpr int kSize = 600;  // a block the host keeps for the next world of its size
    auto noise = PatternImage(kSize, kSize, 8, 5);
    auto pattern = PatternImage(8, 1, 8, 6);
    kv::EffectWorld nw, pw;
    noise->Bind(&nw);
    pattern->Bind(&pw);
    for (int threads : {1, 0})
    for (bool services : {false, true}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << (services ? ", rows call services" : ""));
        host->SetThreads(threads);
        // A world of noise given back: the next one gets its block, not cleared yet.
        kv::EffectWorld w{};
        ASSERT_EQ(worlds->new_world(ref(), kSize, kSize, 0, kv::kFormat8, &w), 0);
        ASSERT_EQ(host->in().utils->copy(ref(), &nw, &w, nullptr, nullptr), 0);
        ASSERT_EQ(worlds->dispose_world(ref(), &w), 0);
        ASSERT_EQ(worlds->new_world(ref(), kSize, kSize, 0, kv::kFormat8, &w), 0);
        ASSERT_TRUE(kvhost::HostProbe(*host).work_waiting());
        const kvhost::WorldView v = kvhost::ViewOf(&w);
        size_t noise_left = 0;
        for (int y = 0; y < kSize; ++y) noise_left += std::memcmp(v.data + size_t(y) * v.row_bytes, noise->row(y), 64) == 0;
        ASSERT_EQ(noise_left, size_t(kSize)) << "the world's block was not the noise's";

        RowsSeeing seeing{in(), sampler.operator->(), &w, &pw, kSize, {}, {}, {}};
        const kv::Rect area{0, 7, 10, kSize - 3};  // rows above and below it are cleared after
        Image src(10, kSize, 8);
        FillAll(src, {9, 8, 7, 6});
        kv::EffectWorld sw;
        src.Bind(&sw);
        ASSERT_EQ(iterate->iterate_area(in(), 0, 0, &sw, &area, &seeing, services ? SeeRow : SeeOwnRow, &w), 0);
        EXPECT_EQ(seeing.not_cleared, 0);
        EXPECT_EQ(seeing.samples_not_cleared, 0);
        EXPECT_EQ(seeing.failed, 0);
        EXPECT_FALSE(kvhost::HostProbe(*host).work_waiting());

        // Every row: the area as written, the pattern where it was copied, zeros elsewhere.
        const Image got = ReadWorld(*host, &w, kSize, kSize, 8);
        int off = 0;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const bool in_area = y >= area.top && y < area.bottom && x < area.right;
                const bool copied = services && x >= 20 && x < 28 && ((y - 2 + kSize) % kSize) >= area.top &&
                                    ((y - 2 + kSize) % kSize) < area.bottom;
                for (int c = 0; c < 4; ++c) {
                    const float want = in_area ? Value(src, x, y, c) : copied ? Value(*pattern, x - 20, 0, c) : 0.f;
                    off += Value(got, x, y, c) != want;
                }
            }
        EXPECT_EQ(off, 0);
        // And the sampler reads the world at once again.
        kv::SampleRequest req{};
        req.source = &w;
        kv::Pixel8 p{};
        EXPECT_EQ(sampler->sample_at(ref(), 0, 10 << 16, &req, &p), 0);
        EXPECT_EQ(p.red, 8);
        EXPECT_EQ(worlds->dispose_world(ref(), &w), 0);
    }
    host->SetThreads(0);
}

}  // namespace
