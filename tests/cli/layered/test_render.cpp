// The layered render through the real module on kvhost: what it gives where
// the plain pass is right already, where the plain pass goes wrong at a depth
// edge, the canvas beyond the frame, the effect's own mapping as the renders
// show it, and failures on the way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/quality_scenes.h"
#include "cli/layered/layered.h"
#include "cli/layered/module_renderer.h"
#include "tests/support/fixture.h"

using namespace dcli::layered;
using testing_kv::EffectTest;

namespace {

constexpr float kFocal = 10.f, kThickness = 2.f;
const Sliders kSliders{kFocal, 6.f, kThickness, 50.f};

class LayeredRender : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        host->SetThreads(1);
    }
};

// A textured float picture, opaque, or with alpha where `inside` says.
template <typename F>
std::shared_ptr<kvhost::Image> Textured(int w, int h, uint32_t seed, F inside) {
    auto img = std::make_shared<kvhost::Image>(w, h, 32);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float a = inside(x, y) ? 1.f : 0.f;
            const float v = float(rng() % 256) / 255.f;
            *img->pixel<kv::PixelF>(x, y) = {a, a * v, a * (1.f - v), a * 0.5f};
        }
    return img;
}
auto Everywhere = [](int, int) { return true; };

float MaxDifference(const kvhost::Image& a, const kvhost::Image& b, int ox = 0, int oy = 0) {
    float worst = 0.f;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const float* p = reinterpret_cast<const float*>(a.pixel<kv::PixelF>(x + ox, y + oy));
            const float* q = reinterpret_cast<const float*>(b.pixel<kv::PixelF>(x, y));
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::fabs(p[c] - q[c]));
        }
    return worst;
}

TEST_F(LayeredRender, AFrameOfOneDepthIsThePlainRenderToTheBit) {
    ModuleRenderer renderer(*host, kSliders);
    for (float depth : {2.f, 10.f, 12.5f, 40.f}) {
        auto img = Textured(64, 48, 3, Everywhere);
        const std::vector<float> z(64 * 48, depth);
        const auto plain = renderer.Render(img, z);
        const LayeredFrame layered = RenderLayered(*img, z, kSliders, {}, renderer.Layers());
        ASSERT_EQ(layered.slices.size(), 1u) << depth;
        EXPECT_EQ(MaxDifference(*layered.image, *plain), 0.f) << depth;
    }
}

// The two faults of a single gather pass at a depth edge, and the empty
// pixel blurred as a depth: each mended.
TEST_F(LayeredRender, ANearEdgeSpreadsOverWhatIsSharpAndASharpEdgeStaysOutOfTheBlur) {
    const int w = 96, h = 64;
    ModuleRenderer renderer(*host, kSliders);
    // Left half near and blurred, right half in focus.
    auto img = Textured(w, h, 5, Everywhere);
    std::vector<float> z(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) z[size_t(y) * w + size_t(x)] = x < w / 2 ? 2.f : kFocal;
    const auto plain = renderer.Render(img, z);
    const LayeredFrame layered = RenderLayered(*img, z, kSliders, {}, renderer.Layers());
    ASSERT_EQ(layered.slices.size(), 2u);
    // Just right of the edge the plain pass keeps the sharp pixels as they
    // are; the layered render lays the near half's spread over them.
    int changed_plain = 0, changed_layered = 0;
    for (int y = 8; y < h - 8; ++y) {
        const kv::PixelF& in = *img->pixel<kv::PixelF>(w / 2 + 1, y);
        changed_plain += std::fabs(plain->pixel<kv::PixelF>(w / 2 + 1, y)->red - in.red) > 0.02f;
        changed_layered += std::fabs(layered.image->pixel<kv::PixelF>(w / 2 + 1, y)->red - in.red) > 0.02f;
    }
    EXPECT_EQ(changed_plain, 0);
    EXPECT_GT(changed_layered, (h - 16) * 3 / 4);
    // The layer map: near on the left, in focus on the right.
    EXPECT_EQ(layered.slices[layered.layer_of[10]].kind, SliceKind::Near);
    EXPECT_EQ(layered.slices[layered.layer_of[w - 10]].kind, SliceKind::InFocus);
}

TEST_F(LayeredRender, ASharpObjectOnEmptyPixelsHasNoGlowAndItsAlphaStaysAsItWas) {
    // An object in focus on empty pixels, and far from it a near one that
    // keeps a near slice: empty pixels of depth 0 fall in that slice unless
    // they are taken as empty, and hide nothing either way.
    const int w = 120, h = 90;
    ModuleRenderer renderer(*host, kSliders);
    auto object = [](int x, int y) { return x >= 25 && x < 55 && y >= 20 && y < 40; };
    auto near = [](int x, int y) { return x >= 110 && y >= 80; };
    auto img = Textured(w, h, 7, [&](int x, int y) { return object(x, y) || near(x, y); });
    struct Case {
        float empty_depth;
        bool empty_far;
    };
    for (const Case c : {Case{40.f, false}, Case{0.f, false}, Case{0.f, true}}) {
        std::vector<float> z(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                z[size_t(y) * w + size_t(x)] = object(x, y) ? kFocal : near(x, y) ? 2.f : c.empty_depth;
        Options options;
        options.empty_far = c.empty_far;
        const auto plain = renderer.Render(img, z);
        const LayeredFrame layered = RenderLayered(*img, z, kSliders, options, renderer.Layers());
        ASSERT_EQ(layered.slices.size(), 2u);
        float plain_glow = 0.f;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 80; ++x) {  // out of the near object's reach
                // (The effect reads even a sharp pixel 1/65536 off its centre.)
                const float a = layered.image->pixel<kv::PixelF>(x, y)->alpha;
                EXPECT_NEAR(a, object(x, y) ? 1.f : 0.f, 1e-4f) << x << "," << y << " empty depth " << c.empty_depth;
                if (!object(x, y)) plain_glow = std::max(plain_glow, plain->pixel<kv::PixelF>(x, y)->alpha);
                EXPECT_EQ(layered.layer_of[size_t(y) * w + size_t(x)] == kNoSlice, !object(x, y));
            }
        EXPECT_GT(plain_glow, 0.2f) << "the plain pass should show the glow this mends";
    }
}

TEST_F(LayeredRender, TheCanvasBeyondTheFrameHoldsTheBlurWhole) {
    const int w = 60, h = 40;
    ModuleRenderer renderer(*host, kSliders);
    // A near object touching the frame's left edge.
    auto img = Textured(w, h, 9, [](int x, int y) { return x < 20 && y >= 10 && y < 30; });
    const std::vector<float> z(size_t(w) * h, 2.f);
    const int reach = BlurReach(kSliders);
    EXPECT_EQ(reach, 32);  // radius 6: up to level 3
    Options options;
    options.margin = {reach, 5, 7, reach};
    const LayeredFrame wide = RenderLayered(*img, z, kSliders, options, renderer.Layers());
    ASSERT_EQ(wide.image->width(), w + reach + 7);
    ASSERT_EQ(wide.image->height(), h + 5 + reach);
    EXPECT_EQ(wide.origin_x, reach);
    EXPECT_EQ(wide.origin_y, 5);
    // The spread reaches left of the frame, and the object's alpha is all
    // there: none of it was cut at the frame's edge.
    double left_of_frame = 0, total = 0, object = 0;
    for (int y = 0; y < wide.image->height(); ++y)
        for (int x = 0; x < wide.image->width(); ++x) {
            const float a = wide.image->pixel<kv::PixelF>(x, y)->alpha;
            total += a;
            if (x < reach) left_of_frame += a;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) object += img->pixel<kv::PixelF>(x, y)->alpha;
    EXPECT_GT(left_of_frame, 0.1 * object);
    EXPECT_NEAR(total, object, 0.02 * object);
    // The layer map has the canvas's size, empty off the frame.
    EXPECT_EQ(wide.layer_of.size(), size_t(wide.image->width()) * size_t(wide.image->height()));
    EXPECT_EQ(wide.layer_of[0], kNoSlice);
}

TEST_F(LayeredRender, NothingIsAddedBeyondTheBlursReach) {
    for (float radius : {1.f, 6.f, 20.f}) {
        const Sliders s{kFocal, radius, kThickness, 50.f};
        ModuleRenderer renderer(*host, s);
        const int reach = BlurReach(s), n = 2 * reach + 41;
        auto img = std::make_shared<kvhost::Image>(n, n, 32);
        const int c = n / 2 + 3;
        *img->pixel<kv::PixelF>(c, c) = {1, 1, 1, 1};
        const auto out = renderer.Render(img, std::vector<float>(size_t(n) * size_t(n), 40.f));
        int furthest = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (out->pixel<kv::PixelF>(x, y)->alpha != 0.f)
                    furthest = std::max({furthest, std::abs(x - c), std::abs(y - c)});
        EXPECT_LE(furthest, reach) << radius;
        EXPECT_GE(furthest, reach / 2) << "the reach is no bound worth its margin at radius " << radius;
    }
}

// A blurred layer is rendered over the box its colour spreads to, on the
// pyramid's grid, and where no blur of it reaches its pixels are sharp: on
// a side of the canvas that halves exactly to the last level the render is
// the whole canvas's to the bit, and on one that does not, the layer keeps
// the whole side (its levels stretch) and is the whole render to the bit.
TEST_F(LayeredRender, ALayerRenderedOverItsSpreadIsTheWholeRenderToTheBit) {
    ModuleRenderer renderer(*host, kSliders);
    const int reach = BlurReach(kSliders), cell = 1 << BlurLevels(kSliders);
    ASSERT_EQ(cell, 8);
    struct Size {
        int w, h;
        bool cut_x, cut_y;
    };
    for (const Size size : {Size{128, 96, true, true}, Size{128, 100, true, false}, Size{130, 100, false, false}}) {
        const int w = size.w, h = size.h;
        // A near object over empty pixels of its depth: one layer.
        auto img = Textured(w, h, 17, [](int x, int y) { return x >= 12 && x < 28 && y >= 20 && y < 32; });
        const std::vector<float> z(size_t(w) * h, 2.f);
        const auto plain = renderer.Render(img, z);
        const LayeredFrame layered = RenderLayered(*img, z, kSliders, {}, renderer.Layers());
        ASSERT_EQ(layered.slices.size(), 1u);
        EXPECT_EQ(MaxDifference(*layered.image, *plain), 0.f) << w << "x" << h;
        const PixelBox& r = layered.rendered[0];
        EXPECT_EQ(r.x0, 0) << w << "x" << h;  // 12 - reach, on the grid
        EXPECT_EQ(r.x1, size.cut_x ? 64 : w) << w << "x" << h;  // 28 + reach, on the grid
        EXPECT_EQ(r.y0, 0) << w << "x" << h;
        EXPECT_EQ(r.y1, size.cut_y ? 64 : h) << w << "x" << h;
        EXPECT_EQ(28 + reach, 60);
    }
}

// The effect's kernel reaches past the radius (a bright pixel at radius R
// spreads to 5 % of its peak at 2.6 R): laid over sharp pixels, a blurred
// layer's tail shows where the plain pass keeps them sharp. Beyond the
// reach of every depth edge, a pixel comes out as the plain pass renders it.
TEST_F(LayeredRender, BeyondTheKernelsReachOfEveryDepthEdgeAPixelIsThePlainPass) {
    const int w = 200, h = 150;
    ModuleRenderer renderer(*host, kSliders);
    const int reach = BlurReach(kSliders);
    // Pieces of one colour and one depth: a far backdrop, an in-focus card,
    // a bright near bar over both.
    struct Piece {
        int x0, y0, x1, y1;
        float depth;
        kv::PixelF colour;
    };
    const Piece pieces[] = {{0, 0, w, h, 40.f, {1, 0.2f, 0.3f, 0.25f}},
                            {40, 20, 150, 130, kFocal, {1, 0.36f, 0.3f, 0.2f}},
                            {120, 0, 140, h, 2.f, {1, 4.f, 3.5f, 3.f}}};
    auto img = std::make_shared<kvhost::Image>(w, h, 32);
    std::vector<float> z(size_t(w) * h);
    for (const Piece& p : pieces)
        for (int y = p.y0; y < p.y1; ++y)
            for (int x = p.x0; x < p.x1; ++x) {
                *img->pixel<kv::PixelF>(x, y) = p.colour;
                z[size_t(y) * w + size_t(x)] = p.depth;
            }
    const auto plain = renderer.Render(img, z);
    const LayeredFrame layered = RenderLayered(*img, z, kSliders, {}, renderer.Layers());
    ASSERT_EQ(layered.slices.size(), 3u);
    auto edge_within = [&](int x, int y, int d) {
        const float here = z[size_t(y) * w + size_t(x)];
        for (int v = std::max(0, y - d); v <= std::min(h - 1, y + d); ++v)
            for (int u = std::max(0, x - d); u <= std::min(w - 1, x + d); ++u)
                if (z[size_t(v) * w + size_t(u)] != here) return true;
        return false;
    };
    int far_from_edges = 0, streaked = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* a = reinterpret_cast<const float*>(layered.image->pixel<kv::PixelF>(x, y));
            const float* b = reinterpret_cast<const float*>(plain->pixel<kv::PixelF>(x, y));
            float d = 0.f;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(a[c] - b[c]));
            if (!edge_within(x, y, reach)) {
                ++far_from_edges;
                // (A sharp pixel the plain pass renders reads 1/65536 of its neighbour.)
                EXPECT_LE(d, 2e-5f * 4.f) << x << "," << y;
            } else if (z[size_t(y) * w + size_t(x)] == kFocal && x > 140 && x < 150 && d > 0.05f) {
                ++streaked;  // the near bar's tail over the card, right of the bar
            }
        }
    EXPECT_GT(far_from_edges, 500);
    EXPECT_GT(streaked, 100);
}

// With nothing blurred the effect hands every pixel back as it is, and so
// does the layered render, empty pixels with light in them too.
TEST_F(LayeredRender, WithoutBlurTheFrameComesBackAsItIs) {
    const int w = 40, h = 30;
    auto img = Textured(w, h, 19, [](int x, int) { return x >= 10; });
    std::vector<float> z(size_t(w) * h, kFocal);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 10; ++x) {
            *img->pixel<kv::PixelF>(x, y) = {0.f, 0.3f, 0.2f, 0.1f};  // light added, on nothing
            z[size_t(y) * w + size_t(x)] = x % 2 ? std::numeric_limits<float>::infinity() : 0.f;
        }
    for (float radius : {0.f, -2.f, std::numeric_limits<float>::quiet_NaN()}) {
        const Sliders s{kFocal, radius, kThickness, 50.f};
        ModuleRenderer renderer(*host, s);
        Options options;
        options.empty_far = true;
        options.margin = {3, 0, 2, 1};
        const LayeredFrame layered = RenderLayered(*img, z, s, options, renderer.Layers());
        EXPECT_EQ(MaxDifference(*layered.image, *img, 3, 0), 0.f) << radius;
        EXPECT_EQ(MaxDifference(*layered.image, *renderer.Render(img, z), 3, 0), 0.f) << radius;
    }
}

// A deep frame of one opaque sample a pixel is the flat frame.
TEST_F(LayeredRender, ADeepFrameOfOneOpaqueSampleAPixelRendersAsTheFlatFrame) {
    const quality::Scene scene = quality::Overlap(120, 68, 5.f);
    const quality::Frame f = quality::Flatten(scene);
    DeepFrame d;
    d.width = 120, d.height = 68;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            d.first.push_back(d.depth.size());
            d.colour.push_back(*f.image->pixel<kv::PixelF>(x, y));
            d.depth.push_back(f.depth[size_t(y) * 120 + size_t(x)]);
        }
    d.first.push_back(d.depth.size());
    ModuleRenderer renderer(*host, scene.sliders);
    const LayeredFrame flat = RenderLayered(*f.image, f.depth, scene.sliders, {}, renderer.Layers());
    const LayeredFrame deep = LayeredRenderer().Render(d, scene.sliders, {}, renderer.Layers());
    ASSERT_EQ(deep.slices.size(), flat.slices.size());
    EXPECT_EQ(MaxDifference(*deep.image, *flat.image), 0.f);
    EXPECT_EQ(deep.layer_of, flat.layer_of);
}

// Where a deep pixel holds a sample of a layer, the layer is that sample;
// where it holds none, the layer is filled only if the samples in front
// are opaque and none lies behind (a renderer stops there): else nothing
// lies there.
TEST_F(LayeredRender, ADeepLayerIsFilledOnlyWhereNoSampleOfItCouldBe) {
    const int w = 64, h = 16;
    DeepFrame d;
    d.width = w, d.height = h;
    const kv::PixelF far{1, 0.8f, 0.4f, 0.2f};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            d.first.push_back(d.depth.size());
            if (x >= 24 && x < 40) {  // near: opaque above, half covering below
                const float a = y < 8 ? 1.f : 0.5f;
                d.colour.push_back({a, 0.1f * a, 0.1f * a, 0.9f * a});
                d.depth.push_back(2.f);
            }
            if (x < 32) d.colour.push_back(far), d.depth.push_back(40.f);
        }
    d.first.push_back(d.depth.size());
    // The layers as they are handed to the effect.
    std::vector<LayerToRender> seen;
    LayerRenderer keep = [&](LayerToRender l) -> std::shared_ptr<const kvhost::Image> {
        auto copy = std::make_shared<kvhost::Image>(*l.image);
        seen.push_back(std::move(l));
        return copy;
    };
    const LayeredFrame f = LayeredRenderer().Render(d, kSliders, {}, keep);
    ASSERT_EQ(f.slices.size(), 2u);
    const LayerToRender* far_layer = nullptr;
    for (const LayerToRender& l : seen)
        if (l.slice == 1) far_layer = &l;
    ASSERT_NE(far_layer, nullptr);
    auto at = [&](int x, int y) { return *far_layer->image->pixel<kv::PixelF>(x - far_layer->x, y - far_layer->y); };
    // Its own sample, under the near one: as it is.
    EXPECT_EQ(at(28, 4).red, far.red);
    EXPECT_EQ(at(28, 12).alpha, far.alpha);
    // No sample under an opaque one: filled from its own around it.
    EXPECT_GT(at(34, 4).alpha, 0.3f);
    EXPECT_NEAR(at(34, 4).red / at(34, 4).alpha, far.red, 1e-4f);
    // None under a half covering one (the ray went on and found nothing),
    // nor where nothing lies in front.
    EXPECT_EQ(at(34, 12).alpha, 0.f);
    EXPECT_EQ(at(50, 4).alpha, 0.f);
}

// The mapping as the effect applies it: two slider settings and two depths
// that DepthBlur says blur alike render alike through the module, and a
// depth a little off renders otherwise. A wrong bias, thickness or focal
// plane in the mapping shows here.
TEST_F(LayeredRender, DepthsTheMappingCallsAlikeRenderAlike) {
    const Sliders a{10.f, 12.f, 2.f, 20.f}, b{-30.f, 12.f, 5.f, 85.f};
    const DepthBlur blur_a(a), blur_b(b);
    auto img = Textured(64, 64, 11, Everywhere);
    for (float za : {12.7f, 13.4f, 6.9f}) {
        const float p = blur_a.LevelPosition(za);
        ASSERT_GT(p, 0.5f);
        ASSERT_LT(p, blur_a.MaxLevelPosition() - 0.1f);
        // The depth behind b's focal plane with the same position.
        float lo = -30.f, hi = -20.f;
        for (int i = 0; i < 60; ++i) {
            const float mid = 0.5f * (lo + hi);
            (blur_b.LevelPosition(mid) < p ? lo : hi) = mid;
        }
        ModuleRenderer ra(*host, a);
        const auto out_a = ra.Render(img, std::vector<float>(64 * 64, za));
        ModuleRenderer rb(*host, b);
        const auto out_b = rb.Render(img, std::vector<float>(64 * 64, hi));
        const auto off = rb.Render(img, std::vector<float>(64 * 64, hi + 0.2f));
        EXPECT_LT(MaxDifference(*out_a, *out_b), 2e-4f) << za;
        EXPECT_GT(MaxDifference(*out_a, *off), 2e-3f) << za;
    }
}

TEST_F(LayeredRender, ARendererKeptFromFrameToFrameRendersAsAFreshOne) {
    // Frames of two sizes, in turn: what is kept (masks, levels, the
    // pictures handed to the renderer) never shows in the next frame.
    const quality::Scene a = quality::Overlap(120, 68, 5.f), b = quality::Stairs(96, 80, 5.f);
    const quality::Frame fa = quality::Flatten(a), fb = quality::Flatten(b);
    ModuleRenderer ra(*host, a.sliders);
    const LayeredFrame first_a = RenderLayered(*fa.image, fa.depth, a.sliders, {}, ra.Layers());
    ModuleRenderer rb(*host, b.sliders);
    const LayeredFrame first_b = RenderLayered(*fb.image, fb.depth, b.sliders, {}, rb.Layers());
    LayeredRenderer kept;
    for (int round = 0; round < 2; ++round) {
        ModuleRenderer to_a(*host, a.sliders);
        EXPECT_EQ(MaxDifference(*kept.Render(*fa.image, fa.depth, a.sliders, {}, to_a.Layers()).image, *first_a.image), 0.f);
        ModuleRenderer to_b(*host, b.sliders);
        EXPECT_EQ(MaxDifference(*kept.Render(*fb.image, fb.depth, b.sliders, {}, to_b.Layers()).image, *first_b.image), 0.f);
    }
}

TEST_F(LayeredRender, AFrameWithNothingInItRendersNoLayer) {
    auto img = std::make_shared<kvhost::Image>(30, 20, 32);
    int calls = 0;
    LayerRenderer count = [&](LayerToRender) -> std::shared_ptr<const kvhost::Image> {
        ++calls;
        return nullptr;
    };
    const LayeredFrame f = RenderLayered(*img, std::vector<float>(600, 0.f), kSliders, {}, count);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(f.slices.empty());
    EXPECT_EQ(MaxDifference(*f.image, *img), 0.f);
}

TEST_F(LayeredRender, FailuresComeBackToTheCaller) {
    auto img = Textured(40, 30, 13, Everywhere);
    std::vector<float> z(40 * 30, 2.f);
    std::fill(z.begin(), z.begin() + 600, 40.f);  // two blurred layers: two renders
    ModuleRenderer renderer(*host, kSliders);
    // The effect failing in a layer's render: its code, and the frame abandoned.
    host->faults().FailNth("HostCheckoutOutput", 2, 7007);
    try {
        RenderLayered(*img, z, kSliders, {}, renderer.Layers());
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_EQ(e.code(), 7007);
    }
    host->faults().Reset();
    // A renderer that hands back the wrong picture, and frames it cannot take.
    LayerRenderer small = [](LayerToRender) { return std::make_shared<const kvhost::Image>(3, 3, 32); };
    EXPECT_THROW(RenderLayered(*img, z, kSliders, {}, small), std::invalid_argument);
    EXPECT_THROW(RenderLayered(*img, std::vector<float>(10), kSliders, {}, renderer.Layers()), std::invalid_argument);
    kvhost::Image bytes(40, 30, 8);
    EXPECT_THROW(RenderLayered(bytes, z, kSliders, {}, renderer.Layers()), std::invalid_argument);
    Options bad;
    bad.margin.top = -1;
    EXPECT_THROW(RenderLayered(*img, z, kSliders, bad, renderer.Layers()), std::invalid_argument);
}

}  // namespace
