// What covers what through the lens, on small fixtures: a near blurred shape
// spreads over the sharp card behind it; a far disc never draws over the
// face of the in-focus card in front of it; and the picture is the same to
// the bit however many threads make it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cli/lens/lens.h"

using namespace dcli::lens;

namespace {

struct Scene {
    kvhost::Image frame;
    std::vector<float> coc;
    Scene(int w, int h) : frame(w, h, 32), coc(size_t(w) * size_t(h), 0.f) {}
    void Set(int x, int y, kv::PixelF p, float c) {
        *frame.pixel<kv::PixelF>(x, y) = p;
        coc[size_t(y) * size_t(frame.width()) + size_t(x)] = c;
    }
    void Fill(int x0, int x1, kv::PixelF p, float c) {
        for (int y = 0; y < frame.height(); ++y)
            for (int x = x0; x < x1; ++x) Set(x, y, p, c);
    }
};

constexpr kv::PixelF kRed{1, 0.8f, 0.1f, 0.1f}, kBlue{1, 0.05f, 0.1f, 0.9f}, kGrey{1, 0.4f, 0.4f, 0.4f},
    kDark{1, 0.02f, 0.02f, 0.02f};

TEST(LensOcclusion, ANearBlurSpreadsOverTheSharpCardBehindIt) {
    // A red card in focus, a blue bar in front of it at CoC 8.
    Scene s(120, 60);
    s.Fill(0, 120, kRed, 0.f);
    s.Fill(60, 70, kBlue, -8.f);
    const LensFrame out = RenderLens(s.frame, s.coc, {});
    auto at = [&](int x) { return *out.image->pixel<kv::PixelF>(x, 30); };
    EXPECT_GT(at(56).blue, 0.2f);  // 4 px over the card: blue
    EXPECT_GT(at(73).blue, 0.2f);
    EXPECT_LT(at(56).red, 0.7f);
    // Beyond the bar's reach the card is as it was.
    for (int x : {40, 51, 79, 100}) {
        EXPECT_FLOAT_EQ(at(x).red, kRed.red) << x;
        EXPECT_FLOAT_EQ(at(x).blue, kRed.blue) << x;
    }
    // Through the bar's middle the card behind shows a little (its blur
    // covers less than the whole lens there), filled from around it.
    EXPECT_GT(at(65).red, 0.05f);
    EXPECT_GT(at(65).blue, 0.5f);
}

TEST(LensOcclusion, AFarDiscNeverDrawsOverTheInFocusCardsFace) {
    // A grey card in focus on the left, a dark wall behind at CoC 10, an
    // HDR point on the wall 5 px beside the card's edge.
    Scene s(120, 60);
    s.Fill(0, 60, kGrey, 0.f);
    s.Fill(60, 120, kDark, 10.f);
    s.Set(65, 30, {1, 500.f, 500.f, 500.f}, 10.f);
    const LensFrame out = RenderLens(s.frame, s.coc, {});
    for (int y = 15; y < 45; ++y)
        for (int x = 40; x < 60; ++x) ASSERT_FLOAT_EQ(out.image->pixel<kv::PixelF>(x, y)->red, kGrey.red) << x << "," << y;
    // Beside the card, the point's disc at its brightness.
    const float flat = 500.f / (3.14159265f * 100.f);
    EXPECT_NEAR(out.image->pixel<kv::PixelF>(70, 30)->red, flat + kDark.red, 0.05f * flat);
}

TEST(LensOcclusion, TheSameToTheBitOnAnyNumberOfThreads) {
    Scene s(320, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            const float v = float((x * 7 + y * 13) % 17) / 17.f;
            const float c = float(x - 160) / 5.f + float(y % 9);
            s.Set(x, y, {1, v, 1 - v, (x % 5 == 0 && y % 7 == 0) ? 50.f : 0.3f}, c);
        }
    LensOptions one, every;
    one.threads = 1, every.threads = 0;
    const LensFrame a = RenderLens(s.frame, s.coc, one), b = RenderLens(s.frame, s.coc, every);
    ASSERT_EQ(a.image->height(), b.image->height());
    for (int y = 0; y < a.image->height(); ++y)
        ASSERT_EQ(std::memcmp(a.image->row(y), b.image->row(y), size_t(a.image->width()) * sizeof(kv::PixelF)), 0) << y;
}

}  // namespace
