// kvhost's own services of the blur path, called directly: sampling,
// iteration, the pyramid's callbacks and the channel suite.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kvhost/image.h"
#include "threads/pool.h"
#include "tests/support/fixture.h"

using namespace testing_kv;
using kvhost::Image;

namespace {

constexpr int32_t kErrHost = kv::ErrHostService;
// One pixel in 16.16 fixed point: the upper bits are the pixel index, the lower 16 the fraction,
// so a quarter of a pixel is 16384.
constexpr kv::Fixed kOne = 1 << 16;

// A suite table acquired through the broker for the length of a scope.
template <typename T>
class Suite {
public:
    // EXPECT rather than ASSERT, since gtest's fatal assertions return from the function and
    // cannot be used in a constructor. The name is kept as a pointer and the host as a reference,
    // so both must outlive this object.
    Suite(kvhost::Host& h, const char* name, int32_t version = 1) : h_(h), name_(name), version_(version) {
        const void* t = nullptr;
        EXPECT_EQ(h.in().broker->acquire(name, version, &t), 0);
        table_ = static_cast<const T*>(t);
    }
    // Released under the same name and version it was acquired with, so the broker's calls pair up
    // even when an ASSERT leaves the test early.
    ~Suite() { h_.in().broker->release(name_, version_); }
    const T* operator->() const { return table_; }

private:
    kvhost::Host& h_;
    const char* name_;
    int32_t version_;
    const T* table_ = nullptr;
};

// Gives the tests below one way to reach the host's callbacks; suites are reached through Suite
// instead.
class Services : public DirectCallTest {
protected:
    // Fn is taken on trust: the host hands back an untyped pointer, so the caller must name the
    // function type that belongs to the id, as HostScaledCopyFn does with kCallbackScaledCopy.
    template <typename Fn>
    Fn Callback(int32_t id) {
        void* fn = nullptr;
        EXPECT_EQ(host->in().utils->get_callback(ref(), 1, 1, id, &fn), 0);
        return reinterpret_cast<Fn>(fn);
    }
};

// One channel in the units it is stored in, not normalised: 8 bits give 0 to 255 and float
// whatever was written. Channels run alpha, red, green, blue from 0 to 3. A float holds every 8-
// and 16-bit value exactly, so callers may compare with == at any depth. Coordinates are not
// checked.
float Value(const Image& img, int x, int y, int c) {
    switch (img.bits()) {
        case 8: return img.row(y)[x * 4 + c];
        case 16: return reinterpret_cast<const uint16_t*>(img.row(y))[x * 4 + c];
        default: return reinterpret_cast<const float*>(img.row(y))[x * 4 + c];
    }
}
// The integer casts truncate and do not clamp, so 12.7 is stored as 12; callers pass values that
// fit the depth.
void SetValue(Image& img, int x, int y, int c, float v) {
    switch (img.bits()) {
        case 8: img.row(y)[x * 4 + c] = uint8_t(v); break;
        case 16: reinterpret_cast<uint16_t*>(img.row(y))[x * 4 + c] = uint16_t(v); break;
        default: reinterpret_cast<float*>(img.row(y))[x * 4 + c] = v;
    }
}
// Takes an array of exactly four values, alpha first, in the image's own units.
void FillAll(Image& img, const float (&px)[4]) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            for (int c = 0; c < 4; ++c) SetValue(img, x, y, c, px[c]);
}
// Summed in double, so that large images do not lose small values. The image must have at least
// one pixel, as the sum is divided by their number.
double Mean(const Image& img, int c) {
    double s = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) s += Value(img, x, y, c);
    return s / (double(img.width()) * img.height());
}

// ---------------------------------------------------------------- sampling

// A 2 x 2 image; red and green carry the corners, alpha is opaque.
//   red:   0 101     green: 10 20
//        200 255            30 40
void Corners(Image& img) {
    // Index i runs along the top row and then the bottom one: i % 2 is the column, i / 2 the row.
    // Red and green keep 0 to 255 on float images too, so one table of expected values serves both
    // depths; only the opaque alpha differs, 255 or 1.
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
// Worked for (0.75, 0.25) in red: the top row gives 0.75 x 101 = 75.75, the bottom 200 + 0.75 x 55
// = 241.25, and a quarter of the way down is 75.75 + 41.375 = 117.125. Positions off the image
// take the nearest edge: (-3, -7) reads the first corner, and (-0.5, 0.5) is halfway down the left
// column. All fractions here are exact in 16.16.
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
// Ties a pixel type to its suite, image depth and way of checking, so the typed tests are written
// once. A further depth needs a specialisation like this one and an entry in SampledPixels.
template <>
struct SamplerOf<kv::Pixel8> {
    using Suite = kv::Sampling8Suite;
    static constexpr const char* kName = kv::kSampling8Suite;
    static constexpr int kBits = 8;
    // Adding 0.5 and flooring rounds halves up: 50.5 must come back as 51, where truncation would
    // give 50.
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
    // Tolerances, not equality, because the table holds exact values and the sampler computes in
    // float; red reaches higher values than green and gets the wider one.
    static void Expect(const kv::PixelF& p, const SampleCase& c) {
        EXPECT_EQ(p.alpha, 1.0f);
        EXPECT_NEAR(p.red, c.red, 1e-4);
        EXPECT_NEAR(p.green, c.green, 1e-5);
        EXPECT_EQ(p.blue, 0.0f);
    }
};

// The typed tests derive from this template, so they have to write this-> before host and ref().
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
        // Starts with values that match no row of the table, so a call that reports success
        // without writing the pixel is caught.
        TypeParam p{1, 2, 3, 4};
        // The cast to fixed point loses nothing for these positions: -0.5 becomes -32768.
        ASSERT_EQ(s->sample_at(this->ref(), kv::Fixed(c.x * kOne), kv::Fixed(c.y * kOne), &req, &p),
                  0);
        S::Expect(p, c);
    }
}

// The samplers' formulas written out plainly, the edges clamped: across each
// row, then down; 8 bits with the fractions taken to 1/256 and rounded once,
// float as a + w (b - a) with a zero fraction reading one pixel only.
float ReferenceSample(const Image& img, kv::Fixed x, kv::Fixed y, int c) {
    // The shift rounds towards minus infinity and the mask below agrees with it: for x = -1 the
    // index is -1 and the fraction 65535, which is one step left of pixel 0. Division would give
    // index 0 and break that pairing.
    const int ix = x >> 16, iy = y >> 16;
    const uint32_t fx = uint32_t(x) & 0xFFFF, fy = uint32_t(y) & 0xFFFF;
    // Clamping happens per pixel read, after the index is split off, so the fraction is still
    // applied outside the image, between two copies of the same edge pixel.
    auto at = [&](int px, int py) {
        return Value(img, std::clamp(px, 0, img.width() - 1), std::clamp(py, 0, img.height() - 1), c);
    };
    const float a = at(ix, iy), b = at(ix + 1, iy), cc = at(ix, iy + 1), d = at(ix + 1, iy + 1);
    if (img.bits() == 8) {
        // Only the upper eight bits of the fraction count, so any fraction below 256 weighs as
        // zero.
        const uint32_t wx = fx >> 8, wy = fy >> 8;
        const uint32_t top = uint32_t(a) * (256 - wx) + uint32_t(b) * wx;
        const uint32_t bottom = uint32_t(cc) * (256 - wx) + uint32_t(d) * wx;
        // The four weights add up to 65536, and 32768 is half of that, so the shift rounds to
        // nearest, once. Halfway between 0 and 101: top is 101 x 128 = 12928, times 256 is
        // 3309568, plus 32768 shifted down gives 51. The largest sum, 255 x 65536 plus the half,
        // fits 32 bits.
        return float((top * (256 - wy) + bottom * wy + 32768) >> 16);
    }
    const float wx = float(fx) / 65536.f, wy = float(fy) / 65536.f;
    auto lerp = [](float p, float q, float w) { return p + w * (q - p); };
    // A zero fraction skips the blend instead of weighting the neighbour by zero, because zero
    // times infinity or NaN is NaN and would spoil the pixel.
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
        // The seed differs for each of the sizes, so no two share a pattern.
        auto img = PatternImage(w, h, S::kBits, uint32_t(w * 31 + h));
        kv::EffectWorld world;
        img->Bind(&world);
        kv::SampleRequest req{};
        req.source = &world;
        int off = 0, n = 0;
        // Both axes start more than two pixels or just two pixels and one step before the image
        // and end a pixel beyond it. The steps, 14084 and 13459, are about a fifth of a pixel and
        // do not divide 65536, so the fractions keep changing from one sample to the next.
        for (kv::Fixed y = -2 * kOne - 4660; y < (h + 1) * kOne; y += 13107 + 977)
            for (kv::Fixed x = -2 * kOne - 1; x < (w + 1) * kOne; x += 9362 + 4097) {
                TypeParam p{};
                ASSERT_EQ(s->sample_at(this->ref(), x, y, &req, &p), 0);
                // Put in the image's channel order so that index c means the same here and in
                // ReferenceSample.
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
        // Guards the sweep itself: were its bounds to leave it empty, no mismatch would be counted
        // and the test would pass for nothing.
        EXPECT_GT(n, 30);
        EXPECT_EQ(off, 0);
    }
}

TEST_F(Services, SampleFloatAtACentreIgnoresNonFiniteNeighbours) {
    Image img(2, 1, 32);
    // Fills both pixels, then the calls below make the left one finite. The right one keeps
    // infinity in green and NaN in blue, so any arithmetic that touches it shows in the result.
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
    // Position 0 is the centre of the left pixel with both fractions zero, so nothing but that
    // pixel may enter the result.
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
    // Null, never bound, and bound but of the other depth: each has to be refused by the return
    // code, without a read through the world.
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
    // Restoring the format makes the same world readable again, so the refusal left no lasting
    // mark on it.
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
    // The probe is a temporary each time; the armed fault and the count live in the host, which is
    // why a second probe below can read them.
    kvhost::HostProbe(*host).FailSampleAt(3, 77);
    std::vector<int32_t> codes;
    for (int i = 0; i < 5; ++i) codes.push_back(s->sample_at(ref(), 0, 0, &req, &p));
    // Counting starts when the fault is armed, so the third of these five calls gets 77 and the
    // ones after it succeed again.
    EXPECT_EQ(codes, (std::vector<int32_t>{0, 0, 77, 0, 0}));
    // The failed call is counted as well, the one made before arming is not.
    EXPECT_EQ(kvhost::HostProbe(*host).sample_calls(), 5);
    // A zero n disarms the fault.
    kvhost::HostProbe(*host).FailSampleAt(0, 0);
    EXPECT_EQ(s->sample_at(ref(), 0, 0, &req, &p), 0);
}

// ---------------------------------------------------------------- iteration

struct Visits {
    // What Visit8 needs to check a pixel: the source to work out the expected input, and the
    // output's width to turn (x, y) into an index of `count`.
    const Image* src;
    int dst_width;
    // Atomic because rows run on several threads; a pixel visited twice, even from two threads at
    // once, must still show as 2.
    std::vector<std::atomic<int>> count;
    std::atomic<int> wrong_input{0};
};

// Runs on the host's threads, so it only counts what it finds and leaves the verdict to the test.
// It writes x into red, which lets the test see that each output landed at its own place.
int32_t Visit8(void* refcon, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) {
    auto* v = static_cast<Visits*>(refcon);
    v->count[size_t(y) * size_t(v->dst_width) + size_t(x)]++;
    kv::Pixel8 want{};
    // Input and output share coordinates; where the source ends, the expected input stays all
    // zeros.
    if (x < v->src->width() && y < v->src->height()) want = *v->src->pixel<kv::Pixel8>(x, y);
    if (std::memcmp(in, &want, sizeof want) != 0) v->wrong_input++;
    *out = {9, uint8_t(x), uint8_t(y), 9};
    return 0;
}

TEST_F(Services, IterateVisitsEveryPixelOfTheClippedAreaOnceOnAllCores) {
    const int W = 37, H = 61;
    auto src = PatternImage(30, 50, 8);  // smaller: beyond it the input is a zero pixel
    Image dst(W, H, 8);
    kv::EffectWorld sw, dw;
    src->Bind(&sw);
    dst.Bind(&dw);
    host->SetThreads(0);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    // The whole image; an area reaching past it on three sides, which clips to columns 0 to 19 of
    // every row; a single column from row 7 down; and an empty area, left equal to right, which
    // must succeed without one visit.
    const kv::Rect areas[] = {{0, 0, W, H}, {-5, -3, 20, 99}, {3, 7, 4, 61}, {10, 10, 10, 20}};
    for (const kv::Rect& a : areas) {
        SCOPED_TRACE(testing::Message() << a.left << "," << a.top << "," << a.right << ","
                                        << a.bottom);
        // Made afresh for each area so the counts start at zero.
        Visits v{src.get(), W, std::vector<std::atomic<int>>(size_t(W) * H), {}};
        ASSERT_EQ(s->iterate_area(&host->in(), 0, 0, &sw, &a, &v, Visit8, &dw), 0);
        int wrong = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= a.left && x < a.right && y >= a.top && y < a.bottom;
                wrong += v.count[size_t(y) * W + size_t(x)] != (inside ? 1 : 0);
                if (inside) wrong += dst.pixel<kv::Pixel8>(x, y)->red != x;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(v.wrong_input, 0);
    }
}

// One planned failure. Lists of these end with an entry whose code is 0, so 0 cannot be used as a
// code.
struct FailAt {
    int32_t row, code;
};
int32_t FailRowsF(void* refcon, int32_t x, int32_t y, kv::PixelF*, kv::PixelF* out) {
    // Fails at column 2 and before writing, so in a failing row columns 0 and 1 are written and
    // column 2 onwards are not.
    for (const FailAt* f = static_cast<const FailAt*>(refcon); f->code; ++f)
        if (f->row == y && x == 2) return f->code;
    out->red = 1.0f;
    return 0;
}

TEST_F(Services, IterateReturnsTheFirstErrorAndStopsThatRow) {
    Image dst(5, 40, 32);
    kv::EffectWorld dw;
    dst.Bind(&dw);
    // Two rows fail with different codes, so the result tells which was reported.
    const FailAt fails[] = {{7, 31}, {30, 32}, {0, 0}};
    Suite<kv::IterateFloatSuite> s(*host, kv::kIterateFloatSuite);
    // On one thread the rows run in order: row 7 fails first, and row 30 is never reached.
    host->SetThreads(1);
    // No source and no area: the rows cover the whole destination. The const_cast only fits the
    // untyped argument; FailRowsF reads the list and does not write it.
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, const_cast<FailAt*>(fails), FailRowsF, &dw), 31);
    EXPECT_EQ(dst.pixel<kv::PixelF>(1, 7)->red, 1.0f);
    EXPECT_EQ(dst.pixel<kv::PixelF>(3, 7)->red, 0.0f);   // after the failing pixel
    EXPECT_EQ(dst.pixel<kv::PixelF>(0, 8)->red, 0.0f);   // rows after it never ran
    host->SetThreads(0);
    const int32_t code =
        s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, const_cast<FailAt*>(fails), FailRowsF, &dw);
    // On every core either failing row may come first, so both codes are right; what may not
    // happen is success or some other code.
    EXPECT_TRUE(code == 31 || code == 32) << code;
}

TEST_F(Services, IterateChecksItsWorldsAndHonoursItsFault) {
    Image d8(4, 4, 8), dF(4, 4, 32);
    kv::EffectWorld w8, wF;
    d8.Bind(&w8);
    dF.Bind(&wF);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    Visits v{&d8, 4, std::vector<std::atomic<int>>(16), {}};
    // First a float destination, then a float source, each given to the 8-bit suite.
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, &v, Visit8, &wF), kErrHost);
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, &wF, nullptr, &v, Visit8, &w8), kErrHost);
    host->faults().Reset();
    host->faults().FailNth("Iterate8Suite.IterateArea", 1, 45);
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, &v, Visit8, &w8), 45);
    // The injected failure comes before any row, and the two refusals above visited nothing
    // either, so the first pixel is still unvisited.
    EXPECT_EQ(v.count[0], 0);
}

// ---------------------------------------------------------------- the pool

// Rows that each ask the host for a fill large enough to go to the pool:
// the fills called from pool threads run there instead of deadlocking.
struct FillPerRow {
    kv::InRecord* in;
    // One world for each row, so no two rows write the same memory. The vector has its full size
    // from the start, as the rows hold on to its elements while others run.
    std::vector<kv::EffectWorld> worlds;
    std::atomic<int> filled{0};
};
int32_t FillFromARow(void* refcon, int32_t, int32_t y, kv::Pixel8*, kv::Pixel8*) {
    auto* f = static_cast<FillPerRow*>(refcon);
    // Null colour and null area: the whole world is filled with zeros, which the test looks for
    // afterwards. An error is handed back as the row's own and ends the iteration.
    const int32_t err =
        f->in->utils->fill(f->in->effect_ref, nullptr, nullptr, &f->worlds[size_t(y)]);
    if (!err) ++f->filled;
    return err;
}

TEST_F(Services, AFillAskedForByARowRunsOnThatRowsThread) {
    constexpr int kRows = 32;
    std::vector<std::unique_ptr<Image>> images;
    FillPerRow f{in(), std::vector<kv::EffectWorld>(kRows), {}};
    for (int y = 0; y < kRows; ++y) {
        // Starts as 0x5A, not zero, so an image whose fill never ran is told apart from a filled
        // one.
        images.push_back(std::make_unique<Image>(640, 480, 8, 16, uint8_t(0x5A)));  // 1.2 MB each
        images.back()->Bind(&f.worlds[size_t(y)]);
    }
    // One pixel wide: the function runs once per row, and y picks the image to fill.
    Image rows(1, kRows, 8);
    kv::EffectWorld rw;
    rows.Bind(&rw);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    host->SetThreads(0);
    ASSERT_EQ(s->iterate_area(in(), 0, 0, nullptr, nullptr, &f, FillFromARow, &rw), 0);
    EXPECT_EQ(f.filled.load(), kRows);
    // Looks at the last pixel byte of five rows in each image, 0, 97, 194, 291 and 388, enough to
    // catch a fill that stopped short or missed a band.
    for (const auto& img : images)
        for (int y = 0; y < img->height(); y += 97)
            ASSERT_EQ(img->row(y)[img->width() * 4 - 1], 0) << y;
}

// ---------------------------------------------------------------- scaled copy

struct CopyCase {
    // Source and copy sizes are independent; a copy may be larger than its source.
    int bits, sw, sh, dw, dh;
};
// Covers a ratio slightly over 2, exact halving, three rows into one, and enlargement. The first
// three cases repeat one size at every depth, so a failure in just one of them points at that
// depth's arithmetic.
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
        // 255 turns into 255, 32640 or 1.0, near the top of each depth's range, where a sum that
        // overflowed would show.
        const float k = c.bits == 8 ? 1.f : c.bits == 16 ? 128.f : 1.f / 255.f;
        Image src(c.sw, c.sh, c.bits), dst(c.dw, c.dh, c.bits);
        kv::EffectWorld s, d;
        src.Bind(&s);
        dst.Bind(&d);
        // Filled after binding: the world refers to the image's own pixels, so later writes are
        // seen by the copy.
        FillAll(src, {255 * k, 13 * k, 200 * k, 77 * k});
        ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
        for (int c4 = 0; c4 < 4; ++c4) {
            const float want = Value(src, 0, 0, c4);
            int off = 0;
            // A weight sum slightly off one is forgiven in float, but not in integers, where
            // rounding has to absorb it.
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x)
                    off += c.bits == 32 ? std::fabs(Value(dst, x, y, c4) - want) > 1e-6f
                                        : Value(dst, x, y, c4) != want;
            EXPECT_EQ(off, 0) << "channel " << c4;
        }
        // A varied image: the mean over the whole image is kept (to the
        // rounding of 8 and 16 bits).
        auto pat = PatternImage(c.sw, c.sh, c.bits, 7);
        // Rebinds only the source; `d` still refers to dst, whose constant pixels are now
        // overwritten.
        pat->Bind(&s);
        ASSERT_EQ(copy(ref(), &s, &d, nullptr, nullptr), 0);
        // Alpha is left to the constant image above. Half a unit is the most that rounding each
        // integer pixel can move the mean.
        for (int c4 = 1; c4 < 4; ++c4)
            EXPECT_NEAR(Mean(dst, c4), Mean(*pat, c4), c.bits == 32 ? 1e-5 : 0.5)
                << "channel " << c4;
    }
}

TEST_F(Services, ScaledCopyAveragesTheAreaEachPixelCovers) {
    // 3 -> 2 across: the middle source pixel is split half and half.
    Image src(3, 2, 32), dst(2, 1, 32);
    // Different values in the two rows and in all columns, so a copy that took one row, or gave
    // the middle column wholly to one side, would miss both results. The expected values are 0.2
    // and 0.5.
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
    // Different depths are refused although the sizes could be scaled, and below a world that was
    // never bound is refused as a source.
    EXPECT_EQ(copy(ref(), &wa, &wb, nullptr, nullptr), kErrHost);
    EXPECT_EQ(copy(ref(), &unbound, &wc, nullptr, nullptr), kErrHost);
    host->faults().Reset();
    host->faults().FailNth("HostScaledCopy", 1, 46);
    // The fault hits one call only; the identical call after it copies as usual.
    EXPECT_EQ(copy(ref(), &wa, &wc, nullptr, nullptr), 46);
    EXPECT_EQ(copy(ref(), &wa, &wc, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- level pass

struct PassCase {
    int bits, w, h, ix, iy;  // an impulse of 160 (8 bits) at (ix, iy)
    int x, y;                // where to look
    double want;             // in 8-bit units
};
// A pixel gets the product of its weights across and down: 1/2 and 1/4 inside, 3/4 for a pixel at
// an edge, because clamping counts it twice more than its far neighbour would. On the one-row
// image the vertical pass changes nothing, so an impulse at the right end keeps 120 and passes 40
// to the left.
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
        const float k = c.bits == 8 ? 1.f : c.bits == 16 ? 128.f : 1.f / 160.f;
        Image img(c.w, c.h, c.bits);
        // One green pixel is set and the others rely on a new image being zero.
        SetValue(img, c.ix, c.iy, 2, 160 * k);
        kv::EffectWorld w;
        img.Bind(&w);
        ASSERT_EQ(pass(&host->in(), &host->out(), 1.0, zeros, 111, &w), 0);
        EXPECT_NEAR(Value(img, c.x, c.y, 2), c.want * k, 1e-6);
    }
}

// The level pass written as two whole passes, the way it is specified:
// 1-2-1 across every row (edges clamped), then 1-2-1 down every column;
// integers keep the sums and round once, floats take b + ((a - b) + (c - b)) / 4.
std::vector<float> TwoPassReference(const Image& img) {
    const int w = img.width(), h = img.height();
    // Clamped lookup into the packed copy, used for both passes, so edges behave alike across and
    // down.
    auto at = [&](const std::vector<double>& p, int x, int y, int c) {
        return p[(size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1))) * 4 + size_t(c)];
    };
    std::vector<double> in(size_t(w) * size_t(h) * 4), across(in.size());
    std::vector<float> out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) in[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] = Value(img, x, y, c);
    // The integer branch returns 4 times the smoothed value and leaves the division to the very
    // end; dividing after each pass would round twice and could differ by one.
    auto smooth = [&](double a, double b, double c) {
        if (img.bits() != 32) return a + 2 * b + c;
        return double(float(b) + 0.25f * ((float(a) - float(b)) + (float(c) - float(b))));
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                across[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] =
                    smooth(at(in, x - 1, y, c), at(in, x, y, c), at(in, x + 1, y, c));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const double v = smooth(at(across, x, y - 1, c), at(across, x, y, c), at(across, x, y + 1, c));
                // For integers v is 16 times the result: 8 becomes (8 + 8) >> 4 = 1, and 7 becomes
                // 0.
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
    uint32_t seed = 12345;
    // The multiplication wraps at 32 bits by design; unsigned overflow is well defined, so the
    // sequence is the same everywhere.
    auto noise = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int threads : {1, 3, 0})
        for (int bits : {8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << bits << " bits on " << threads << " threads");
            host->SetThreads(threads);
            Image img(301, 157, bits);
            // Each depth gets its full range: 0 to 255, 0 to 32768 with the top value included,
            // and floats up to about 12.6, well above 1.
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    for (int c = 0; c < 4; ++c)
                        SetValue(img, x, y, c,
                                 bits == 8 ? float(noise() % 256) : bits == 16 ? float(noise() % 32769)
                                                                               : float(noise() % 100000) / 7919.f);
            // Computed first, as the pass below replaces the image's pixels.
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
        // Near the top and bottom of the 8-bit range, and for float values that binary cannot hold
        // exactly. Since b + ((a - b) + (c - b)) / 4 with equal inputs adds zero, even those must
        // stay bit for bit.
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
        // Needed besides the loop, which would accept an image that had changed everywhere by the
        // same amount.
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
                // The even source size makes every output pixel cover one whole 2 x 2 block, with
                // no split pixels.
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
                            const float a = Value(*src, 2 * x, 2 * y, c), b = Value(*src, 2 * x + 1, 2 * y, c);
                            const float e = Value(*src, 2 * x, 2 * y + 1, c), f = Value(*src, 2 * x + 1, 2 * y + 1, c);
                            // Integers: 1, 2, 2, 2 sum to 7, and (7 + 2) >> 2 is 2. For 16 bits
                            // the sum is at most 131072, still exact in float before the cast. For
                            // floats the pairing by rows is part of what is tested, since the
                            // comparison has no tolerance.
                            const float want = bits == 32 ? 0.25f * ((a + b) + (e + f))
                                                          : float((uint32_t(a + b + e + f) + 2) >> 2);
                            off += Value(dst, x, y, c) != want;
                        }
                EXPECT_EQ(off, 0);
            }
    host->SetThreads(0);
}

// ---------------------------------------------------------------- work that waits

// What a host's world holds, read through the host's own copy (which first
// does any work that waits for it).
Image ReadWorld(kvhost::Host& host, kv::EffectWorld* w, int width, int height, int bits) {
    // Reading through a copy rather than the world's memory matters: the raw block may still hold
    // old bytes while work waits.
    Image img(width, height, bits, 32);  // rows padded unlike a world's: never a world's block
    kv::EffectWorld out;
    img.Bind(&out);
    EXPECT_EQ(host.in().utils->copy(host.in().effect_ref, w, &out, nullptr, nullptr), 0);
    return img;
}

// Compares the pixels of each row and leaves out the padding, which may differ between the two.
// Both images must have the same size and depth.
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
// Copy, CopyPart and Iterate go from a to b. The others act on a alone and leave b at 0, which
// keeps it a valid index even where it is not used.
struct Step {
    Call call;
    int a, b = 0;  // worlds: the source and destination, or the one
};
struct WaitCase {
    const char* name;
    // About the whole host, not only the worlds named in the steps: "two passes over a level"
    // never names world 2, yet expects its clear to be done too.
    bool waits;
    std::vector<Step> steps;
};
// Reads as the rules for waiting. Chains that only go forward keep waiting; writing to a world
// that a waiting copy still reads, passing twice over a level, writing part of one, running rows
// over it or disposing of it makes the host do the work. A fill of a source and samples of a level
// also end with work waiting, because a copy follows them.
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
    // Saved before the assignment, and then kept in alpha. The result so depends on what the
    // destination held before the row ran, and a copy still owed to it would show as a wrong
    // alpha.
    const P was = *out;
    *out = *in;
    out->alpha = was.red;
    return 0;
}

// The worlds of one run, and what the samples in it read.
struct WaitRun {
    // Here 4 is a count: an int does not convert to a shared_ptr, so the braces give four null
    // pointers. Images are held by pointer so that they stay where they are when the run is
    // returned, with the worlds bound to them. In a run on the host's worlds they remain null.
    std::vector<std::shared_ptr<Image>> images{4};  // the test's own, bound: every call done at once
    kv::EffectWorld worlds[4]{};
    // Marks worlds a step disposed of; they are neither compared nor disposed of again.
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
    // The first halves exactly to 100 x 45, the second leaves a column and a row over. Going on to
    // world 2, 45 rows become 22, so even the first size has an inexact step down.
    const std::pair<int, int> sources[] = {{200, 90}, {201, 91}};  // 2^14 pixels and more: the pool
    for (int threads : {1, 0})
        for (int bits : {8, 16, 32})
            for (auto [w, h] : sources)
                for (const WaitCase& c : kWaitCases) {
                    SCOPED_TRACE(testing::Message() << c.name << ", " << bits << " bits, " << w << "x" << h
                                                    << ", threads " << threads);
                    host->SetThreads(threads);
                    // In the order of the world numbers: the source, half, quarter, and the
                    // source's size again.
                    const int sizes[4][2] = {{w, h}, {w / 2, h / 2}, {w / 4, h / 4}, {w, h}};
                    auto pattern = PatternImage(w, h, bits, uint32_t(w + bits));
                    // Another seed than the first, so it shows in the result whether world 1 was
                    // last written from world 0 or from world 3.
                    auto other = PatternImage(w, h, bits, 99);
                    // Plays the case once. With `hosts` the worlds come from the world suite and
                    // work may wait; without it they are the test's images, and the same calls are
                    // carried out at once.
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
                            // Worlds 0 and 3 get their patterns as soon as both exist and before 1
                            // and 2 are made, so these copies cannot disturb the clears the case
                            // is about.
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
                            // Leaves a margin on all four sides; for world 1 at 100 x 45 it is
                            // columns 3 to 94 and rows 2 to 43. It is sized by world b, so a fill,
                            // which names only a, is measured by world 0, the one the fill case
                            // uses.
                            const kv::Rect part{3, 2, sizes[st.b][0] - 5, sizes[st.b][1] - 1};
                            switch (st.call) {
                                case Call::Copy: EXPECT_EQ(copy(ref(), a, b, nullptr, nullptr), 0); break;
                                case Call::CopyPart: EXPECT_EQ(copy(ref(), a, b, nullptr, &part), 0); break;
                                case Call::Pass: EXPECT_EQ(pass(in(), out(), 1.0, zeros, 111, a), 0); break;
                                case Call::Fill: EXPECT_EQ(host->in().utils->fill(ref(), nullptr, &part, a), 0); break;
                                case Call::Sample: {
                                    kv::SampleRequest req{};
                                    req.source = a;
                                    // Every fifth row and seventh column. The offsets of 1000 and
                                    // 3000 added below keep both fractions above zero at either
                                    // depth, so each sample blends neighbours.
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
                                    // Only the host's worlds are given back to it. In the other
                                    // run the image simply lives on, and the flag keeps both runs
                                    // alike.
                                    if (hosts) { EXPECT_EQ(worlds->dispose_world(ref(), a), 0); }
                                    r.gone[st.a] = true;
                                    break;
                            }
                        }
                        // At 16 bits the rows that would have made the host do its work are not
                        // run, so the work is still waiting although the case says otherwise. The
                        // check for no steps comes first, as back() needs at least one.
                        const bool rows_left_out = bits == 16 && !c.steps.empty() && c.steps.back().call == Call::Iterate;
                        // Asked before anything is read back, since reading a world does the work
                        // that waits for it.
                        if (hosts) { EXPECT_EQ(kvhost::HostProbe(*host).work_waiting(), c.waits || rows_left_out); }
                        return r;
                    };
                    WaitRun waited = run(true), at_once = run(false);
                    // Exact equality: a sample taken in mid-case has to see the finished level. At
                    // 16 bits both lists are empty.
                    EXPECT_EQ(waited.samples, at_once.samples);
                    for (int i = 0; i < 4; ++i) {
                        // A disposed world can no longer be read, so the case proves itself
                        // through the worlds made from it.
                        if (waited.gone[i]) continue;
                        const Image got = ReadWorld(*host, &waited.worlds[i], sizes[i][0], sizes[i][1], bits);
                        // Byte equality for floats too: doing the work later, merged or in bands
                        // may not change even the last bit.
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
    // Shared by all rows of one iteration. The pointers are only read; the three counts are atomic
    // because rows on different threads raise them.
    kv::InRecord* in;
    const kv::Sampling8Suite* sampler;
    kv::EffectWorld* world;
    kv::EffectWorld* pattern;
    int height;
    std::atomic<int> not_cleared{0}, samples_not_cleared{0}, failed{0};
};
int32_t SeeOwnRow(void* refcon, int32_t, int32_t, kv::Pixel8* in, kv::Pixel8* out) {
    auto* r = static_cast<RowsSeeing*>(refcon);
    // Looks at the output before writing it: the iterate service hands out the row as it stands,
    // so a clear that came late would show the old noise here.
    if (out->alpha || out->red || out->green || out->blue) r->not_cleared++;
    *out = *in;
    return 0;
}
// Does what SeeOwnRow does, and once per row also calls two services on the world being written,
// from whatever thread the row is on.
int32_t SeeRow(void* refcon, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) {
    auto* r = static_cast<RowsSeeing*>(refcon);
    if (out->alpha || out->red || out->green || out->blue) r->not_cleared++;
    // Column 0 begins the area, so this runs exactly once for each row.
    if (x == 0) {
        // A row below the area, which no row writes: cleared.
        kv::SampleRequest req{};
        req.source = r->world;
        kv::Pixel8 p{1, 1, 1, 1};
        // Two rows above the bottom is row 598 of 600, and the area ends before row 597. Column 3
        // is also clear of the pattern, which goes into columns 20 to 27. The pixel starts as
        // ones, so a sampler that writes nothing counts as not cleared.
        if (r->sampler->sample_at(r->in->effect_ref, 3 << 16, (r->height - 2) << 16, &req, &p)) r->failed++;
        if (p.alpha || p.red || p.green || p.blue) r->samples_not_cleared++;
        // Columns right of the area, two rows down: the pattern, which that
        // row's own turn must not clear again.
        const kv::Rect from{0, 0, 8, 1}, to{20, (y + 2) % r->height, 28, (y + 2) % r->height + 1};
        // Row 7 writes into row 9, which with one thread has not had its turn yet; with several it
        // may be before, during or after.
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
        // The precondition of the whole test: if the clear had already been done, every check
        // below would pass without testing anything.
        ASSERT_TRUE(kvhost::HostProbe(*host).work_waiting());
        // Looks at the memory directly, without asking the host for the pixels, so the clear goes
        // on waiting.
        const kvhost::WorldView v = kvhost::ViewOf(&w);
        size_t noise_left = 0;
        // Compares the first 16 pixels of each row with the noise; all 600 rows must still match.
        for (int y = 0; y < kSize; ++y) noise_left += std::memcmp(v.data + size_t(y) * v.row_bytes, noise->row(y), 64) == 0;
        ASSERT_EQ(noise_left, size_t(kSize)) << "the world's block was not the noise's";

        // The rows need the bare table, since the function takes a plain pointer; the Suite
        // outlives the iteration.
        RowsSeeing seeing{in(), sampler.operator->(), &w, &pw, kSize, {}, {}, {}};
        // Rows 7 to 596 of the first ten columns. The remaining columns of those rows have to be
        // cleared too, though no function ever sees them.
        const kv::Rect area{0, 7, 10, kSize - 3};  // rows above and below it are cleared after
        Image src(10, kSize, 8);
        FillAll(src, {9, 8, 7, 6});
        kv::EffectWorld sw;
        src.Bind(&sw);
        ASSERT_EQ(iterate->iterate_area(in(), 0, 0, &sw, &area, &seeing, services ? SeeRow : SeeOwnRow, &w), 0);
        EXPECT_EQ(seeing.not_cleared, 0);
        EXPECT_EQ(seeing.samples_not_cleared, 0);
        EXPECT_EQ(seeing.failed, 0);
        // One iteration settles the clear for good: the rows outside the area are done by the time
        // it returns.
        EXPECT_FALSE(kvhost::HostProbe(*host).work_waiting());

        // Every row: the area as written, the pattern where it was copied, zeros elsewhere.
        const Image got = ReadWorld(*host, &w, kSize, kSize, 8);
        int off = 0;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const bool in_area = y >= area.top && y < area.bottom && x < area.right;
                // Row y holds the pattern when row y - 2 was in the area, so rows 9 to 598. Adding
                // the size first keeps the remainder from going negative: row 0 maps to 598, which
                // is outside the area, and is expected to be zero.
                const bool copied = services && x >= 20 && x < 28 && ((y - 2 + kSize) % kSize) >= area.top &&
                                    ((y - 2 + kSize) % kSize) < area.bottom;
                for (int c = 0; c < 4; ++c) {
                    // The area comes first, though it and the pattern's columns do not overlap.
                    const float want = in_area ? Value(src, x, y, c) : copied ? Value(*pattern, x - 20, 0, c) : 0.f;
                    off += Value(got, x, y, c) != want;
                }
            }
        EXPECT_EQ(off, 0);
        // And the sampler reads the world at once again.
        kv::SampleRequest req{};
        req.source = &w;
        kv::Pixel8 p{};
        // Row 10 is inside the area, so the sample has to be the source's red, 8, and not the
        // cleared zero.
        EXPECT_EQ(sampler->sample_at(ref(), 0, 10 << 16, &req, &p), 0);
        EXPECT_EQ(p.red, 8);
        EXPECT_EQ(worlds->dispose_world(ref(), &w), 0);
    }
    host->SetThreads(0);
}

// ---------------------------------------------------------------- channels

// A depth channel of 6 x 4 whose first value at (x, y) is 100 y + x and
// whose second (dimension 2) is its negative; three floats of row padding.
kvhost::Channel Depth6x4() {
    kvhost::Channel c;
    c.width = 6;
    c.height = 4;
    c.dimension = 2;
    // Twelve values and three of padding make 15 floats, 60 bytes a row.
    c.row_bytes = (6 * 2 + 3) * 4;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            c.values.push_back(float(100 * y + x));
            c.values.push_back(-float(100 * y + x));
        }
        // Distinct negative padding, -1000 to -1002: read as a depth by mistake it would stand
        // out, and its last value shows whether padding was carried along.
        for (int p = 0; p < 3; ++p) c.values.push_back(-1000.f - float(p));
    }
    return c;
}

struct ChannelCase {
    const char* name;
    kvhost::RenderScale scale;
    std::optional<int> bw, bh;
    int want_w, want_h;
    // As many entries as the block has columns and rows; they are looked up by block position.
    std::vector<int> src_x, src_y;  // the source column and row of each block pixel
    bool in_place;  // the layer's own values handed out, not a copy
};

TEST_F(Services, ChannelCheckoutServesTheRenderScaleAndOverrides) {
    // A reduced scale takes the last column and row of each group: at a half, block column i reads
    // 2i + 1, so 1, 3, 5; at a quarter, column 0 reads 3. Past the layer's edge the last one
    // repeats. Values are handed out in place when rows keep their length and order; fewer rows
    // still qualify, a changed width does not.
    const ChannelCase cases[] = {
        {"full", {}, {}, {}, 6, 4, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}, true},
        {"half", {1, 2, 1, 2}, {}, {}, 3, 2, {1, 3, 5}, {1, 3}, false},
        {"quarter across", {1, 4, 1, 1}, {}, {}, 1, 4, {3}, {0, 1, 2, 3}, false},
        {"narrow and short block", {}, 4, 1, 4, 1, {0, 1, 2, 3}, {0}, false},
        {"short block", {}, {}, 2, 6, 2, {0, 1, 2, 3, 4, 5}, {0, 1}, true},
        {"wide and tall block", {}, 7, 5, 7, 5, {0, 1, 2, 3, 4, 5, 5}, {0, 1, 2, 3, 3}, false},
        {"block beyond the layer", {1, 2, 1, 2}, 5, {}, 5, 2, {1, 3, 5, 5, 5}, {1, 3}, false},
    };
    // The channel's values held by the layer, or where the caller keeps them.
    for (const bool viewed : {false, true})
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (viewed ? ", viewed" : ""));
        kvhost::Layer layer;
        layer.image = PatternImage(6, 4, 8);
        // A second channel of the same shape but another type, put first, so that taking the first
        // channel instead of searching by type fails.
        kvhost::Channel other = Depth6x4();
        other.type = kv::FourCCHigh("NRML");
        layer.channels = {other, Depth6x4()};
        std::vector<float> kept;
        if (viewed) {
            // Moves the floats to the test and leaves the layer a view of them. The emptied vector
            // is reset explicitly, because a moved-from vector has no promised content.
            kept = std::move(layer.channels[1].values);
            layer.channels[1].values = {};
            layer.channels[1].view = kept;
        }
        // Taken after the move, so it is the address the host should hand out when it serves in
        // place.
        const float* values = viewed ? kept.data() : layer.channels[1].values.data();
        layer.channels[1].block_width = c.bw;
        layer.channels[1].block_height = c.bh;
        host->SetEventLayer(&layer, c.scale);
        Suite<kv::ChannelSuite> s(*host, kv::kChannelSuite);
        int32_t count = 0;
        ASSERT_EQ(s->count_channels(ref(), 0, &count), 0);
        EXPECT_EQ(count, 2);
        uint8_t found = 0;
        kv::ChannelHandle handle{};
        kv::ChannelInfo info{};
        ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 0);
        ASSERT_EQ(found, 1);
        EXPECT_EQ(info.data_type, kv::kDataFloat4);
        kv::ChannelBlock block{};
        ASSERT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 0);
        // The ledger counts what is handed out and not yet returned; the check after the checkin
        // sees it drop to zero.
        EXPECT_EQ(host->ledger().Outstanding("channel"), 1);
        EXPECT_EQ(block.width, c.want_w);
        EXPECT_EQ(block.height, c.want_h);
        EXPECT_EQ(block.dimension, 2);
        // Row length follows the block, not the layer: 60 bytes at full width, 36 for three
        // columns, 20 for one.
        EXPECT_EQ(block.row_bytes, (c.want_w * 2 + 3) * 4);  // the padding is kept
        EXPECT_EQ(block.data_type, kv::kDataFloat4);
        ASSERT_NE(block.first_value, nullptr);
        EXPECT_EQ(block.first_value == values, c.in_place);
        for (int y = 0; y < block.height; ++y) {
            // Rows are stepped in bytes, as row_bytes includes the padding; counting floats by
            // width would drift by three a row.
            const float* row = reinterpret_cast<const float*>(
                static_cast<const uint8_t*>(block.first_value) + size_t(block.row_bytes) * y);
            for (int x = 0; x < block.width; ++x) {
                // At half scale the first block pixel comes from column 1 of row 1, so it must be
                // 101, and its second value -101.
                const float want = float(100 * c.src_y[size_t(y)] + c.src_x[size_t(x)]);
                EXPECT_EQ(row[2 * x], want) << x << "," << y;
                EXPECT_EQ(row[2 * x + 1], -want) << x << "," << y;
            }
            // The third padding float behind the last column: copied blocks carry the padding as
            // well.
            EXPECT_EQ(row[2 * block.width + 2], -1002.f);
        }
        ASSERT_EQ(s->checkin_channel(ref(), &handle, &block), 0);
        EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
        EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), kErrHost);  // already in
    }
    host->SetEventLayer(nullptr);
}

TEST_F(Services, ChannelSuiteFindsByTypeServesTimesAndRefusesUnknowns) {
    kvhost::Layer layer;
    layer.image = PatternImage(6, 4, 8);
    layer.channels = {Depth6x4()};
    // Every value at time 48 is 5, which no first value of the plain channel is.
    layer.channels[0].values_at_time[48] = std::vector<float>(layer.channels[0].values.size(), 5.f);
    Suite<kv::ChannelSuite> s(*host, kv::kChannelSuite);
    int32_t count = -1;
    EXPECT_EQ(s->count_channels(ref(), 0, &count), kErrHost);  // no layer at all
    host->SetEventLayer(&layer);
    // Starts as 1, so the suite has to write the 0 itself when the type is missing.
    uint8_t found = 1;
    kv::ChannelHandle handle{};
    kv::ChannelInfo info{};
    ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::FourCCHigh("NRML"), &found, &handle, &info), 0);
    EXPECT_EQ(found, 0);
    // A missing type is an answer and succeeds with found at 0; asking at index 1 is an error.
    EXPECT_EQ(s->find_channel_by_type(ref(), 1, kv::kChannelDepth, &found, &handle, &info), kErrHost);
    ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 0);
    // Only the exact time has its own values. One step earlier, at 47, falls back to the plain
    // ones, whose first is 0, without interpolating.
    for (auto [time, want] : {std::pair{48, 5.f}, std::pair{0, 0.f}, std::pair{47, 0.f}}) {
        kv::ChannelBlock block{};
        ASSERT_EQ(s->checkout_channel(ref(), &handle, time, 1, 24, info.data_type, &block), 0);
        EXPECT_EQ(static_cast<const float*>(block.first_value)[0], want) << time;
        EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), 0);
    }
    kv::ChannelBlock stranger{};
    // The handle is good but the block was never checked out, so there is nothing to take back.
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &stranger), kErrHost);
    kv::ChannelHandle bogus{};
    kv::ChannelBlock block{};
    EXPECT_EQ(s->checkout_channel(ref(), &bogus, 0, 1, 24, 0, &block), kErrHost);
    const char* services[] = {"ChannelSuite.CountChannels", "ChannelSuite.FindChannelByType",
                              "ChannelSuite.CheckoutChannel", "ChannelSuite.CheckinChannel"};
    host->faults().Reset();
    // Armed for all four services at once; each counts its own calls, so the order of the calls
    // below does not matter.
    for (const char* name : services) host->faults().FailNth(name, 1, 48);
    EXPECT_EQ(s->count_channels(ref(), 0, &count), 48);
    EXPECT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 48);
    EXPECT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 48);
    // A checkout that fails owes nothing: no block was handed out, so none is outstanding.
    EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
    host->faults().Reset();
    // Needs the reset above, which also drops the failure still armed for the checkin, so the next
    // lines can arm it with a block really out.
    ASSERT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 0);
    host->faults().FailNth("ChannelSuite.CheckinChannel", 1, 48);
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), 48);
    // Taken back all the same: the effect cannot do more than hand it back.
    EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
    host->faults().Reset();
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), kErrHost);  // and only once
    host->SetEventLayer(nullptr);
}

}  // namespace
