// A separate depth file on the colour's data or display window.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- geometry

TEST_F(CliTest, SeparateDepthMatchesTheDataOrTheDisplayWindow) {
    PartMade colour;
    colour.data = kData;
    colour.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
    colour.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    WriteParts(P("in.exr"), kDisplay, {colour});
    // The copy keeps the colour's value function, so Z at a given x, y is computed the same way in
    // every depth file, whatever window it covers. That lets both accepted files be held to the
    // same expected render below.
    PartMade depth = colour;
    depth.channels = {{"Z", Imf::FLOAT}};
    depth.data = kDisplay;
    WriteParts(P("display.exr"), kDisplay, {depth});
    depth.data = kData;
    WriteParts(P("data.exr"), kDisplay, {depth});
    // The data window still equals the colour's here; only the display window differs, so a
    // refusal of this file can come from the display check alone.
    WriteParts(P("framed.exr"), Rect(0, 0, 99, 99), {depth});
    // Both corners are inclusive, so 0..40 by 0..10 is 41x11, which fits neither the 48x16 data
    // window nor the 64x24 display window.
    depth.data = Rect(0, 0, 40, 10);
    WriteParts(P("other.exr"), kDisplay, {depth});
    for (const char* ok : {"display.exr", "data.exr"}) {
        SCOPED_TRACE(ok);
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr"), "--depth", P(ok)}));
        // Both rounds write out.exr, so a failed second run has to stop here, or the first round's
        // file would be checked in its place.
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = ReadParts(P("out.exr"));
        // The output keeps the colour's data window even when the depth covers the larger display
        // window.
        EXPECT_EQ(out[0].header.dataWindow(), kData);
        ExpectStereoRender(out[0], "R", false);
    }
    const RunResult other = Run(Args({"render", P("in.exr"), P("out2.exr"), "--depth", P("other.exr")}));
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "defocara: " + P("other.exr") +
                             ": depth is 41x11 but the image is 48x16 at 5,3 (its data window; its display window "
                             "is 64x24): it must match one of them (--resample-depth resamples it)\n");
    const RunResult framed = Run(Args({"render", P("in.exr"), P("out2.exr"), "--depth", P("framed.exr")}));
    EXPECT_EQ(framed.status, 1);
    EXPECT_EQ(framed.err, "defocara: " + P("framed.exr") + ": its display window is 100x100 but the image's is 64x24\n");
    // Both refused runs named out2.exr, so this one check covers them; it has to come before the
    // --view run below, which does write that file.
    EXPECT_FALSE(fs::exists(P("out2.exr")));

    // One depth for two views is no pair; for the one view asked for it is.
    WriteStereoSinglePart(P("stereo.exr"));
    const RunResult both = Run(Args({"render", P("stereo.exr"), P("out2.exr"), "--depth", P("data.exr")}));
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, "defocara: " + P("data.exr") +
                            ": has no views; the input has views right, left (--view renders one)\n");
    const RunResult one =
        Run(Args({"render", P("stereo.exr"), P("out2.exr"), "--depth", P("data.exr"), "--view", "left"}));
    ASSERT_EQ(one.status, 0) << one.err;
    ExpectStereoRender(ReadParts(P("out2.exr"))[0], "left.R", false);  // the right view's depth, as asked
}

}  // namespace
