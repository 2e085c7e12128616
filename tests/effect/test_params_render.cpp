// Parameter set-up, the smart render protocol and the pass-through.
#include <cmath>
#include <cstring>

#include "effect/params.h"
#include "tests/support/fixture.h"

using namespace testing_kv;
using kvhost::Image;

namespace {

// Checks what the effect declares at set-up, then runs whole renders through the test host and
// looks at the returned code, the message, the rectangles and the output bytes. The set-up tests
// switch params_ off in the fixture's constructor, which runs before SetUp, and call ParamsSetup
// themselves. The render tests build a patterned layer, change parameters or arm a fault first,
// and then render. Output bytes that still hold 0xA5 show that a failed render wrote nothing, and
// the trace of host calls shows where it stopped.
class Params : public EffectTest {
protected:
    Params() { params_ = false; }
};

struct SliderCase {
    const char* name;
    float valid_min, valid_max, slider_min, slider_max, dflt;
};

TEST_F(Params, DeclaresFourSlidersAndRegistersForClicks) {
    // A value the effect would not write, so that the 5 below must come from ParamsSetup. It is
    // one more than the four sliders declared.
    host->out().num_params = 99;
    ASSERT_EQ(host->ParamsSetup(), 0);
    EXPECT_EQ(host->out().num_params, 5);
    const SliderCase want[] = {
        {"Focal Plane", -10000000.f, 10000000.f, -10000.f, 10000.f, 0.f},
        {"Maximun Radius", 0.f, 1000.f, 0.f, 100.f, 0.f},
        {"Focal Plane Thickness", 0.f, 10000.f, 0.f, 1000.f, 0.f},
        {"Focal Bias", 0.f, 100.f, 0.f, 100.f, 50.f},
    };
    ASSERT_EQ(host->params().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const kv::ParamRecord& r = host->params()[i].record;
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(r.type, 10);
        EXPECT_STREQ(r.name, want[i].name);
        EXPECT_EQ(r.value, double(want[i].dflt));
        EXPECT_EQ(r.valid_min, want[i].valid_min);
        EXPECT_EQ(r.valid_max, want[i].valid_max);
        EXPECT_EQ(r.slider_min, want[i].slider_min);
        EXPECT_EQ(r.slider_max, want[i].slider_max);
        EXPECT_EQ(r.default_value, want[i].dflt);
        EXPECT_EQ(r.precision, 2);
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(r.display_flags, 0);
        // Everything not declared is zero.
        kv::ParamRecord z = r;
        // Clears what was checked above and compares the rest byte by byte, which catches stray
        // values in fields this test does not name. The whole name array is cleared, including
        // bytes after the terminator. The flags are left in, since they must be zero anyway. A
        // newly declared field needs a check above and a line here.
        z.type = 0;
        std::memset(z.name, 0, sizeof z.name);
        z.value = 0;
        z.valid_min = z.valid_max = z.slider_min = z.slider_max = z.default_value = 0;
        z.precision = 0;
        static const kv::ParamRecord zero{};
        EXPECT_EQ(std::memcmp(&z, &zero, sizeof z), 0);
    }
    ASSERT_TRUE(host->ui_registration());
    const kv::UIRegistration& reg = *host->ui_registration();
    for (int i = 0; i < 11; ++i) {
        const int expected = i == 1 ? 3 : (i == 5 || i == 6) ? 100 : 0;
        EXPECT_EQ(reg.field[i], expected) << "field " << i;
    }
}

TEST_F(Params, FailingSecondDeclarationStopsThere) {
    host->out().num_params = 99;
    // The count keeps its 99 and nothing is registered, so the count may be written only after all
    // declarations have succeeded. The host lists just the one slider it accepted.
    host->faults().FailNth("HostAddParam", 2, 33);
    EXPECT_EQ(host->ParamsSetup(), 33);
    EXPECT_EQ(host->params().size(), 1u);
    EXPECT_EQ(host->out().num_params, 99);
    EXPECT_FALSE(host->ui_registration());
}

TEST_F(Params, FailingRegistrationStillCountsFiveParameters) {
    // Here the count is already 5 when the call fails: declarations come first, then the count,
    // then the registration, whose code is returned.
    host->faults().FailNth("HostRegisterUI", 1, 44);
    EXPECT_EQ(host->ParamsSetup(), 44);
    EXPECT_EQ(host->out().num_params, 5);
    EXPECT_EQ(host->params().size(), 4u);
}

TEST_F(Params, TranslatedNamesAreTakenAndCutToTheField) {
    auto h = LoadHost();
    const std::string longName(40, 'N');
    // The texts are in place before GlobalSetup, so this test needs a host of its own instead of
    // the fixture's, which it also has to set down by hand before asking whether the ledger
    // balances.
    h->SetTranslation({{1, "Fokusebene"}, {13, longName}});
    ASSERT_EQ(h->GlobalSetup(), 0);
    ASSERT_EQ(h->ParamsSetup(), 0);
    EXPECT_STREQ(h->params()[0].record.name, "Fokusebene");
    // The name field holds 32 bytes with its terminator, so 31 of the 40 letters remain.
    EXPECT_EQ(std::string(h->params()[2].record.name), longName.substr(0, 31));
    EXPECT_EQ(h->params()[2].record.flags, 0);  // the field after the name is untouched
    h->GlobalSetdown();
    EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
}

// ---------------------------------------------------------------- rendering

class Render : public EffectTest {
protected:
    kvhost::Layer MakeLayer(int w, int h, int bits, int ox = 0, int oy = 0) {
        kvhost::Layer l;
        l.image = PatternImage(w, h, bits);
        l.origin_x = ox;
        l.origin_y = oy;
        return l;
    }
    // The request keeps only a pointer to the layer, so the layer must live until Render returns.
    kvhost::RenderResult RenderLayer(const kvhost::Layer& layer, kvhost::RenderScale scale = {}) {
        kvhost::RenderRequest r;
        r.layer = &layer;
        r.scale = scale;
        return host->Render(r);
    }
};

// Compares only the bytes of the pixels in each row, width times pixel size, and leaves out any
// row padding.
bool AllBytes(const Image& img, uint8_t b) {
    for (int y = 0; y < img.height(); ++y)
        for (size_t i = 0; i < size_t(img.width()) * kvhost::PixelBytes(img.bits()); ++i)
            if (img.row(y)[i] != b) return false;
    return true;
}

TEST_F(Render, PreRenderAsksForAndDeclaresTheWholeScaledLayer) {
    // Odd sides show the rounding: 1921 / 2 = 960.5 and 1081 / 2 = 540.5 must become 960 and 540
    // in the request, in both declared rectangles and in the output.
    kvhost::Layer layer = MakeLayer(1921, 1081, 8);
    auto res = RenderLayer(layer, {1, 2, 1, 2});
    ASSERT_EQ(res.code(), 0);
    const kv::Rect want{0, 0, 960, 540};
    for (const kv::Rect& r : {res.requested.rect, res.pre_render.result_rect,
                              res.pre_render.max_result_rect}) {
        EXPECT_EQ(r.left, want.left);
        EXPECT_EQ(r.top, want.top);
        EXPECT_EQ(r.right, want.right);
        EXPECT_EQ(r.bottom, want.bottom);
    }
    EXPECT_EQ(res.requested.field, 0);
    EXPECT_EQ(res.pre_render.flags & kv::PreRenderFlagExtraPixels, 1);
    EXPECT_EQ(res.pre_render.solid, 1);  // the pattern is opaque
    EXPECT_EQ(res.output->width(), 960);
    EXPECT_EQ(res.output->height(), 540);
}

TEST_F(Render, PreRenderPassesOnATranslucentLayersSolidByte) {
    kvhost::Layer layer = MakeLayer(8, 8, 8);
    auto img = std::make_shared<Image>(8, 8, 8);  // alpha 0 everywhere
    layer.image = img;
    auto res = RenderLayer(layer);
    ASSERT_EQ(res.code(), 0);
    EXPECT_EQ(res.pre_render.solid, 0);
}

// The host remembers a layer's opacity between renders, and forgets it
// when the layer's pixels are written.
TEST_F(Render, ALayerWrittenBetweenRendersIsScannedAgain) {
    auto img = std::make_shared<Image>(64, 64, 8, 16, uint8_t(255));
    kvhost::Layer layer = MakeLayer(64, 64, 8);
    layer.image = img;
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 1);
    // Nothing was written since the last render, so the remembered answer must be the same. After
    // that, one pixel at alpha 254 is enough to make the layer not solid.
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 1);
    img->pixel<kv::Pixel8>(40, 50)->alpha = 254;
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 0);
    img->pixel<kv::Pixel8>(40, 50)->alpha = 255;
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 1);
    // What the layer's writer says it found is taken without a scan, until
    // the pixels are written again.
    img->pixel<kv::Pixel8>(40, 50)->alpha = 254;
    // Must follow the pixel write, because a write discards what is known. The claim is
    // deliberately false here: solid 1 proves that no scan took place.
    img->KnowOpaque(true);
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 1);
    // Stores the value the pixel already has. The write alone must drop the claim, whether or not
    // a byte changes.
    img->pixel<kv::Pixel8>(40, 50)->alpha = 254;
    EXPECT_EQ(RenderLayer(layer).pre_render.solid, 0);
}

struct PassCase {
    int bits;
    int origin_x, origin_y;
};

// Lets GoogleTest print a failing case in words instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const PassCase& c) {
    return os << c.bits << " bits at " << c.origin_x << "," << c.origin_y;
}

class PassThrough : public Render, public ::testing::WithParamInterface<PassCase> {};

// With the default parameters the input lands at its origin on a cleared output.
TEST_P(PassThrough, DefaultParametersPlaceTheInputAtItsOrigin) {
    const PassCase c = GetParam();
    kvhost::Layer layer = MakeLayer(13, 7, c.bits, c.origin_x, c.origin_y);
    auto res = RenderLayer(layer);
    ASSERT_EQ(res.code(), 0) << host->Message();
    const Image& out = *res.output;
    const Image& in = *layer.image;
    const size_t px = kvhost::PixelBytes(c.bits);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            // Maps an output pixel back to the input. With origin (3, 2), output (3, 2) shows
            // input (0, 0). With origin (-4, 1), output column 0 shows input column 4, and column
            // 9 would need column 13 of a 13 pixel wide input, so it must be zero.
            const int sx = x - c.origin_x, sy = y - c.origin_y;
            const bool inside = sx >= 0 && sy >= 0 && sx < in.width() && sy < in.height();
            const uint8_t* o = out.row(y) + size_t(x) * px;
            // Whole pixels are compared as bytes, which demands an exact copy at every depth and
            // needs no pixel type.
            if (inside)
                ASSERT_EQ(std::memcmp(o, in.row(sy) + size_t(sx) * px, px), 0) << x << "," << y;
            else
                for (size_t i = 0; i < px; ++i) ASSERT_EQ(o[i], 0) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Depths, PassThrough,
                         ::testing::Values(PassCase{8, 0, 0}, PassCase{32, 0, 0},
                                           PassCase{16, 0, 0}, PassCase{8, 3, 2},
                                           PassCase{32, -4, 1}));

TEST_F(Render, RadiusThatIsNotANumberPassesThrough) {
    host->SetParam(kv::ParamMaxRadius, kvhost::ParamValue(std::nan("")));
    kvhost::Layer layer = MakeLayer(9, 5, 8);
    auto res = RenderLayer(layer);
    ASSERT_EQ(res.code(), 0);
    // Shows that the NaN really reached the effect and was not replaced by the host's clamping to
    // the valid range.
    EXPECT_TRUE(std::isnan(kvhost::HostProbe(*host).last_param_checkout()[kv::ParamMaxRadius].second));
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::memcmp(res.output->row(y), layer.image->row(y), 9 * 4), 0);
}

TEST_F(Render, NoInputWorldClearsTheWholeOutput) {
    kvhost::Layer layer = MakeLayer(6, 4, 32);
    kvhost::RenderRequest r;
    r.layer = &layer;
    // The layer still gives the render its size; only the input world is kept back. Zeros in place
    // of 0xA5 then prove that the effect cleared the output itself.
    r.withhold_input = true;
    auto res = host->Render(r);
    ASSERT_EQ(res.code(), 0);
    EXPECT_TRUE(AllBytes(*res.output, 0));
}

TEST_F(Render, NoInputWorldReturnsTheFillsCode) {
    kvhost::Layer layer = MakeLayer(6, 4, 8);
    kvhost::RenderRequest r;
    r.layer = &layer;
    r.withhold_input = true;
    host->faults().FailNth("HostFill", 1, 61);
    EXPECT_EQ(host->Render(r).code(), 61);
}

struct ParamFault {
    const char* service;
    int nth;  // which call of it fails: the nth parameter
};

std::ostream& operator<<(std::ostream& os, const ParamFault& f) {
    return os << f.service << " #" << f.nth;
}

class ParamFaults : public Render, public ::testing::WithParamInterface<ParamFault> {};

// A failing check-in ends the reading just as a failing check-out does. Counting f.nth check-outs
// also fixes the order: each parameter is checked in before the next is checked out. Were all four
// checked out first, a failure in the second check-in would show four check-outs, not two.
TEST_P(ParamFaults, EndTheRenderAndReadNoLaterParameter) {
    const ParamFault f = GetParam();
    host->faults().FailNth(f.service, f.nth, 71);
    kvhost::Layer layer = MakeLayer(5, 5, 8);
    auto res = RenderLayer(layer);
    EXPECT_EQ(res.render_code, 71);
    int checkouts = 0;
    for (const std::string& s : host->faults().Trace()) checkouts += s == "HostCheckoutParam";
    EXPECT_EQ(checkouts, f.nth);  // none after the failing one
    for (const std::string& s : host->faults().Trace()) {
        // Neither the fill nor the copy may run once a parameter could not be read, not even to
        // clear the output.
        EXPECT_NE(s, "HostFill");
        EXPECT_NE(s, "HostCopy");
    }
    EXPECT_TRUE(AllBytes(*res.output, 0xA5));  // nothing rendered
}

INSTANTIATE_TEST_SUITE_P(Services, ParamFaults,
                         ::testing::Values(ParamFault{"HostCheckoutParam", 1},
                                           ParamFault{"HostCheckoutParam", 3},
                                           ParamFault{"HostCheckinParam", 2},
                                           ParamFault{"HostCheckinParam", 4}));

// Radius 0 passes the input through and radius 10 asks for a blur, and both must refuse the format
// before they write a pixel.
class UnknownFormat : public Render, public ::testing::WithParamInterface<double> {};

TEST_P(UnknownFormat, GivesTheFormatMessageAndLeavesTheOutput) {
    host->SetParam(kv::ParamMaxRadius, kvhost::ParamValue(GetParam()));
    kvhost::Layer layer = MakeLayer(5, 3, 8);
    kvhost::RenderRequest r;
    r.layer = &layer;
    r.output_format = kv::FourCCMem("ABGR");
    auto res = host->Render(r);
    EXPECT_EQ(res.render_code, kv::ErrHostService);
    EXPECT_EQ(host->Message(), "Unexpected pixel format in KVFX_GetEffectWorldRGBDepth()");
    EXPECT_NE(host->out().flags & kv::OutFlagShowErrorMessage, 0u);
    EXPECT_TRUE(AllBytes(*res.output, 0xA5));
}

INSTANTIATE_TEST_SUITE_P(Radii, UnknownFormat, ::testing::Values(0.0, 10.0));

TEST_F(Render, WithoutASuiteBrokerTheRenderReportsIt) {
    kvhost::HostProbe(*host).SetBrokerEnabled(false);
    kvhost::Layer layer = MakeLayer(4, 4, 8);
    auto res = RenderLayer(layer);
    EXPECT_EQ(res.render_code, kv::ErrHostService);
    EXPECT_EQ(host->Message(), "Not able to acquire KVFX Suite.");
    // The checks above are EXPECT, which carries on after a failure, so the broker is switched on
    // again before the fixture takes the host down.
    kvhost::HostProbe(*host).SetBrokerEnabled(true);
}

TEST_F(Render, ANullWorldSuiteIsReportedAndNothingIsReleased) {
    // A suite that was never acquired must not be released, since every release has to pair with
    // an acquire that succeeded.
    host->faults().FailNth("AcquireSuite:PF World Suite", 1, 1);
    kvhost::Layer layer = MakeLayer(4, 4, 8);
    auto res = RenderLayer(layer);
    EXPECT_EQ(res.render_code, kv::ErrHostService);
    EXPECT_EQ(host->Message(), "Not able to acquire KVFX Suite.");
    for (const std::string& s : host->faults().Trace()) EXPECT_NE(s, "ReleaseSuite:PF World Suite");
}

TEST_F(Render, AFailingPixelFormatQueryReturnsItsCodeWithoutAMessage) {
    // Unlike an unknown format, which gives ErrHostService and a message, a query that fails
    // passes its own code through and leaves the message empty.
    host->faults().FailNth("WorldSuite.GetWorldPixelFormat", 1, 29);
    kvhost::Layer layer = MakeLayer(4, 4, 8);
    auto res = RenderLayer(layer);
    EXPECT_EQ(res.render_code, 29);
    EXPECT_EQ(host->Message(), "");
}

TEST_F(Render, KeyframedParametersAreReadAtTheRendersTime) {
    // A focus pull from 100 at time 0 to 300 at time 20.
    host->SetParam(kv::ParamFocalPlane, kvhost::ParamValue::Keyframes({{0, 100}, {20, 300}}));
    kvhost::Layer layer = MakeLayer(4, 4, 8);
    // Between the keys the value is linear: time 5 gives 100 + 200 * 5 / 20 = 150. Before the
    // first key and after the last the nearest key's value holds, so -5 gives 100 and 40 gives
    // 300.
    const struct {
        int32_t time;
        double value;
    } cases[] = {{-5, 100}, {0, 100}, {5, 150}, {10, 200}, {20, 300}, {40, 300}};
    for (const auto& c : cases) {
        kvhost::RenderRequest r;
        r.layer = &layer;
        r.time = {c.time, 1, 24};
        ASSERT_EQ(host->Render(r).code(), 0);
        // The recorded check-out holds the time in first and the value in second. Checking both
        // tells a wrong time from a wrong interpolation.
        EXPECT_EQ(kvhost::HostProbe(*host).last_param_checkout()[kv::ParamFocalPlane].first, c.time);
        EXPECT_DOUBLE_EQ(kvhost::HostProbe(*host).last_param_checkout()[kv::ParamFocalPlane].second, c.value) << c.time;
    }
}

TEST_F(Render, ValuesAreClampedToTheValidRangeAsTheHostDoes) {
    host->SetParam(kv::ParamFocalBias, kvhost::ParamValue(250.0));
    host->SetParam(kv::ParamMaxRadius, kvhost::ParamValue(-3.0));
    kvhost::Layer layer = MakeLayer(4, 4, 8);
    ASSERT_EQ(RenderLayer(layer).code(), 0);
    // The value is cut to the range declared at set-up by the time it is checked out: 250 becomes
    // 100 and -3 becomes 0.
    EXPECT_EQ(kvhost::HostProbe(*host).last_param_checkout()[kv::ParamFocalBias].second, 100.0);
    EXPECT_EQ(kvhost::HostProbe(*host).last_param_checkout()[kv::ParamMaxRadius].second, 0.0);
}

}  // namespace
