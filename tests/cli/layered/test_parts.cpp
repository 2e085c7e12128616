// The layered render's pieces without the effect: how a frame is sliced, how
// holes are filled, how layers are laid over each other, and the depth
// thresholds of the effect's own mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "cli/layered/composite.h"
#include "cli/layered/depth_blur.h"
#include "cli/layered/layered.h"
#include "cli/layered/pull_push.h"
#include "cli/layered/slices.h"

using namespace dcli::layered;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// In focus within 2 of 10, the full radius 30 from 4 away.
const Sliders kSliders{10.f, 30.f, 2.f, 50.f};

// A one-row frame: each pixel's alpha (colour alike) and depth.
struct Px {
    float alpha, depth, red = -1.f;  // red -1: as much as the alpha
};
struct RowFrame {
    std::shared_ptr<kvhost::Image> image;
    std::vector<float> depth;
};
RowFrame Row(std::initializer_list<Px> pixels) {
    RowFrame f{std::make_shared<kvhost::Image>(int(pixels.size()), 1, 32), {}};
    int x = 0;
    for (const Px& p : pixels) {
        const float red = p.red < 0.f ? p.alpha : p.red;
        *f.image->pixel<kv::PixelF>(x++, 0) = {p.alpha, red, p.alpha * 0.5f, p.alpha * 0.25f};
        f.depth.push_back(p.depth);
    }
    return f;
}

Slicing SliceRow(const RowFrame& f, bool empty_far = false, const Sliders& s = kSliders) {
    return SliceFrame(*f.image, f.depth, DepthBlur(s), {empty_far, 0, 1});
}

// ---------------------------------------------------------------- slicing

TEST(LayeredSlices, NearInFocusAndFarInDepthOrderEachKeptOnlyWithColour) {
    // near (full), near (ramp), in focus, far (ramp), far (full)
    const RowFrame f = Row({{1, 2}, {1, 7.5f}, {1, 10}, {1, 11.9f}, {1, 12.5f}, {1, 40}, {1, kInf}, {1, kNaN}});
    const Slicing s = SliceRow(f);
    ASSERT_EQ(s.slices.size(), 5u);
    EXPECT_EQ(s.slices[0].kind, SliceKind::Near);
    EXPECT_EQ(s.slices[1].kind, SliceKind::Near);
    EXPECT_EQ(s.slices[2].kind, SliceKind::InFocus);
    EXPECT_EQ(s.slices[3].kind, SliceKind::Far);
    EXPECT_EQ(s.slices[4].kind, SliceKind::Far);
    // 7.5 is 2.5 from focus: amount 0.25, radius 7.5, position log2(8.5) in (3, 4].
    EXPECT_FLOAT_EQ(s.slices[1].radius_min, 7.f);
    EXPECT_FLOAT_EQ(s.slices[1].radius_max, 15.f);
    // The last octave ends at the maximum radius.
    EXPECT_FLOAT_EQ(s.slices[4].radius_min, 15.f);
    EXPECT_FLOAT_EQ(s.slices[4].radius_max, 30.f);
    const std::vector<uint8_t> expect = {0, 1, 2, 2, 3, 4, 4, 4};
    EXPECT_EQ(s.slice_of, expect);
    EXPECT_FLOAT_EQ(s.slices[2].depth_min, 10.f);
    EXPECT_FLOAT_EQ(s.slices[2].depth_max, 11.9f);
    EXPECT_FALSE(s.slices[2].one_depth);
    EXPECT_TRUE(s.slices[0].one_depth);
    EXPECT_FALSE(s.slices[4].one_depth);  // 40, infinity and NaN
    EXPECT_EQ(s.slices[4].depth_max, kInf);
}

TEST(LayeredSlices, AnAlphaZeroPixelBelongsToNoLayer) {
    // An empty pixel in focus next to a near one; an empty pixel far away
    // with no colour makes no slice of its own; one with light added keeps
    // its colour in the slice of its depth.
    const RowFrame f = Row({{1, 2}, {0, 10}, {0, 40}, {0, 11, 0.5f}});
    const Slicing s = SliceRow(f);
    EXPECT_EQ(s.occupied, (std::vector<uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(s.slices.size(), 2u);  // near, and in focus for the light
    EXPECT_EQ(s.slices[1].kind, SliceKind::InFocus);
    EXPECT_EQ(s.slices[1].pixels, 1);
    EXPECT_EQ(s.slice_of[2], kNoSlice);  // its slice held no colour: dropped
    EXPECT_EQ(s.slice_of[3], 1);
}

struct EmptyCase {
    const char* what;
    float alpha, depth;
    bool empty_far, has_depth;
};

TEST(LayeredSlices, EmptyFarTakesAwayTheDepthOfEmptyPixelsAtZeroOrNotFinite) {
    const EmptyCase cases[] = {
        {"alpha 0, depth 0", 0, 0, false, true},
        {"alpha 0, depth 0, empty far", 0, 0, true, false},
        {"alpha 0, NaN, empty far", 0, kNaN, true, false},
        {"alpha 0, infinity, empty far", 0, kInf, true, false},
        {"alpha 0, minus infinity, empty far", 0, -kInf, true, false},
        {"alpha 0, a real depth, empty far", 0, 11, true, true},
        {"covered, depth 0, empty far", 0.5f, 0, true, true},
        {"covered, NaN, empty far", 1, kNaN, true, true},
    };
    for (const EmptyCase& c : cases) {
        // The pixel carries light so that its slice, when it has one, stays.
        const RowFrame f = Row({{c.alpha, c.depth, 0.5f}, {1, 10}});
        const Slicing s = SliceRow(f, c.empty_far);
        EXPECT_EQ(s.slice_of[0] != kNoSlice, c.has_depth) << c.what;
        EXPECT_EQ(s.occupied[0] != 0, c.alpha > 0) << c.what;
    }
}

// With the sliders above: the octave each depth falls in, and its radius.
constexpr float kFar5 = 14.f, kFar4 = 12.8f, kFar3 = 12.35f;  // 30, 12, 5.25
constexpr float kNear5 = 6.f, kNear4 = 7.2f, kNear3 = 7.65f;   // 30, 12, 5.25

// A frame whose pixel (x, y) has the alpha and depth `at` says.
template <typename F>
RowFrame Frame(int w, int h, F at) {
    RowFrame f{std::make_shared<kvhost::Image>(w, h, 32), {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto [alpha, depth] = at(x, y);
            *f.image->pixel<kv::PixelF>(x, y) = {alpha, alpha * 0.5f, alpha * 0.5f, alpha * 0.5f};
            f.depth.push_back(depth);
        }
    return f;
}
using AlphaDepth = std::pair<float, float>;

struct MergeCase {
    const char* what;
    RowFrame frame;
    int max_blurred;
    std::vector<SliceKind> kinds;
    // Pixels and the slice each must be in.
    std::vector<std::pair<std::pair<int, int>, int>> expect;
};

TEST(LayeredSlices, SlicesMergeWhereTheyMeetWithoutASeamWorthARender) {
    using K = SliceKind;
    // 200 x 100: a seam under 50 (pixels of radius difference) is not worth a render.
    const int w = 200, h = 100;
    const MergeCase cases[] = {
        {"a surface that runs on through octaves is one slice",
         Frame(w, h, [](int x, int) { return AlphaDepth{1.f, 12.3f + 0.6f * float(x) / 199.f}; }), 0,
         {K::Far}, {{{0, 0}, 0}, {{199, 99}, 0}}},
        {"a jump in the radius keeps them apart",
         Frame(w, h, [](int x, int) { return AlphaDepth{1.f, x < 100 ? kFar3 : kFar5}; }), 0,
         {K::Far, K::Far}, {{{0, 0}, 0}, {{199, 0}, 1}}},
        {"a seam of 4 edges of 6.75 merges",
         Frame(w, h, [](int x, int y) { return AlphaDepth{1.f, x == 50 && y == 50 ? kFar4 : kFar3}; }), 0,
         {K::Far}, {{{50, 50}, 0}, {{0, 0}, 0}}},
        {"a seam of 12 edges of 6.75 does not",
         Frame(w, h, [](int x, int y) { return AlphaDepth{1.f, x / 3 == 16 && y / 3 == 16 ? kFar4 : kFar3}; }), 0,
         {K::Far, K::Far}, {{{50, 50}, 1}, {{0, 0}, 0}}},
        {"never across the focal plane",
         Frame(w, h, [](int x, int) { return AlphaDepth{1.f, x == 0 ? kNear5 : x < 100 ? 10.f : kFar5}; }), 0,
         {K::Near, K::InFocus, K::Far}, {{{0, 0}, 0}, {{50, 0}, 1}, {{150, 0}, 2}}},
        {"past the budget the pair with the least seam: near's 30 x 24.75, not far's 100 x 18",
         Frame(w, h,
               [](int x, int y) {
                   if (x < 50) return AlphaDepth{1.f, y < 70 ? 10.f : kNear5};
                   if (x < 100) return AlphaDepth{1.f, y < 70 ? 10.f : kNear3};
                   return AlphaDepth{1.f, y < 50 ? kFar4 : kFar5};
               }),
         3, {K::Near, K::InFocus, K::Far, K::Far}, {{{10, 80}, 0}, {{60, 80}, 0}, {{150, 10}, 2}, {{150, 90}, 3}}},
        {"depths with no colour between merged octaves go with them",
         Frame(w, h, [](int x, int) { return x < 60 ? AlphaDepth{1.f, kNear5} : x < 100 ? AlphaDepth{0.f, kNear4} : AlphaDepth{1.f, kNear3}; }), 0,
         {K::Near}, {{{0, 0}, 0}, {{80, 0}, 0}, {{150, 0}, 0}}},
    };
    for (const MergeCase& c : cases) {
        const Slicing s = SliceFrame(*c.frame.image, c.frame.depth, DepthBlur(kSliders), {false, c.max_blurred, 1});
        ASSERT_EQ(s.slices.size(), c.kinds.size()) << c.what;
        for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(s.slices[i].kind, c.kinds[i]) << c.what << ", slice " << i;
        for (const auto& [at, slice] : c.expect)
            EXPECT_EQ(int(s.slice_of[size_t(at.second) * size_t(w) + size_t(at.first)]), slice)
                << c.what << ", pixel " << at.first << "," << at.second;
    }
    // A merged slice spans the radii of both octaves.
    const Slicing s = SliceFrame(*cases[2].frame.image, cases[2].frame.depth, DepthBlur(kSliders), {false, 0, 1});
    EXPECT_FLOAT_EQ(s.slices[0].radius_min, 3.f);
    EXPECT_FLOAT_EQ(s.slices[0].radius_max, 15.f);
    EXPECT_EQ(s.slices[0].pixels, w * h);
}

TEST(LayeredSlices, WithoutBlurEverythingIsInFocus) {
    for (float radius : {0.f, -1.f, kNaN}) {
        const RowFrame f = Row({{1, 2}, {1, 10}, {1, kInf}});
        const Slicing s = SliceRow(f, false, {10.f, radius, 2.f, 50.f});
        ASSERT_EQ(s.slices.size(), 1u) << radius;
        EXPECT_EQ(s.slices[0].kind, SliceKind::InFocus);
    }
}

// A deep frame: each pixel's samples, given as (alpha, depth), near first.
DeepFrame DeepRow(std::initializer_list<std::initializer_list<Px>> pixels) {
    DeepFrame d;
    d.width = int(pixels.size()), d.height = 1;
    d.first.push_back(0);
    for (const auto& samples : pixels) {
        for (const Px& p : samples) {
            d.colour.push_back({p.alpha, p.red < 0.f ? p.alpha : p.red, p.alpha * 0.5f, p.alpha * 0.25f});
            d.depth.push_back(p.depth);
        }
        d.first.push_back(d.depth.size());
    }
    return d;
}

TEST(LayeredSlices, EverySampleOfADeepFrameGoesToTheSliceOfItsDepth) {
    // A near sample over one the flat frame never shows; one in focus; one far.
    const DeepFrame d = DeepRow({{{1, 2}, {1, 12.35f}}, {{1, 10}}, {{1, 14}}});
    const FlatFrame flat = Flatten(d, 1);
    EXPECT_EQ(flat.depth, (std::vector<float>{2, 10, 14}));
    const Slicing s = SliceDeep(d, flat, DepthBlur(kSliders), {false, 0, 1});
    // The two far octaves meet nowhere the frame shows: one far slice, with
    // the hidden sample's depth and its pixel.
    ASSERT_EQ(s.slices.size(), 3u);
    EXPECT_EQ(s.sample_slice, (std::vector<uint8_t>{0, 2, 1, 2}));
    EXPECT_EQ(s.slice_of, (std::vector<uint8_t>{0, 1, 2}));  // what the frame shows
    EXPECT_EQ(s.slices[2].pixels, 2);
    EXPECT_FLOAT_EQ(s.slices[2].depth_min, 12.35f);
    EXPECT_EQ(s.slices[2].colour, (PixelBox{0, 0, 3, 1}));
    EXPECT_EQ(s.slices[0].occupied, (PixelBox{0, 0, 1, 1}));
}

TEST(LayeredDeep, SamplesGoFrontToBackAndFlattenAsOverDoes) {
    DeepFrame d = DeepRow({{{0.5f, 40}, {0.5f, 2}, {1, 10}}, {}, {{0.25f, 7}}});
    SortFrontToBack(d, 1);
    EXPECT_EQ(d.depth, (std::vector<float>{2, 10, 40, 7}));
    const FlatFrame f = Flatten(d, 1);
    // 0.5 over 1 (the sample at 40 is behind an opaque one); the alpha
    // reaches a half at the first sample.
    EXPECT_FLOAT_EQ(f.image->pixel<kv::PixelF>(0, 0)->alpha, 1.f);
    EXPECT_FLOAT_EQ(f.image->pixel<kv::PixelF>(0, 0)->red, 0.5f + 0.5f * 1.f);
    EXPECT_EQ(f.depth[0], 2.f);
    // No sample, and one that never reaches a half: infinitely far.
    EXPECT_EQ(f.image->pixel<kv::PixelF>(1, 0)->alpha, 0.f);
    EXPECT_EQ(f.depth[1], kInf);
    EXPECT_EQ(f.depth[2], kInf);
    DeepFrame bad = d;
    bad.first.back() = 9;
    EXPECT_THROW(Flatten(bad, 1), std::invalid_argument);
}

// ---------------------------------------------------------------- where layers are made

TEST(LayeredPlans, ABlurredLayerIsMadeOverItsSpreadOnThePyramidsGrid) {
    // Radius 30: the last level 5 (cells of 32), a reach of 128. The canvas
    // is the frame with 32 columns either side: 1024 columns halve exactly
    // to level 5, 540 rows do not.
    ASSERT_EQ(BlurLevels(kSliders), 5);
    ASSERT_EQ(BlurReach(kSliders), 128);
    const Canvas canvas{1024, 540, 32, 0, 960, 540};
    Slicing s;
    auto slice = [](SliceKind kind, PixelBox colour) {
        Slice c{};
        c.kind = kind;
        c.pixels = colour.pixels();
        c.colour = c.occupied = colour;
        return c;
    };
    s.slices = {slice(SliceKind::Near, {368, 200, 408, 260}),      // canvas 400..440
                slice(SliceKind::InFocus, {568, 100, 768, 300}),   // 600..800: the near one 160 off
                slice(SliceKind::Far, {0, 0, 268, 540}),           // 32..300: the near one 100 off
                slice(SliceKind::Far, {900, 0, 960, 540})};        // 932..992, hides nothing of the above
    const std::vector<LayerPlan> plans = PlanLayers(s, canvas, kSliders);
    ASSERT_EQ(plans.size(), 4u);
    // Near: its colour grown by 128 (272..568), out onto the grid; all 540 rows.
    EXPECT_EQ(plans[0].colour, (PixelBox{400, 200, 440, 260}));
    EXPECT_EQ(plans[0].spread, (PixelBox{272, 72, 568, 388}));
    EXPECT_EQ(plans[0].region, (PixelBox{256, 0, 576, 540}));
    EXPECT_FALSE(plans[0].cut_to_colour);
    EXPECT_FALSE(plans[0].holes);
    // In focus: its own box; the near one lies beyond the reach of it.
    EXPECT_EQ(plans[1].colour, (PixelBox{600, 100, 800, 300}));
    EXPECT_EQ(plans[1].region, plans[1].colour);
    EXPECT_TRUE(plans[1].cut_to_colour);
    EXPECT_TRUE(plans[1].laid_as_is);  // sharp beside others: laid as it is, not rendered
    EXPECT_FALSE(plans[1].holes);
    // Far: what the near layer hides within 128 of its colour is its own to
    // fill (to 428); the margins hold nothing of it; the canvas bounds it.
    EXPECT_EQ(plans[2].colour, (PixelBox{32, 0, 428, 540}));
    EXPECT_EQ(plans[2].region, (PixelBox{0, 0, 576, 540}));
    EXPECT_TRUE(plans[2].holes);
    EXPECT_FALSE(plans[2].laid_as_is);
    EXPECT_EQ(plans[3].colour, (PixelBox{932, 0, 992, 540}));
    EXPECT_EQ(plans[3].region, (PixelBox{800, 0, 1024, 540}));
}

// ---------------------------------------------------------------- the mapping

// SignedOctave by thresholds agrees with counting the octaves below the
// effect's level position, at every depth near a threshold and in between.
TEST(LayeredMapping, OctaveThresholdsAgreeWithTheLevelPosition) {
    const Sliders sliders[] = {{10.f, 30.f, 2.f, 50.f}, {10.f, 30.f, 2.f, 0.f}, {10.f, 30.f, 2.f, 100.f},
                               {-5.f, 1000.f, 0.5f, 30.f}, {0.f, 3.f, 0.f, 50.f}, {100.f, 0.75f, 7.f, 70.f}};
    for (const Sliders& sl : sliders) {
        const DepthBlur b(sl);
        auto counted = [&](float z) {
            const float p = b.LevelPosition(z);
            const int k = p > 0.f ? int(std::ceil(p)) : 0;
            return b.Near(z) ? -k : k;
        };
        std::vector<float> depths = {kInf, -kInf, kNaN, sl.focal_plane};
        for (double d = -3 * sl.thickness - 2; d <= 3 * sl.thickness + 2; d += 0.001)
            depths.push_back(float(sl.focal_plane + d));
        // Every float within 20 of each place where the octave changes.
        for (size_t i = 1, n = depths.size(); i < n; ++i)
            if (counted(depths[i - 1]) != counted(depths[i])) {
                float z = depths[i - 1];
                for (int j = 0; j < 20; ++j) z = std::nextafter(z, -kInf);
                for (int j = 0; j < 40; ++j, z = std::nextafter(z, kInf)) depths.push_back(z);
            }
        for (float z : depths) EXPECT_EQ(b.SignedOctave(z), counted(z)) << "depth " << z << " F " << sl.focal_plane;
    }
}

TEST(LayeredMapping, RadiusIsTheInverseOfTheLevelPosition) {
    const DepthBlur b(kSliders);
    EXPECT_FLOAT_EQ(b.Radius(2.f), 30.f);
    EXPECT_FLOAT_EQ(b.Radius(13.f), 15.f);  // half way up the ramp, bias 50
    EXPECT_FLOAT_EQ(b.Radius(10.5f), 0.f);
    EXPECT_FLOAT_EQ(b.MaxLevelPosition(), std::log2(31.f));
    EXPECT_EQ(b.Octaves(), 5);
}

// ---------------------------------------------------------------- filling holes

struct Picture {
    int w, h, channels;
    std::vector<float> values;
    std::vector<uint8_t> known;
    HoleyPicture View() { return {values.data(), size_t(w) * size_t(channels), channels, known.data(), w, h}; }
    float& At(int x, int y, int c = 0) { return values[(size_t(y) * size_t(w) + size_t(x)) * size_t(channels) + size_t(c)]; }
};

Picture Gradient(int w, int h, int channels) {
    Picture p{w, h, channels, std::vector<float>(size_t(w) * size_t(h) * size_t(channels)),
              std::vector<uint8_t>(size_t(w) * size_t(h), 1)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) p.At(x, y, c) = float(x) / float(w) + float(c) * 0.1f;
    return p;
}

TEST(LayeredFill, KnownPixelsStayToTheBitAndHolesBlendWhatIsAround) {
    for (int channels : {1, 4}) {
        Picture p = Gradient(97, 61, channels);
        std::mt19937 rng(5);
        for (float& v : p.values) v += float(rng() % 1000) * 1e-6f;  // not reproducible by a blend
        const std::vector<float> before = p.values;
        // A square hole and scattered single holes.
        for (int y = 20; y < 45; ++y)
            for (int x = 30; x < 60; ++x) p.known[size_t(y) * 97 + size_t(x)] = 0;
        for (int i = 0; i < 300; ++i) p.known[rng() % p.known.size()] = 0;
        for (size_t i = 0; i < p.known.size(); ++i)
            if (!p.known[i])
                for (int c = 0; c < channels; ++c) p.values[i * size_t(channels) + size_t(c)] = 0.f;
        PullPush fill;
        fill.Fill(p.View(), 1);
        for (size_t i = 0; i < p.known.size(); ++i)
            for (int c = 0; c < channels; ++c) {
                const size_t k = i * size_t(channels) + size_t(c);
                if (p.known[i]) {
                    EXPECT_EQ(std::memcmp(&p.values[k], &before[k], sizeof(float)), 0) << "known pixel " << i;
                } else {
                    // A blend of the gradient around it: within reach of what it hid.
                    EXPECT_NEAR(p.values[k], before[k], 0.12f) << "hole " << i << " channel " << c;
                }
            }
    }
}

TEST(LayeredFill, AHoleBetweenTwoValuesIsFilledSmoothly) {
    // Left third 0, right third 1, the middle a hole: the fill rises from
    // one side to the other without a step or an overshoot.
    Picture p{90, 8, 1, std::vector<float>(90 * 8), std::vector<uint8_t>(90 * 8, 1)};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 90; ++x) {
            p.At(x, y) = x < 30 ? 0.f : 1.f;
            if (x >= 30 && x < 60) p.known[size_t(y) * 90 + size_t(x)] = 0, p.At(x, y) = 0.f;
        }
    PullPush fill;
    fill.Fill(p.View(), 1);
    for (int y = 0; y < 8; ++y) {
        float last = 0.f;
        for (int x = 30; x < 60; ++x) {
            const float v = p.At(x, y);
            EXPECT_GE(v, last - 1e-5f) << x;
            EXPECT_LE(v - last, 0.12f) << "a step at " << x;
            EXPECT_GE(v, 0.f);
            EXPECT_LE(v, 1.f);
            last = v;
        }
        EXPECT_LT(p.At(31, y), 0.3f);
        EXPECT_GT(p.At(58, y), 0.7f);
    }
}

TEST(LayeredFill, OneKnownValueFillsEverythingAndNoneFillsZero) {
    for (bool any : {true, false}) {
        Picture p{33, 17, 4, std::vector<float>(33 * 17 * 4, 0.f), std::vector<uint8_t>(33 * 17, 0)};
        if (any) {
            p.known[5 * 33 + 7] = 1;
            for (int c = 0; c < 4; ++c) p.At(7, 5, c) = 0.25f * float(c + 1);
        }
        PullPush fill;
        fill.Fill(p.View(), 1);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 33; ++x)
                for (int c = 0; c < 4; ++c) EXPECT_NEAR(p.At(x, y, c), any ? 0.25f * float(c + 1) : 0.f, 1e-5f);
    }
}

TEST(LayeredFill, AKnownPixelNotFiniteReachesNoHole) {
    for (float bad : {kNaN, kInf, -kInf})
        for (bool quarter : {false, true}) {
            Picture p{40, 30, 4, std::vector<float>(40 * 30 * 4, 0.5f), std::vector<uint8_t>(40 * 30, 1)};
            for (int y = 10; y < 20; ++y)
                for (int x = 10; x < 30; ++x) {
                    p.known[size_t(y) * 40 + size_t(x)] = 0;
                    for (int c = 0; c < 4; ++c) p.At(x, y, c) = 0.f;
                }
            p.At(9, 15, 2) = bad;  // right beside the hole
            PullPush fill;
            if (quarter) fill.FillFromQuarter(p.View(), 1);
            else fill.Fill(p.View(), 1);
            for (int y = 10; y < 20; ++y)
                for (int x = 10; x < 30; ++x)
                    for (int c = 0; c < 4; ++c) ASSERT_NEAR(p.At(x, y, c), 0.5f, 1e-5f) << bad << " at " << x << "," << y;
            EXPECT_TRUE(std::isnan(bad) ? std::isnan(p.At(9, 15, 2)) : p.At(9, 15, 2) == bad);
        }
}

TEST(LayeredFill, RowsOnThePoolFillAsOneThreadDoes) {
    Picture a = Gradient(700, 300, 4);
    for (int y = 50; y < 250; ++y)
        for (int x = 100; x < 400; ++x) a.known[size_t(y) * 700 + size_t(x)] = 0;
    Picture b = a;
    PullPush fill;
    fill.Fill(a.View(), 1);
    fill.Fill(b.View(), 0);
    EXPECT_EQ(a.values, b.values);
}

// ---------------------------------------------------------------- over

TEST(LayeredComposite, OverKeepsAlphaRightForATransparentFrame) {
    struct Case {
        const char* what;
        kv::PixelF front, behind, expect;  // alpha, red, green, blue; premultiplied
    };
    const Case cases[] = {
        {"opaque front hides", {1, 0.2f, 0.3f, 0.4f}, {1, 1, 1, 1}, {1, 0.2f, 0.3f, 0.4f}},
        {"empty front shows", {0, 0, 0, 0}, {0.5f, 0.25f, 0, 0}, {0.5f, 0.25f, 0, 0}},
        {"half over half", {0.5f, 0.5f, 0, 0}, {0.5f, 0, 0.5f, 0}, {0.75f, 0.5f, 0.25f, 0}},
        {"half over nothing", {0.5f, 0.1f, 0.2f, 0.3f}, {0, 0, 0, 0}, {0.5f, 0.1f, 0.2f, 0.3f}},
        {"light added over", {0, 0.1f, 0, 0}, {1, 0.5f, 0.5f, 0.5f}, {1, 0.6f, 0.5f, 0.5f}},
    };
    for (const Case& c : cases)
        for (bool under : {false, true}) {  // over laid back to front, under front to back
            kvhost::Image front(1, 1, 32), behind(1, 1, 32);
            *front.pixel<kv::PixelF>(0, 0) = c.front;
            *behind.pixel<kv::PixelF>(0, 0) = c.behind;
            if (under) CompositeUnder(behind, front, 1);
            else CompositeOver(front, behind, 1);
            const kv::PixelF& r = *(under ? front : behind).pixel<kv::PixelF>(0, 0);
            EXPECT_FLOAT_EQ(r.alpha, c.expect.alpha) << c.what << (under ? ", under" : "");
            EXPECT_FLOAT_EQ(r.red, c.expect.red) << c.what << (under ? ", under" : "");
            EXPECT_FLOAT_EQ(r.green, c.expect.green) << c.what << (under ? ", under" : "");
            EXPECT_FLOAT_EQ(r.blue, c.expect.blue) << c.what << (under ? ", under" : "");
        }
}

}  // namespace
