// Depth through the command: the input's channel by its usual names, a
// chosen channel or a separate file, a layer without depth refused, colour
// that is not finite cleared and counted.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- depth

TEST_F(CliTest, DepthChannelOfTheInputByItsUsualNames) {
    for (const char* name : {"Z", "depth.Z", "Depth.Z", "depth.V"}) {
        SCOPED_TRACE(name);
        Write(P("in.exr"), Layered(name, {10, 100}, 24));
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        ASSERT_EQ(out.ispec.width, 48);
        ExpectSharp(out, 4, 20);    // depth 10: in focus
        ExpectBlurred(out, 30, 44);  // depth 100
    }
}

TEST_F(CliTest, DepthFromAChosenChannelOrASeparateFile) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::function<void()> make;
        int channels = 3;
    };
    auto colour = [&](const std::string& path) {
        Made m;
        m.width = 48;
        m.channels = {"R", "G", "B"};
        m.type = OIIO::TypeDesc::UINT8;
        m.value = Pattern;
        Write(path, m);
    };
    const Case cases[] = {
        {"a named channel among several (every channel of the input kept)",
         {"--depth-channel", "scene.depth"},
         [&] {
             Made m = Layered("scene.depth", {10, 100}, 24);
             m.channels.push_back("Z");  // a decoy with the usual name, all far
             auto inner = m.value;
             m.value = [=](int x, int y, int c) { return c == 5 ? 100.f : inner(x, y, c); };
             Write(P("in.exr"), m);
         },
         6},
        {"a one-channel float file",
         {"--depth", P("depth.exr")},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.exr"), Made{48, 16, {"Y"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 24)});
         }},
        {"an 8-bit map with near as white, mapped to 0..100",
         {"--depth", P("depth.png"), "--depth-range", "0,100", "--depth-invert"},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.png"), Made{48, 16, {"Y"}, OIIO::TypeDesc::UINT8, Bands({0.9f, 0.0f}, 24)});
         }},
        {"a smaller depth file, resampled",
         {"--depth", P("depth.exr"), "--resample-depth"},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.exr"), Made{12, 4, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 6)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.exr")});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        EXPECT_EQ(out.ispec.nchannels, c.channels);  // alpha when the input has it
        ExpectSharp(out, 4, 20);
        ExpectBlurred(out, 30, 44);
        fs::remove(P("out.exr"));
    }
}

// A command asked to defocus does not report success on an untouched copy:
// no depth anywhere is one line naming the file and its layers, and no
// output. (The effect inside a host passes such a layer through; probe shows it.)
TEST_F(CliTest, LayerWithoutDepthIsRefusedWithItsLayers) {
    Made m;
    m.value = Pattern;
    Write(P("in.exr"), m);
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "defocara: " + P("in.exr") +
                         ": no depth channel (layers: R,G,B,A): --depth FILE takes it from another image; "
                         "--depth-channel names one, --depth-range and --depth-invert map a normalised one\n");
    EXPECT_FALSE(fs::exists(P("out.exr")));
    // A flat picture holds none: the depth comes from beside it.
    m.type = OIIO::TypeDesc::UINT8;
    m.channels = {"R", "G", "B"};
    Write(P("in.png"), m);
    const RunResult flat = Run(Args({"render", P("in.png"), P("out.png")}));
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.err, "defocara: " + P("in.png") + ": no depth channel (channels: R,G,B): --depth FILE takes the "
                        "depth from a depth image (or sequence) beside it\n");
    // A render given as --depth is searched by an input's rules.
    Write(P("blender.exr"), Blender({10, 100}, 16));
    const RunResult depth = Run(Args({"render", P("in.png"), P("out.png"), "--depth", P("blender.exr")}));
    ASSERT_EQ(depth.status, 0) << depth.err;
    const LibraryImage out = ReadWithLibrary(P("out.png"));
    ExpectSharp(out, 4, 12);     // depth 10: in focus
    ExpectBlurred(out, 20, 28);  // depth 100
}

// One NaN would spread through the blur into every pixel it reaches: a
// float frame's non-finite colour samples become 0 and are counted, unless
// the user keeps them.
TEST_F(CliTest, NonFiniteColourIsClearedAndCounted) {
    Made m = Layered("Z", {10, 100}, 24);
    const auto base = m.value;
    m.value = [=](int x, int y, int c) {
        if (x != 36 || y != 8 || c > 2) return base(x, y, c);
        return c == 0 ? NAN : c == 1 ? INFINITY : -INFINITY;
    };
    Write(P("in.exr"), m);
    auto non_finite = [](const LibraryImage& r) { return std::count_if(r.px.begin(), r.px.end(), [](float v) { return !std::isfinite(v); }); };
    RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.exr") +
                         ": 3 colour samples were not finite, set to 0 (--keep-nonfinite passes them on)\n");
    EXPECT_EQ(non_finite(ReadWithLibrary(P("out.exr"))), 0);
    r = Run(Args({"render", P("in.exr"), P("out.exr"), "--keep-nonfinite"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GT(non_finite(ReadWithLibrary(P("out.exr"))), 3);  // spread by the blur
}

}  // namespace
