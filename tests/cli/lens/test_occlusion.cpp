// What covers what through the lens, on small fixtures: a near blurred shape
// spreads over the sharp card behind it; a far disc never draws over the
// face of the in-focus card in front of it; and the picture is the same to
// the bit however many threads make it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

TEST(LensOcclusion, ANearEdgeCutsAFarPointsDiscAlongALine) {
    // A near blue bar (CoC 20) on the left, a dark wall behind (CoC 15), an
    // HDR point on the wall 10.5 px beside the bar's edge. The bar takes the
    // rays it is in the way of: the disc is cut where p + 15 u meets the bar
    // at p - 20 u, at x 65.5, and keeps its brightness beside it (laying the
    // bar's blurred alpha over the disc would dim it to half at 62 and by a
    // tenth at 75).
    Scene s(140, 80);
    s.Fill(0, 60, kBlue, -20.f);
    s.Fill(60, 140, kDark, 15.f);
    s.Set(70, 40, {1, 500.f, 500.f, 500.f}, 15.f);
    const LensFrame out = RenderLens(s.frame, s.coc, {});
    const float flat = 500.f / (3.14159265f * 225.f);
    auto red = [&](int x) { return out.image->pixel<kv::PixelF>(x, 40)->red; };
    EXPECT_LT(red(62), 0.1f * flat);
    EXPECT_LT(red(64), 0.1f * flat);
    EXPECT_GT(red(67), 0.95f * flat);
    EXPECT_GT(red(75), 0.95f * flat);
    EXPECT_NEAR(red(80), flat + kDark.red, 0.05f * flat);
}

TEST(LensOcclusion, WhatANearBlurLeavesShowingIsFilledAsFarAsItShows) {
    // Grey on the left at CoC 2, a wall on the right at CoC 10, and a near
    // blue square at CoC 40 over their meeting: through the square's wide
    // blur the grey hidden under it shows, filled from the grey around it,
    // with no edge where the grey's own spread ends (a few pixels into the
    // wall, past their own edge at 200).
    Scene s(400, 240);
    s.Fill(0, 200, kGrey, 2.f);
    s.Fill(200, 400, kDark, 10.f);
    for (int y = 80; y < 160; ++y)
        for (int x = 160; x < 240; ++x) s.Set(x, y, kBlue, -40.f);
    const LensFrame out = RenderLens(s.frame, s.coc, {});
    for (int y = 40; y < 200; y += 8) {
        float jump = 0.f;
        int at = 0;
        for (int x = 203; x < 300; ++x) {
            const float d = std::fabs(out.image->pixel<kv::PixelF>(x + 1, y)->red - out.image->pixel<kv::PixelF>(x, y)->red);
            if (d > jump) jump = d, at = x;
        }
        EXPECT_LT(jump, 0.03f) << "row " << y << " at " << at;
    }
}

TEST(LensOcclusion, ASurfaceThroughTheLayersShowsNoSeams) {
    // One grey surface whose CoC runs through several octaves, in front of
    // the focus and behind it: where one layer meets the next it stays the
    // grey it is, to 2.5 % (each layer filled under the nearer with the CoC
    // of its own edge: a step in the CoC there left a seam of 8 %; what is
    // left is the scatter of a CoC that changes under the shape, and a CoC of
    // a pixel or two on the pixel grid).
    struct Ramp {
        float from, to;
    };
    for (const Ramp& r : {Ramp{-3, -10}, Ramp{-1, -40}, Ramp{1, 40}, Ramp{20, 40}}) {
        Scene s(160, 400);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 160; ++x) s.Set(x, y, kGrey, r.from + (r.to - r.from) * float(y) / 400.f);
        const LensFrame out = RenderLens(s.frame, s.coc, {});
        float worst = 0.f;
        for (int y = 0; y < 360; ++y)  // the frame's last rows lack what lies below them
            worst = std::max(worst, std::fabs(out.image->pixel<kv::PixelF>(80, y)->red - kGrey.red));
        EXPECT_LT(worst, 0.025f * kGrey.red) << r.from << " to " << r.to;
    }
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
