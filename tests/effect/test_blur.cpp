// The depth blur through kvhost on the real module: which pixels stay sharp,
// what a blurred pixel is made of, both bit depths, layers without depth, and
// every resource given back when a service fails.
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "effect/params.h"
#include "tests/support/fixture.h"

using namespace testing_kv;
using kvhost::Channel;
using kvhost::Image;
using kvhost::Layer;

namespace {

constexpr int32_t kInjected = 7007;
constexpr float kFocal = 5, kFar = 100;
constexpr const char* kNoAcquire = "Not able to acquire KVFX Suite.";

// 24 x 20 gives three levels: 12 x 10, 6 x 5 and 3 x 2.
constexpr int kW = 24, kH = 20;

// A depth channel w x h; depth(x, y) gives the first value of each pixel,
// the other values of a pixel (dimension > 1) lie on the focal plane.
template <typename F>
Channel Depth(int w, int h, F depth, int dimension = 1) {
    Channel c;
    c.width = w;
    c.height = h;
    c.dimension = dimension;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            c.values.push_back(depth(x, y));
            for (int k = 1; k < dimension; ++k) c.values.push_back(kFocal);
        }
    return c;
}

// Left half on the focal plane, right half far behind it.
Channel HalfFar(int w = kW, int h = kH) {
    return Depth(w, h, [w](int x, int) { return x < w / 2 ? kFocal : kFar; });
}

Layer MakeLayer(int bits, std::vector<Channel> channels, int w = kW, int h = kH) {
    Layer l;
    l.image = PatternImage(w, h, bits, 7);
    l.channels = std::move(channels);
    return l;
}

// The same picture at 32 bits: every 8-bit value over 255.
std::shared_ptr<Image> ToFloat(const Image& src) {
    auto dst = std::make_shared<Image>(src.width(), src.height(), 32);
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x)
            *dst->pixel<kv::PixelF>(x, y) = kvhost::FloatPixel(*src.pixel<kv::Pixel8>(x, y));
    return dst;
}

// The sample position the effect uses, as the host reads it.
kv::Fixed Pos(int n, double t) {
    const double a = n * t;
    return kv::Fixed(std::trunc(a * 65536 + (a < 0 ? -0.5 : 0.5)) - 32767);
}

// kvhost's own pyramid, made with its own scaled copy and level pass, and
// sampled with its own sampler: what the effect's levels must hold.
class Pyramid {
public:
    Pyramid(kvhost::Host& h, const Image& input) : h_(h) {
        kvhost::UseHost use(h);
        images_.push_back(std::make_shared<Image>(input));
        double w = input.width(), hh = input.height();
        while (images_.size() <= 15) {
            w *= 0.5, hh *= 0.5;
            if (!(w > 2 && hh > 2)) break;
            images_.push_back(std::make_shared<Image>(int(w), int(hh), input.bits()));
        }
        worlds_.resize(images_.size());
        for (size_t k = 0; k < images_.size(); ++k) images_[k]->Bind(&worlds_[k]);
        kv::InRecord& in = h.in();
        void *copy = nullptr, *pass = nullptr;
        EXPECT_EQ(in.utils->get_callback(in.effect_ref, 1, 1, kv::kCallbackScaledCopy, &copy), 0);
        EXPECT_EQ(in.utils->get_callback(in.effect_ref, 1, 1, kv::kCallbackLevelPass, &pass), 0);
        const int32_t zeros[3] = {};
        for (size_t k = 1; k < worlds_.size(); ++k) {
            EXPECT_EQ(reinterpret_cast<kv::HostScaledCopyFn>(copy)(in.effect_ref, &worlds_[k - 1],
                                                                   &worlds_[k], nullptr, nullptr),
                      0);
            EXPECT_EQ(reinterpret_cast<kv::HostLevelPassFn>(pass)(&in, &h.out(), 1.0, zeros, 111,
                                                                  &worlds_[k]),
                      0);
        }
    }
    int count() const { return int(worlds_.size()) - 1; }

    // Level k sampled at output pixel (x, y) of a W x H output.
    template <typename P>
    P At(int k, int x, int y, int W, int H) {
        kvhost::UseHost use(h_);
        const char* name = std::is_same_v<P, kv::Pixel8> ? kv::kSampling8Suite
                                                          : kv::kSamplingFloatSuite;
        const void* table = nullptr;
        h_.in().broker->acquire(name, 1, &table);
        if (!table) {
            ADD_FAILURE() << name;
            return P{};
        }
        P p{};
        const Image& img = *images_[size_t(k)];
        const kv::Fixed fx = Pos(img.width(), (x + 0.5) / W), fy = Pos(img.height(), (y + 0.5) / H);
        kv::SampleRequest req{};
        req.source = &worlds_[size_t(k)];
        if constexpr (std::is_same_v<P, kv::Pixel8>)
            EXPECT_EQ(static_cast<const kv::Sampling8Suite*>(table)->sample_at(
                          h_.in().effect_ref, fx, fy, &req, &p),
                      0);
        else
            EXPECT_EQ(static_cast<const kv::SamplingFloatSuite*>(table)->sample_at(
                          h_.in().effect_ref, fx, fy, &req, &p),
                      0);
        h_.in().broker->release(name, 1);
        return p;
    }

private:
    kvhost::Host& h_;
    std::vector<std::shared_ptr<Image>> images_;
    std::vector<kv::EffectWorld> worlds_;
};

// What a render left taken: every unbalanced ledger line but the global
// data and string table that set-up holds until set-down.
std::string LeftOver(const kvhost::Ledger& ledger) {
    std::string all = ledger.Unbalanced(), left;
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        if (line.rfind("handle:", 0) != 0 && line.rfind("strings:", 0) != 0) left += line + "\n";
        at = end + 1;
    }
    return left;
}

const uint8_t* Px8(const Image& img, int x, int y) { return img.row(y) + x * 4; }
const float* PxF(const Image& img, int x, int y) {
    return reinterpret_cast<const float*>(img.row(y)) + x * 4;
}

class Blur : public EffectTest {
protected:
    // Focal plane 5, thickness 1, linear bias; radius 2 maps a far pixel to
    // level log2(3) = 1.585: levels 1 and 2, weights 107 and 149 on 8 bits.
    void Sliders(double radius = 2) {
        host->SetParam(kv::ParamFocalPlane, kFocal);
        host->SetParam(kv::ParamMaxRadius, radius);
        host->SetParam(kv::ParamThickness, 1.0);
        host->SetParam(kv::ParamFocalBias, 50.0);
    }
    kvhost::RenderResult Run(const Layer& layer, int output_bits = 0) {
        kvhost::RenderRequest req;
        req.layer = &layer;
        req.output_bits = output_bits;
        host->ClearOutRecord();
        return host->Render(req);
    }
};

// What a pixel of the far half must be on each path: on 8 bits the mix of
// the two levels with the tables' weights 107 and 149 of 256, truncated; on
// float the exact weights log2(3) - 1 and the rest, within rounding. Pixels
// on the focal plane are the input: exactly on 8 bits.
void ExpectSharp(const kv::Pixel8& o, const kv::Pixel8& in) {
    ASSERT_EQ(std::memcmp(&o, &in, 4), 0);
}
void ExpectSharp(const kv::PixelF& o, const kv::PixelF& in) {
    const float *po = &o.alpha, *pi = &in.alpha;
    for (int c = 0; c < 4; ++c) ASSERT_NEAR(po[c], pi[c], 1e-4) << c;
}
void ExpectMix(const kv::Pixel8& o, const kv::Pixel8& a, const kv::Pixel8& b) {
    const uint8_t *po = &o.alpha, *pa = &a.alpha, *pb = &b.alpha;
    for (int c = 0; c < 4; ++c) ASSERT_EQ(po[c], (107 * pa[c] + 149 * pb[c]) / 256) << c;
}
void ExpectMix(const kv::PixelF& o, const kv::PixelF& a, const kv::PixelF& b) {
    const float next = float(std::log(3.0) / std::log(2.0) - 1.0), own = float(1.0 - next);
    const float *po = &o.alpha, *pa = &a.alpha, *pb = &b.alpha;
    for (int c = 0; c < 4; ++c)
        ASSERT_NEAR(po[c], (own * pa[c] + next * pb[c]) / (own + next), 1e-6) << c;
}

template <typename P>
class BlurBothDepths : public Blur {};
using BothDepths = ::testing::Types<kv::Pixel8, kv::PixelF>;
TYPED_TEST_SUITE(BlurBothDepths, BothDepths);

TYPED_TEST(BlurBothDepths, SharpPixelsAreTheInputFarPixelsMixTwoLevels) {
    using P = TypeParam;
    this->Sliders();
    Layer layer = MakeLayer(8, {HalfFar()});
    if constexpr (std::is_same_v<P, kv::PixelF>) layer.image = ToFloat(*layer.image);
    const auto r = this->Run(layer);
    ASSERT_EQ(r.code(), 0) << this->host->Message();
    Pyramid pyr(*this->host, *layer.image);
    ASSERT_EQ(pyr.count(), 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const P& o = *r.output->template pixel<P>(x, y);
            if (x < kW / 2)
                ExpectSharp(o, *layer.image->template pixel<P>(x, y));
            else
                ExpectMix(o, pyr.At<P>(1, x, y, kW, kH), pyr.At<P>(2, x, y, kW, kH));
            if (testing::Test::HasFatalFailure()) return;
        }
    EXPECT_EQ(this->host->info_updates(), 0);
}

// A sharp pixel takes one sample, of the input: a NaN in the input reaches
// only the pixels whose own sample reads it (it and the three whose
// bilinear taps include it), not the sharp pixels around it through the
// levels; every other sharp pixel is what it is without the NaN.
TEST_F(Blur, ANaNInTheInputStaysOutOfOtherSharpPixels) {
    Sliders();
    Layer clean = MakeLayer(8, {HalfFar()});
    clean.image = ToFloat(*clean.image);
    Layer spoilt = clean;
    auto img = std::make_shared<Image>(*clean.image);
    constexpr int kX = 5, kY = 6;
    img->pixel<kv::PixelF>(kX, kY)->green = std::nanf("");
    spoilt.image = img;
    host->SetThreads(1);
    const auto want = Run(clean), got = Run(spoilt);
    ASSERT_EQ(want.code(), 0);
    ASSERT_EQ(got.code(), 0);
    int reached = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW / 2; ++x) {
            const kv::PixelF& g = *got.output->pixel<kv::PixelF>(x, y);
            const bool reads_it = (x == kX || x == kX - 1) && (y == kY || y == kY - 1);
            if (reads_it) {
                reached += std::isnan(g.green);
                continue;
            }
            ASSERT_EQ(std::memcmp(&g, want.output->pixel<kv::PixelF>(x, y), sizeof g), 0)
                << x << "," << y;
        }
    EXPECT_EQ(reached, 4);
}

// Every pixel of an in-focus render of finite values is the input sampled
// at its position, whichever level the next weight would have named.
TEST_F(Blur, SharpFloatPixelsAreExactlyTheirOwnSample) {
    Sliders(50);
    Layer layer = MakeLayer(8, {Depth(kW, kH, [](int, int) { return kFocal; })});
    layer.image = ToFloat(*layer.image);
    host->SetThreads(1);
    const auto r = Run(layer);
    ASSERT_EQ(r.code(), 0);
    Pyramid pyr(*host, *layer.image);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const kv::PixelF want = pyr.At<kv::PixelF>(0, x, y, kW, kH);
            ASSERT_EQ(std::memcmp(r.output->pixel<kv::PixelF>(x, y), &want, sizeof want), 0)
                << x << "," << y;
        }
}

TEST_F(Blur, FloatAndEightBitAgreeWithinRounding) {
    Sliders(20);
    // A ramp of depths: sharp, partly blurred and fully blurred pixels.
    const Channel depth = Depth(kW, kH, [](int x, int y) { return float(x + y) * 0.3f; });
    const Layer l8 = MakeLayer(8, {depth});
    Layer lf = l8;
    lf.image = ToFloat(*l8.image);
    const auto r8 = Run(l8);
    const auto rf = Run(lf);
    ASSERT_EQ(r8.code(), 0);
    ASSERT_EQ(rf.code(), 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(Px8(*r8.output, x, y)[c], PxF(*rf.output, x, y)[c] * 255.0f, 3.0)
                    << x << "," << y << " " << c;
}

// A wide float row with no levels: every pixel is the input sampled at its
// own column, also at the end of a row whose width is not a power of two.
TEST_F(Blur, FloatRowsSampleTheirOwnColumnsAtAnyWidth) {
    Sliders(50);
    for (int w : {7681, 1923}) {
        Layer layer = MakeLayer(8, {Depth(w, 4, [](int, int) { return kFar; })}, w, 4);
        layer.image = ToFloat(*layer.image);
        const auto r = Run(layer);
        ASSERT_EQ(r.code(), 0);
        for (int x = w - 8; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(PxF(*r.output, x, 1)[c], PxF(*layer.image, x, 1)[c], 1e-3)
                    << w << ": " << x;
    }
}

struct CoverCase {
    const char* what;
    int bits;
    int block_width, block_height;  // 0: the layer's
    uint32_t data_type;
};

// Where no depth value reaches, the pixel is the input, as if in focus;
// everything the depth covers is blurred.
TEST_F(Blur, PixelsNoDepthCoversAreWrittenInFocus) {
    const CoverCase cases[] = {
        {"narrower block", 8, kW - 5, 0, kv::kDataFloat4},
        {"shorter block", 8, 0, kH - 3, kv::kDataFloat4},
        {"both", 8, 7, 9, kv::kDataFloat4},
        {"other data type", 8, 0, 0, kv::FourCCHigh("FLT8")},
        {"narrower block, float", 32, kW - 5, 0, kv::kDataFloat4},
        {"other data type, float", 32, 0, 0, kv::FourCCHigh("FLT8")},
    };
    Sliders(4);
    for (const auto& c : cases) {
        Channel depth = Depth(kW, kH, [](int, int) { return kFar; });
        if (c.block_width) depth.block_width = c.block_width;
        if (c.block_height) depth.block_height = c.block_height;
        depth.data_type = c.data_type;
        Layer layer = MakeLayer(8, {depth});
        if (c.bits == 32) layer.image = ToFloat(*layer.image);
        const auto r = Run(layer);
        ASSERT_EQ(r.code(), 0) << c.what;
        const bool valid = c.data_type == kv::kDataFloat4;
        const int bw = c.block_width ? c.block_width : kW, bh = c.block_height ? c.block_height : kH;
        int blurred = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool covered = valid && x < bw && y < bh;
                for (int ch = 0; ch < 4; ++ch) {
                    const double o = c.bits == 8 ? Px8(*r.output, x, y)[ch] : PxF(*r.output, x, y)[ch];
                    const double in =
                        c.bits == 8 ? Px8(*layer.image, x, y)[ch] : PxF(*layer.image, x, y)[ch];
                    if (!covered)
                        ASSERT_NEAR(o, in, c.bits == 8 ? 0 : 1e-4) << c.what << " " << x << "," << y;
                    else
                        blurred += std::fabs(o - in) > (c.bits == 8 ? 2 : 0.01);
                }
            }
        if (valid) { EXPECT_GT(blurred, 0) << c.what; }
    }
}

// Two values a pixel: the depth is each pixel's first value, so the render
// equals that of a one-value block with the same first values.
TEST_F(Blur, BlocksWithSeveralValuesAPixelReadEachPixelsFirstValue) {
    Sliders(4);
    auto depth = [](int x, int y) { return (x + y) % 3 ? kFar : kFocal; };
    for (int bits : {8, 32}) {
        Layer one = MakeLayer(8, {Depth(kW, kH, depth)});
        if (bits == 32) one.image = ToFloat(*one.image);
        Layer two = one;
        two.channels = {Depth(kW, kH, depth, 2)};
        const auto r1 = Run(one);
        const auto r2 = Run(two);
        ASSERT_EQ(r1.code(), 0);
        ASSERT_EQ(r2.code(), 0);
        EXPECT_EQ(std::memcmp(r1.output->data(), r2.output->data(),
                              r1.output->row_bytes() * size_t(kH)),
                  0)
            << bits;
    }
}

TEST_F(Blur, SixteenBitOutputIsRefusedOnTheBlurPathOnly) {
    const Layer layer = MakeLayer(16, {HalfFar()});
    Sliders(2);
    auto r = Run(layer);
    EXPECT_EQ(r.code(), kv::ErrHostService);
    EXPECT_TRUE(host->out().flags & kv::OutFlagShowErrorMessage);
    EXPECT_NE(host->Message().find("16 bits"), std::string::npos) << host->Message();
    for (size_t i = 0; i < r.output->row_bytes() * size_t(kH); ++i)
        ASSERT_EQ(r.output->data()[i], 0xA5) << "written at byte " << i;
    EXPECT_EQ(host->ledger().Opened("world"), 0);

    Sliders(0);
    r = Run(layer);
    ASSERT_EQ(r.code(), 0);
    for (int y = 0; y < kH; ++y)
        EXPECT_EQ(std::memcmp(r.output->row(y), layer.image->row(y), size_t(kW) * 8), 0) << y;
}

// A caller that converts the output as it comes is handed each row of it
// once, as the effect finished it (the pixels the output then holds), on
// the blur path; a render that only copies hands none over.
TEST_F(Blur, TheOutputsRowsAreHandedOverAsTheEffectFinishesThem) {
    for (const double radius : {2.0, 0.0}) {
        SCOPED_TRACE(radius);
        Sliders(radius);
        Layer layer = MakeLayer(8, {HalfFar()});
        std::vector<int> handed(kH, 0);  // each row by one thread
        std::vector<std::vector<uint8_t>> seen(kH);
        std::vector<int> widths(kH, 0);
        kvhost::RenderRequest req;
        req.layer = &layer;
        req.output_row_done = [&](int y, uint8_t* row, int width) {
            ++handed[size_t(y)];
            widths[size_t(y)] = width;
            seen[size_t(y)].assign(row, row + size_t(width) * 4);
        };
        host->ClearOutRecord();
        const auto r = host->Render(req);
        ASSERT_EQ(r.code(), 0) << host->Message();
        for (int y = 0; y < kH; ++y) {
            ASSERT_EQ(handed[size_t(y)], radius > 0 ? 1 : 0) << y;
            if (radius > 0) {
                EXPECT_EQ(widths[size_t(y)], kW);
                EXPECT_EQ(std::memcmp(seen[size_t(y)].data(), r.output->row(y), size_t(kW) * 4), 0) << y;
            }
        }
    }
}

TEST_F(Blur, LayersWithoutDepthPassThroughAndSaySo) {
    Channel normals = HalfFar();
    normals.type = kv::FourCCHigh("NRML");
    const std::vector<std::vector<Channel>> cases = {{}, {normals}};
    Sliders(2);
    for (const auto& channels : cases) {
        const int64_t worlds = host->ledger().Opened("world");
        Layer layer = MakeLayer(8, channels);
        layer.origin_x = 3;
        layer.origin_y = 2;
        const auto r = Run(layer);
        ASSERT_EQ(r.code(), 0) << channels.size();
        EXPECT_EQ(host->info_text()[0], "");
        EXPECT_EQ(host->info_text()[1], "Depth not available");
        EXPECT_EQ(host->ledger().Opened("world") - worlds, 3);  // the levels were made...
        EXPECT_EQ(LeftOver(host->ledger()), "");                 // ...and disposed
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool inside = x >= 3 && y >= 2;
                const uint8_t zero[4] = {};
                ASSERT_EQ(std::memcmp(Px8(*r.output, x, y),
                                      inside ? Px8(*layer.image, x - 3, y - 2) : zero, 4),
                          0)
                    << x << "," << y;
            }
    }
}

struct FailCase {
    const char* what;
    int bits;
    const char* service;
    int64_t nth;
    int32_t code;
    const char* message;  // null: not checked
};

TEST_F(Blur, AFailingServiceEndsThePassWithEverythingGivenBack) {
    const FailCase cases[] = {
        {"checkout", 8, "ChannelSuite.CheckoutChannel", 1, kInjected, ""},
        {"third level", 8, "WorldSuite.NewWorld", 3, kInjected, nullptr},
        {"sampler suite", 8, "AcquireSuite:PF Sampling8 Suite", 1, kv::ErrHostService, kNoAcquire},
        {"iterate suite", 8, "AcquireSuite:PF Iterate8 Suite", 1, kv::ErrHostService, kNoAcquire},
        {"float sampler suite", 32, "AcquireSuite:PF SamplingFloat Suite", 1, kv::ErrHostService, kNoAcquire},
        {"float iterate suite", 32, "AcquireSuite:PF iterateFloat Suite", 1, kv::ErrHostService, kNoAcquire},
        {"scaled copy", 8, "HostScaledCopy", 2, kInjected, nullptr},
        {"level pass", 32, "HostLevelPass", 1, kInjected, nullptr},
        {"scaled copy look-up", 8, "HostGetCallback", 1, kInjected, nullptr},
        {"level pass look-up", 8, "HostGetCallback", 2, kInjected, nullptr},
        {"check-in", 8, "ChannelSuite.CheckinChannel", 1, kInjected, nullptr},
    };
    Sliders(2);
    for (const auto& c : cases) {
        Layer layer = MakeLayer(8, {HalfFar()});
        if (c.bits == 32) layer.image = ToFloat(*layer.image);
        host->faults().Reset();
        host->faults().FailNth(c.service, c.nth, c.code);
        const int info_before = host->info_updates();
        host->in().quality = 0;
        const auto r = Run(layer);
        EXPECT_EQ(host->faults().Fired(), c.service) << c.what;
        EXPECT_EQ(r.code(), c.code) << c.what;
        if (c.message) { EXPECT_EQ(host->Message(), c.message) << c.what; }
        EXPECT_EQ(LeftOver(host->ledger()), "") << c.what;
        EXPECT_EQ(host->info_updates(), info_before) << c.what;
        EXPECT_EQ(host->in().quality, 0) << c.what;
    }
    host->faults().Reset();
}

// A failed look-up of the scaled copy is not hidden by a good look-up of the
// level pass: the pass stops at the first and never asks for the second.
TEST_F(Blur, AFailedCallbackLookUpStopsThePyramid) {
    Sliders(2);
    const Layer layer = MakeLayer(8, {HalfFar()});
    host->faults().Reset();
    host->faults().FailNth("HostGetCallback", 1, kInjected);
    EXPECT_EQ(Run(layer).code(), kInjected);
    int lookups = 0, copies = 0;
    for (const auto& s : host->faults().Trace()) {
        lookups += s == "HostGetCallback";
        copies += s == "HostScaledCopy";
    }
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(copies, 0);
    host->faults().Reset();
}

TEST_F(Blur, AFailedSampleEndsTheRenderWithItsCode) {
    Sliders(2);
    host->SetThreads(1);
    for (int bits : {8, 32}) {
        Layer layer = MakeLayer(8, {HalfFar()});
        if (bits == 32) layer.image = ToFloat(*layer.image);
        kvhost::HostProbe(*host).FailSampleAt(1, kInjected);
        EXPECT_EQ(Run(layer).code(), kInjected) << bits;
        kvhost::HostProbe(*host).FailSampleAt(0, 0);
    }
}

}  // namespace
