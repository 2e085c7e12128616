// The command on stereo frames: every view rendered, single-part and
// multi-part layouts alike, one view or just the colour written.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

TEST_F(CliTest, StereoFramesRenderEveryViewAndBothLayoutsAgree) {
    WriteStereoSinglePart(P("single.exr"));
    WriteStereoMultiPart(P("multi.exr"));
    for (const char* f : {"single", "multi"}) {
        const RunResult r = Run(Args({"render", P(std::string(f) + ".exr"), P(std::string(f) + "-out.exr")}));
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_EQ(r.err, "");
    }
    const auto single_in = ReadParts(P("single.exr")), single = ReadParts(P("single-out.exr"));
    const auto multi_in = ReadParts(P("multi.exr")), multi = ReadParts(P("multi-out.exr"));

    // One part with views: windows, views and the other channels as they went in.
    ASSERT_EQ(single.size(), 1u);
    ExpectSameAttributes(single_in[0].header, single[0].header);
    EXPECT_EQ(single[0].header.dataWindow(), kData);
    EXPECT_EQ(single[0].header.displayWindow(), kDisplay);
    ExpectStereoRender(single[0], "R", false);
    ExpectStereoRender(single[0], "left.R", true);
    for (const char* c : {"Z", "left.Z", "forward.u", "forward.v"}) EXPECT_EQ(single[0].px.at(c), single_in[0].px.at(c)) << c;

    // Parts with views: every part in its order, with its name, view, window.
    ASSERT_EQ(multi.size(), multi_in.size());
    for (size_t i = 0; i < multi.size(); ++i) {
        SCOPED_TRACE(multi_in[i].header.name());
        ExpectSameAttributes(multi_in[i].header, multi[i].header);
        if (multi_in[i].header.name().rfind("rgba_", 0) != 0) { EXPECT_EQ(multi[i].px, multi_in[i].px); }
    }
    // ... and the same pixels as the single part.
    EXPECT_EQ(multi[0].px.at("R"), single[0].px.at("R"));
    EXPECT_EQ(multi[0].px.at("A"), single[0].px.at("A"));
    EXPECT_EQ(multi[2].px.at("R"), single[0].px.at("left.R"));
    EXPECT_EQ(multi[2].px.at("B"), single[0].px.at("left.B"));
}

TEST_F(CliTest, OneViewOrJustTheColour) {
    WriteStereoSinglePart(P("single.exr"));
    WriteStereoMultiPart(P("multi.exr"));
    const RunResult left = Run(Args({"render", P("single.exr"), P("left.exr"), "--view", "left"}));
    ASSERT_EQ(left.status, 0) << left.err;
    const auto in = ReadParts(P("single.exr")), out = ReadParts(P("left.exr"));
    EXPECT_EQ(out[0].px.at("R"), in[0].px.at("R"));  // the other view untouched
    ExpectStereoRender(out[0], "left.R", true);

    const RunResult only = Run(Args({"render", P("multi.exr"), P("only.exr"), "--only-color"}));
    ASSERT_EQ(only.status, 0) << only.err;
    const auto parts = ReadParts(P("only.exr"));
    ASSERT_EQ(parts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(parts[i].header.view(), i == 0 ? "right" : "left");
        EXPECT_EQ(parts[i].header.dataWindow(), kData);
        EXPECT_EQ(parts[i].header.displayWindow(), kDisplay);
        EXPECT_EQ(parts[i].px.size(), 4u);
        ExpectStereoRender(parts[i], "R", i == 1);
    }

    // A display format holds one view's colour, and says so once.
    const RunResult png = Run(Args({"render", P("multi.exr"), P("out.png")}));
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.err, "defocara: warning: " + P("out.png") +
                           ": this format holds the rendered colour only of the first view; the input's other "
                           "channels, views and parts are not written (write .exr to keep them)\n");
}

// Tiled parts stay tiled; integer ids and masks stay as stored; a part
// nothing was rendered in is copied as it is.

}  // namespace
