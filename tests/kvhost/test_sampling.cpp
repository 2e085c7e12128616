// The sampling suite as the effect calls it: bilinear at centres, clamped
// and rounded, held to its formula at every edge, non-finite neighbours,
// worlds it cannot read, a failure injected at the nth sample.
#include <gtest/gtest.h>

#include "tests/kvhost/services.h"

using namespace services;

namespace {

// ---------------------------------------------------------------- sampling

// A 2 x 2 image; red and green carry the corners, alpha is opaque.
//   red:   0 101     green: 10 20
//        200 255            30 40
void Corners(Image& img) {
    const float red[4] = {0, 101, 200, 255}, green[4] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i) {
        SetValue(img, i % 2, i / 2, 0, img.bits() == 8 ? 255.f : 1.f);
        SetValue(img, i % 2, i / 2, 1, red[i]);
        SetValue(img, i % 2, i / 2, 2, green[i]);
        SetValue(img, i % 2, i / 2, 3, 0);
    }
}

struct SampleCase {
    double x, y;       // in pixels; whole numbers are centres
    double red, green;  // the exact bilinear value
};
const SampleCase kSampleCases[] = {
    {0, 0, 0, 10},           {1, 0, 101, 20},          {0, 1, 200, 30},
    {1, 1, 255, 40},         {0.5, 0, 50.5, 15},       {0, 0.5, 100, 20},
    {0.5, 0.5, 139, 25},     {0.25, 0, 25.25, 12.5},   {0.75, 0, 75.75, 17.5},
    {0.75, 0.25, 117.125, 22.5}, {-3, -7, 0, 10},       {9, -1, 101, 20},
    {-0.5, 0.5, 100, 20},    {1.5, 3, 255, 40},        {0.5, 1.25, 227.5, 35},
};

// The two samplers on the same corners: the exact bilinear value, on 8 bits
// rounded to nearest (not truncated), on float within rounding.
template <typename P>
struct SamplerOf;
template <>
struct SamplerOf<kv::Pixel8> {
    using Suite = kv::Sampling8Suite;
    static constexpr const char* kName = kv::kSampling8Suite;
    static constexpr int kBits = 8;
    static void Expect(const kv::Pixel8& p, const SampleCase& c) {
        EXPECT_EQ(p.alpha, 255);
        EXPECT_EQ(p.red, uint8_t(std::floor(c.red + 0.5)));
        EXPECT_EQ(p.green, uint8_t(std::floor(c.green + 0.5)));
        EXPECT_EQ(p.blue, 0);
    }
};
template <>
struct SamplerOf<kv::PixelF> {
    using Suite = kv::SamplingFloatSuite;
    static constexpr const char* kName = kv::kSamplingFloatSuite;
    static constexpr int kBits = 32;
    static void Expect(const kv::PixelF& p, const SampleCase& c) {
        EXPECT_EQ(p.alpha, 1.0f);
        EXPECT_NEAR(p.red, c.red, 1e-4);
        EXPECT_NEAR(p.green, c.green, 1e-5);
        EXPECT_EQ(p.blue, 0.0f);
    }
};

template <typename P>
class Sampler : public Services {};
using SampledPixels = ::testing::Types<kv::Pixel8, kv::PixelF>;
TYPED_TEST_SUITE(Sampler, SampledPixels);

TYPED_TEST(Sampler, IsBilinearAtCentresClampedAndRounded) {
    using S = SamplerOf<TypeParam>;
    Image img(2, 2, S::kBits);
    Corners(img);
    kv::EffectWorld w;
    img.Bind(&w);
    kv::SampleRequest req{};
    req.source = &w;
    Suite<typename S::Suite> s(*this->host, S::kName);
    for (const SampleCase& c : kSampleCases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        TypeParam p{1, 2, 3, 4};
        ASSERT_EQ(s->sample_at(this->ref(), kv::Fixed(c.x * kOne), kv::Fixed(c.y * kOne), &req, &p),
                  0);
        S::Expect(p, c);
    }
}

// The samplers' formulas written out plainly, the edges clamped: across each
// row, then down; 8 bits with the fractions taken to 1/256 and rounded once,
// float as a + w (b - a) with a zero fraction reading one pixel only.
float ReferenceSample(const Image& img, kv::Fixed x, kv::Fixed y, int c) {
    const int ix = x >> 16, iy = y >> 16;
    const uint32_t fx = uint32_t(x) & 0xFFFF, fy = uint32_t(y) & 0xFFFF;
    auto at = [&](int px, int py) {
        return Value(img, std::clamp(px, 0, img.width() - 1), std::clamp(py, 0, img.height() - 1), c);
    };
    const float a = at(ix, iy), b = at(ix + 1, iy), cc = at(ix, iy + 1), d = at(ix + 1, iy + 1);
    if (img.bits() == 8) {
        const uint32_t wx = fx >> 8, wy = fy >> 8;
        const uint32_t top = uint32_t(a) * (256 - wx) + uint32_t(b) * wx;
        const uint32_t bottom = uint32_t(cc) * (256 - wx) + uint32_t(d) * wx;
        return float((top * (256 - wy) + bottom * wy + 32768) >> 16);
    }
    const float wx = float(fx) / 65536.f, wy = float(fy) / 65536.f;
    auto lerp = [](float p, float q, float w) { return p + w * (q - p); };
    const float top = fx ? lerp(a, b, wx) : a, bottom = fx ? lerp(cc, d, wx) : cc;
    return fy ? lerp(top, bottom, wy) : top;
}

// Noise in every channel, positions inside, on the last row and column and
// outside every edge, fractions of every size: each sample is its formula
// to the bit, on worlds of one pixel, one row, one column and more.
TYPED_TEST(Sampler, MatchesItsFormulaInsideAndAtEveryEdge) {
    using S = SamplerOf<TypeParam>;
    Suite<typename S::Suite> s(*this->host, S::kName);
    const std::pair<int, int> sizes[] = {{7, 5}, {1, 1}, {6, 1}, {1, 4}, {2, 2}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto img = PatternImage(w, h, S::kBits, uint32_t(w * 31 + h));
        kv::EffectWorld world;
        img->Bind(&world);
        kv::SampleRequest req{};
        req.source = &world;
        int off = 0, n = 0;
        for (kv::Fixed y = -2 * kOne - 4660; y < (h + 1) * kOne; y += 13107 + 977)
            for (kv::Fixed x = -2 * kOne - 1; x < (w + 1) * kOne; x += 9362 + 4097) {
                TypeParam p{};
                ASSERT_EQ(s->sample_at(this->ref(), x, y, &req, &p), 0);
                const float got[4] = {float(p.alpha), float(p.red), float(p.green), float(p.blue)};
                for (int c = 0; c < 4; ++c) off += got[c] != ReferenceSample(*img, x, y, c);
                ++n;
            }
        for (int y = 0; y < h; ++y)  // every centre, and a hair past it
            for (int x = 0; x < w; ++x)
                for (kv::Fixed e : {0, 1}) {
                    TypeParam p{};
                    ASSERT_EQ(s->sample_at(this->ref(), x * kOne + e, y * kOne + e, &req, &p), 0);
                    const float got[4] = {float(p.alpha), float(p.red), float(p.green), float(p.blue)};
                    for (int c = 0; c < 4; ++c) off += got[c] != ReferenceSample(*img, x * kOne + e, y * kOne + e, c);
                }
        EXPECT_GT(n, 30);
        EXPECT_EQ(off, 0);
    }
}

TEST_F(Services, SampleFloatAtACentreIgnoresNonFiniteNeighbours) {
    Image img(2, 1, 32);
    FillAll(img, {1, 0.25f, INFINITY, NAN});
    SetValue(img, 0, 0, 1, 0.5f);
    kv::EffectWorld w;
    img.Bind(&w);
    kv::SampleRequest req{};
    req.source = &w;
    SetValue(img, 0, 0, 2, 0.75f);
    SetValue(img, 0, 0, 3, 0.125f);
    Suite<kv::SamplingFloatSuite> s(*host, kv::kSamplingFloatSuite);
    kv::PixelF p{};
    ASSERT_EQ(s->sample_at(ref(), 0, 0, &req, &p), 0);
    EXPECT_EQ(p.red, 0.5f);
    EXPECT_EQ(p.green, 0.75f);
    EXPECT_EQ(p.blue, 0.125f);
}

TEST_F(Services, SamplersRefuseWorldsTheyCannotRead) {
    Image img8(2, 2, 8), imgF(2, 2, 32);
    kv::EffectWorld w8, wF, unbound{};
    img8.Bind(&w8);
    imgF.Bind(&wF);
    Suite<kv::Sampling8Suite> s8(*host, kv::kSampling8Suite);
    Suite<kv::SamplingFloatSuite> sF(*host, kv::kSamplingFloatSuite);
    kv::SampleRequest req{};
    kv::Pixel8 p8{};
    kv::PixelF pF{};
    for (kv::EffectWorld* w : {static_cast<kv::EffectWorld*>(nullptr), &unbound, &wF}) {
        req.source = w;
        EXPECT_EQ(s8->sample_at(ref(), 0, 0, &req, &p8), kErrHost);
    }
    for (kv::EffectWorld* w : {static_cast<kv::EffectWorld*>(nullptr), &unbound, &w8}) {
        req.source = w;
        EXPECT_EQ(sF->sample_at(ref(), 0, 0, &req, &pF), kErrHost);
    }
    // A world without pixels, and one whose format changed after it was
    // bound (the samplers check a world when it is bound): refused too.
    Image empty(0, 3, 8);
    kv::EffectWorld we;
    empty.Bind(&we);
    req.source = &we;
    EXPECT_EQ(s8->sample_at(ref(), 0, 0, &req, &p8), kErrHost);
    kvhost::SetWorldFormat(&w8, kv::kFormat16);
    req.source = &w8;
    EXPECT_EQ(s8->sample_at(ref(), 0, 0, &req, &p8), kErrHost);
    kvhost::SetWorldFormat(&w8, kv::kFormat8);
    EXPECT_EQ(s8->sample_at(ref(), 0, 0, &req, &p8), 0);
    // And without a request or an out pixel.
    EXPECT_EQ(s8->sample_at(ref(), 0, 0, nullptr, &p8), kErrHost);
    EXPECT_EQ(s8->sample_at(ref(), 0, 0, &req, nullptr), kErrHost);
    EXPECT_EQ(s8->sample_at(nullptr, 0, 0, &req, &p8), kErrHost);
}

TEST_F(Services, FailSampleAtFailsOnlyTheNthCallWhileArmed) {
    Image img(2, 2, 8);
    kv::EffectWorld w;
    img.Bind(&w);
    kv::SampleRequest req{};
    req.source = &w;
    Suite<kv::Sampling8Suite> s(*host, kv::kSampling8Suite);
    kv::Pixel8 p{};
    EXPECT_EQ(s->sample_at(ref(), 0, 0, &req, &p), 0);  // not counted: not armed
    kvhost::HostProbe(*host).FailSampleAt(3, 77);
    std::vector<int32_t> codes;
    for (int i = 0; i < 5; ++i) codes.push_back(s->sample_at(ref(), 0, 0, &req, &p));
    EXPECT_EQ(codes, (std::vector<int32_t>{0, 0, 77, 0, 0}));
    EXPECT_EQ(kvhost::HostProbe(*host).sample_calls(), 5);
    kvhost::HostProbe(*host).FailSampleAt(0, 0);
    EXPECT_EQ(s->sample_at(ref(), 0, 0, &req, &p), 0);
}

}  // namespace
