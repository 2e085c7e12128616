// The command on a Blender multilayer file: its Combined pass and depth
// taken, every other pass kept, normalised and inverted passes only when
// named, two view layers refused until one is named.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- multilayer

TEST_F(CliTest, BlenderMultilayerTakesCombinedAndItsDepthAndKeepsEveryPass) {
    const PartMade made = Blender();
    WriteParts(P("in.exr"), made.data, {made});
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
    ASSERT_EQ(out.size(), 1u);
    ExpectSameAttributes(in[0].header, out[0].header);
    EXPECT_GT(Sharpness(out[0], "ViewLayer.Combined.R", 4, 20), 0.3);   // depth 10: in focus
    EXPECT_LT(Sharpness(out[0], "ViewLayer.Combined.R", 30, 44), 0.1);  // the background: far
    for (const auto& [name, type] : made.channels) {
        if (name.find("Combined") != std::string::npos) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(out[0].px.at(name), in[0].px.at(name));  // bit-exact
        EXPECT_EQ(out[0].header.channels()[name].type, type);
    }
}

// A pass that is no distance is never taken by itself: named and mapped,
// it works, the normalised as well as the inverted form.
TEST_F(CliTest, NormalisedAndInvertedPassesOnlyWhenNamed) {
    PartMade mist = Blender("ViewLayer", false);
    WriteParts(P("mist.exr"), mist.data, {mist});
    const RunResult refused = Run(Args({"render", P("mist.exr"), P("out.exr")}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("defocara: " + P("mist.exr") + ": no depth channel (layers: ", 0), 0u)
        << refused.err;
    EXPECT_NE(refused.err.find("ViewLayer.Mist (Z)"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(P("out.exr")));

    PartMade inverted = mist;
    inverted.value = [inner = mist.value](const std::string& n, int x, int y) {
        return n == "ViewLayer.Mist.Z" ? 1.f - inner(n, x, y) : inner(n, x, y);
    };
    WriteParts(P("inverted.exr"), inverted.data, {inverted});
    for (const auto& [file, extra] :
         {std::pair{"mist.exr", std::vector<std::string>{"--depth-range", "0,100"}},
          {"inverted.exr", {"--depth-range", "0,100", "--depth-invert"}}}) {
        SCOPED_TRACE(file);
        std::vector<std::string> args = Args({"render", P(file), P("out.exr"), "--depth-channel", "ViewLayer.Mist.Z"});
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = ReadParts(P("out.exr"));
        EXPECT_GT(Sharpness(out[0], "ViewLayer.Combined.R", 4, 20), 0.3);   // 0.1 of 100: in focus
        EXPECT_LT(Sharpness(out[0], "ViewLayer.Combined.R", 30, 44), 0.1);  // 100
    }
}

TEST_F(CliTest, TwoViewLayersAreRefusedUntilOneIsNamed) {
    PartMade a = Blender("ViewLayer"), b = Blender("Other");
    PartMade both = a;
    both.channels.insert(both.channels.end(), b.channels.begin(), b.channels.end());
    both.value = [a, b](const std::string& n, int x, int y) {
        return n.rfind("Other.", 0) == 0 ? (n == "Other.Depth.Z" ? 100.f : b.value(n, x, y)) : a.value(n, x, y);
    };
    WriteParts(P("in.exr"), both.data, {both});
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "defocara: " + P("in.exr") +
                         ": more than one layer could be the colour: Other.Combined, ViewLayer.Combined "
                         "(--layer picks one)\n");
    EXPECT_FALSE(fs::exists(P("out.exr")));
    // Named, the layer brings its own depth: all far.
    const RunResult named = Run(Args({"render", P("in.exr"), P("out.exr"), "--layer", "Other.Combined"}));
    ASSERT_EQ(named.status, 0) << named.err;
    const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
    EXPECT_LT(Sharpness(out[0], "Other.Combined.R", 4, 20), 0.1);
    EXPECT_EQ(out[0].px.at("ViewLayer.Combined.R"), in[0].px.at("ViewLayer.Combined.R"));
}

}  // namespace
