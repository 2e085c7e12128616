// The pyramid's callbacks (kvhost/resample): the scaled copy's means and
// refusals, the level pass's 1-2-1 smoothing, in bands exactly the two passes.
#include <gtest/gtest.h>

#include "tests/kvhost/services.h"

using namespace services;

namespace {

// ---------------------------------------------------------------- scaled copy

struct CopyCase {
    // Channel depth in bits, then the width and height of the source and of the copy.
    int bits, sw, sh, dw, dh;
};
// The ratios matter more than the sizes: 135 to 67 is slightly over 2, so source pixels straddle
// output edges; 64 x 32 to 32 x 16 halves exactly; 960 x 3 to 480 x 1 halves across but folds
// three rows into one; 3 x 2 to 7 x 5 and 1 x 1 to 4 x 3 enlarge.
const CopyCase kCopyCases[] = {
    {8, 135, 9, 67, 4}, {16, 135, 9, 67, 4}, {32, 135, 9, 67, 4}, {8, 64, 32, 32, 16},
    {32, 7, 5, 3, 2},   {8, 3, 2, 7, 5},     {32, 1, 1, 4, 3},    {16, 960, 3, 480, 1},
};

TEST_F(Services, ScaledCopyKeepsAConstantImageAndTheMean) {
    auto copy = Callback<kv::HostScaledCopyFn>(kv::kCallbackScaledCopy);
    host->SetThreads(0);
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.sw << "x" << c.sh << " -> "
                                        << c.dw << "x" << c.dh);
        // Brings the 8-bit figures below into each depth's units: 255 becomes 255, 32640 or 1.0.
        const float k = c.bits == 8 ? 1.f : c.bits == 16 ? 128.f : 1.f / 255.f;
        Image src(c.sw, c.sh, c.bits), dst(c.dw, c.dh, c.bits);
        kv::EffectWorld s, d;
        src.Bind(&s);
        dst.Bind(&d);
        FillAll(src, {255 * k, 13 * k, 200 * k, 77 * k});
        ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
        for (int c4 = 0; c4 < 4; ++c4) {
            // Read back from the source rather than taken from the literals, so the comparison is
            // with the value as stored at this depth.
            const float want = Value(src, 0, 0, c4);
            int off = 0;
            // Integer depths must come back exactly. Float gets 1e-6, since area weights summed in
            // float need not add up to exactly one.
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x)
                    off += c.bits == 32 ? std::fabs(Value(dst, x, y, c4) - want) > 1e-6f
                                        : Value(dst, x, y, c4) != want;
            EXPECT_EQ(off, 0) << "channel " << c4;
        }
        // A varied image: the mean over the whole image is kept (to the
        // rounding of 8 and 16 bits).
        auto pat = PatternImage(c.sw, c.sh, c.bits, 7);
        pat->Bind(&s);
        ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
        // Area weights give every source pixel the same total share of the output, which is why
        // the mean survives even an enlargement. Rounding moves an integer pixel by at most 0.5,
        // so it moves the mean by no more than that.
        for (int c4 = 1; c4 < 4; ++c4)
            EXPECT_NEAR(Mean(dst, c4), Mean(*pat, c4), c.bits == 32 ? 1e-5 : 0.5)
                << "channel " << c4;
    }
}

TEST_F(Services, ScaledCopyAveragesTheAreaEachPixelCovers) {
    // 3 -> 2 across: the middle source pixel is split half and half.
    Image src(3, 2, 32), dst(2, 1, 32);
    // Each output pixel covers 1.5 columns by 2 rows, an area of 3 source pixels. On the left that
    // is 0 + 0.3 plus half of 0.6 + 0, over 3, which is 0.2; on the right 0.3 + 0.9 + 0.3 over 3,
    // which is 0.5.
    const float v[2][3] = {{0.f, 0.6f, 0.3f}, {0.3f, 0.f, 0.9f}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) SetValue(src, x, y, 1, v[y][x]);
    kv::EffectWorld s, d;
    src.Bind(&s);
    dst.Bind(&d);
    auto copy = Callback<kv::HostScaledCopyFn>(kv::kCallbackScaledCopy);
    ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
    EXPECT_NEAR(Value(dst, 0, 0, 1), (0.f + 0.3f + 0.5f * (0.6f + 0.f)) / 3.f, 1e-6);
    EXPECT_NEAR(Value(dst, 1, 0, 1), (0.3f + 0.9f + 0.5f * (0.6f + 0.f)) / 3.f, 1e-6);
}

TEST_F(Services, ScaledCopyRefusesMismatchedWorldsAndHonoursItsFault) {
    Image a(4, 4, 8), b(2, 2, 32), c(2, 2, 8);
    kv::EffectWorld wa, wb, wc, unbound{};
    a.Bind(&wa);
    b.Bind(&wb);
    c.Bind(&wc);
    auto copy = Callback<kv::HostScaledCopyFn>(kv::kCallbackScaledCopy);
    // The sizes would do; only the depths differ, 8 bits against 32.
    EXPECT_EQ(copy(ref(), &wa, &wb, nullptr, nullptr), kErrHost);
    EXPECT_EQ(copy(ref(), &unbound, &wc, nullptr, nullptr), kErrHost);
    host->faults().Reset();
    // Armed for one call: the next copy returns 46 without the worlds being at fault, and the same
    // copy after it succeeds.
    host->faults().FailNth("HostScaledCopy", 1, 46);
    EXPECT_EQ(copy(ref(), &wa, &wc, nullptr, nullptr), 46);
    EXPECT_EQ(copy(ref(), &wa, &wc, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- level pass

struct PassCase {
    int bits, w, h, ix, iy;  // an impulse of 160 (8 bits) at (ix, iy)
    int x, y;                // where to look
    double want;             // in 8-bit units
};
// Weights multiply across and down. In the middle the impulse keeps 1/2 x 1/2 of 160, so 40;
// beside it 1/4 x 1/2, so 20; diagonally 10. In a corner the clamped edge repeats the pixel,
// giving 3/4 x 3/4, so 90. A single pixel is its own neighbour on all sides and keeps 160.
const PassCase kPassCases[] = {
    {8, 5, 5, 2, 2, 2, 2, 40},  {8, 5, 5, 2, 2, 1, 2, 20},  {8, 5, 5, 2, 2, 1, 1, 10},
    {8, 5, 5, 2, 2, 0, 0, 0},   {32, 5, 5, 2, 2, 3, 1, 10}, {16, 5, 5, 2, 2, 2, 3, 20},
    {8, 3, 3, 0, 0, 0, 0, 90},  {32, 3, 3, 0, 0, 1, 0, 30}, {8, 1, 1, 0, 0, 0, 0, 160},
    {8, 4, 1, 3, 0, 3, 0, 120}, {8, 4, 1, 3, 0, 2, 0, 40},
};

TEST_F(Services, LevelPassSmoothsOneTwoOneWithClampedEdges) {
    auto pass = Callback<kv::HostLevelPassFn>(kv::kCallbackLevelPass);
    const int32_t zeros[3] = {0, 0, 0};
    for (const PassCase& c : kPassCases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.w << "x" << c.h << " at "
                                        << c.x << "," << c.y);
        // The impulse is stored as 160, as 20480 or as 1.0, and the wanted value is scaled by the
        // same factor.
        const float k = c.bits == 8 ? 1.f : c.bits == 16 ? 128.f : 1.f / 160.f;
        Image img(c.w, c.h, c.bits);
        SetValue(img, c.ix, c.iy, 2, 160 * k);
        kv::EffectWorld w;
        img.Bind(&w);
        // The pass works in place: the one world is both its input and its output.
        ASSERT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &w), 0);
        EXPECT_NEAR(Value(img, c.x, c.y, 2), c.want * k, 1e-6);
    }
}

// The level pass written as two whole passes, the way it is specified:
// 1-2-1 across every row (edges clamped), then 1-2-1 down every column;
// integers keep the sums and round once, floats take b + ((a - b) + (c - b)) / 4.
std::vector<float> TwoPassReference(const Image& img) {
    const int w = img.width(), h = img.height();
    // Index into four interleaved channels with both coordinates clamped, so a neighbour beyond an
    // edge is the edge pixel itself.
    auto at = [&](const std::vector<double>& p, int x, int y, int c) {
        return p[(size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1))) * 4 + size_t(c)];
    };
    std::vector<double> in(size_t(w) * size_t(h) * 4), across(in.size());
    std::vector<float> out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) in[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] = Value(img, x, y, c);
    // Integers are left undivided: each pass multiplies the scale by 4, so two passes give 16
    // times the value, at most 16 x 32768 for 16 bits. Floats are cast back and combined in this
    // exact order, because the test compares bits and another order could round differently. With
    // three equal inputs the differences vanish and b comes back unchanged.
    auto smooth = [&](double a, double b, double c) {
        if (img.bits() != 32) return a + 2 * b + c;
        return double(float(b) + 0.25f * ((float(a) - float(b)) + (float(c) - float(b))));
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                across[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] =
                    smooth(at(in, x - 1, y, c), at(in, x, y, c), at(in, x + 1, y, c));
    // Starts only when every row of `across` is complete, since it reads the row below as well as
    // the one above.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const double v = smooth(at(across, x, y - 1, c), at(across, x, y, c), at(across, x, y + 1, c));
                // Adding 8 before dividing by 16 rounds to nearest, halves up. The impulse of 160
                // arrives here as 640, and (640 + 8) >> 4 is 40.
                out[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] =
                    img.bits() == 32 ? float(v) : float((uint32_t(v) + 8) >> 4);
            }
    return out;
}

// Large enough to go to the pool in bands, odd sizes, noise in every
// channel: the pass in one sweep gives exactly the two whole passes, on any
// number of threads.
TEST_F(Services, LevelPassInBandsIsExactlyTheTwoPasses) {
    auto pass = Callback<kv::HostLevelPassFn>(kv::kCallbackLevelPass);
    const int32_t zeros[3] = {0, 0, 0};
    // A fixed seed outside the loops: every run of the test sees the same pixels, but each
    // combination of depth and threads gets its own.
    uint32_t seed = 12345;
    // The low bits of such a generator repeat quickly, so the lowest eight are dropped.
    auto noise = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int threads : {1, 3, 0})
        for (int bits : {8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << bits << " bits on " << threads << " threads");
            host->SetThreads(threads);
            Image img(301, 157, bits);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    for (int c = 0; c < 4; ++c)
                        SetValue(img, x, y, c,
                                 bits == 8 ? float(noise() % 256) : bits == 16 ? float(noise() % 32769)
                                                                               : float(noise() % 100000) / 7919.f);
            // Must come before the pass, which overwrites the image this is computed from.
            const std::vector<float> want = TwoPassReference(img);
            kv::EffectWorld w;
            img.Bind(&w);
            ASSERT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &w), 0);
            size_t off = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    for (int c = 0; c < 4; ++c)
                        off += Value(img, x, y, c) != want[(size_t(y) * size_t(img.width()) + size_t(x)) * 4 + size_t(c)];
            EXPECT_EQ(off, 0u);
        }
    host->SetThreads(0);
}

TEST_F(Services, LevelPassKeepsAConstantImageExactly) {
    auto pass = Callback<kv::HostLevelPassFn>(kv::kCallbackLevelPass);
    const int32_t zeros[3] = {0, 0, 0};
    host->SetThreads(0);
    for (int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        Image img(67, 33, bits);
        // The float values have no exact binary form, so weights of 1/4, 1/2, 1/4 applied
        // separately could drift in the last bit.
        const float px[4] = {bits == 32 ? 0.7f : 255.f, bits == 32 ? 0.1f : 3.f,
                             bits == 32 ? 1e-3f : 254.f, bits == 32 ? 0.3333f : 1.f};
        FillAll(img, px);
        kv::EffectWorld w;
        img.Bind(&w);
        ASSERT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &w), 0);
        int off = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                for (int c = 0; c < 4; ++c) off += Value(img, x, y, c) != Value(img, 0, 0, c);
        EXPECT_EQ(off, 0);
        // The loop above compares pixels only with each other; this ties them to the value that
        // was filled in.
        EXPECT_EQ(Value(img, 5, 5, 3), bits == 32 ? 0.3333f : 1.f);
    }
    Image img(2, 2, 8);
    kv::EffectWorld w;
    img.Bind(&w);
    host->faults().Reset();
    host->faults().FailNth("HostLevelPass", 1, 47);
    EXPECT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &w), 47);
    kv::EffectWorld unbound{};
    EXPECT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &unbound), kErrHost);
}

// Exact halving (the usual pyramid step): each pixel the mean of its 2 x 2
// block, 8 and 16 bits rounded to nearest, floats as (a + b + (c + d)) / 4;
// widths that leave a remainder for every lane count, any number of threads.
TEST_F(Services, ScaledCopyHalvesToTheMeanOfEachBlockOnAnyNumberOfThreads) {
    auto copy = Callback<kv::HostScaledCopyFn>(kv::kCallbackScaledCopy);
    for (int threads : {1, 0})
        for (int bits : {8, 16, 32})
            for (int dw : {1, 2, 3, 5, 150}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << dw << " wide, threads " << threads);
                host->SetThreads(threads);
                // Exactly twice the output in both directions, seeded by the width so that each
                // width has its own pattern.
                auto src = PatternImage(2 * dw, 2 * 121, bits, uint32_t(dw));
                Image dst(dw, 121, bits);
                kv::EffectWorld s, d;
                src->Bind(&s);
                dst.Bind(&d);
                ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
                int off = 0;
                for (int y = 0; y < dst.height(); ++y)
                    for (int x = 0; x < dw; ++x)
                        for (int c = 0; c < 4; ++c) {
                            // a and b are the upper pair of the block, e and f the lower.
                            const float a = Value(*src, 2 * x, 2 * y, c), b = Value(*src, 2 * x + 1, 2 * y, c);
                            const float e = Value(*src, 2 * x, 2 * y + 1, c), f = Value(*src, 2 * x + 1, 2 * y + 1, c);
                            // Adding 2 before dividing by 4 rounds halves up: 1, 1, 2, 2 sum to 6
                            // and give 2. The float sum is paired by rows because the comparison
                            // is exact and float addition depends on its order.
                            const float want = bits == 32 ? 0.25f * ((a + b) + (e + f))
                                                          : float((uint32_t(a + b + e + f) + 2) >> 2);
                            off += Value(dst, x, y, c) != want;
                        }
                EXPECT_EQ(off, 0);
            }
    host->SetThreads(0);
}

}  // namespace
