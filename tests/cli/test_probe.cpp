// defocara probe: the effect's info lines at a pixel.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- probe

TEST_F(CliTest, ProbeShowsTheInfoLines) {
    // Two depth bands of 24 columns each make the 48x16 frame, so x=5 reads 123.456 and x=30 lands
    // in the second band (30 / 24 = 1). The info line rounds the first to 123.46; the second,
    // 20000000, is large enough to be reported as infinity.
    Made layered = Layered("Z", {123.456f, 20000000.f}, 24);
    Write(P("deep.exr"), layered);
    Made flat;
    flat.value = Pattern;
    Write(P("flat.exr"), flat);
    struct Case {
        const char* file;
        std::vector<std::string> extra;
        const char* lines;
    };
    // Both a point off the frame and an image without depth expect "Depth not available", and
    // neither is an error: each case must exit with 0.
    const Case cases[] = {
        {"deep.exr", {"--at", "5,6"}, "Layer Coordinates: 5, 6\nDepth 123.46\n"},
        {"deep.exr", {"--at", "30,2", "--window", "comp"}, "Layer Coordinates: 30, 2\nPlus Infinity\n"},
        {"deep.exr", {"--at", "-3,2"}, "Layer Coordinates: -3, 2\nDepth not available\n"},
        {"flat.exr", {"--at", "1,1"}, "Layer Coordinates: 1, 1\nDepth not available\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<std::string> args{"probe", P(c.file)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The whole of stdout is compared, so a stray line fails the test; the warning for a point
        // off the frame must go to stderr.
        EXPECT_EQ(r.out, c.lines);
        // A point off the frame's pixels is said, beside the effect's own lines.
        const bool off = c.extra[1] == "-3,2";
        EXPECT_EQ(r.err, off ? "defocara: warning: --at -3,2 lies outside the frame (48x16) of " + P(c.file) +
                                   ": the effect shows no depth there\n"
                             : "");
    }
}

// Without --at, probe says what a render would use: the parts, the colour
// and depth and the rules that chose them, the finite depths, the colour
// space and where it came from; for a sequence the frames on disk.
TEST_F(CliTest, ProbeSaysWhatARenderWouldUse) {
    // Each band covers 16x16 = 256 pixels, which is the count expected for the 1e10 band. That
    // band is left out of the finite range, and the smallest depth comes last, so the range 2.5 to
    // 123.456 can't be had from the first and last bands.
    Write(P("deep.exr"), Layered("Z", {123.456f, 1e10f, 2.5f}, 16));
    Write(P("blender.exr"), Blender({10, 100}, 16));
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    // With no A and no Z, the colour line must name three channels only, and depth must come from
    // --depth or be reported as none.
    png.channels = {"R", "G", "B"};
    png.value = Pattern;
    Write(P("flat.png"), png);
    // Frames 3 and 4 are left out to make a hole: the range still reads 1-5, with 3 as the count
    // of files present.
    for (int f : {1, 2, 5}) Write(P("seq.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{P("deep.exr")},
         P("deep.exr") + ": OpenEXR, 1 part\n"
         "part 0: data window 48x16, display window 48x16; channels A, B, G, R, Z\n"
         "colour R, G, B, A (rule: unprefixed R, G, B); colour space linear (float OpenEXR, by convention)\n"
         "  depth " + P("deep.exr") + ": Z (rule: Z): finite depths 2.5 to 123.456, 256 pixels infinitely far (or not a number)\n"},
        {{P("blender.exr")},
         P("blender.exr") + ": OpenEXR, 1 part\n"
         "part 0: data window 32x16, display window 32x16; channels ViewLayer.Combined.A, ViewLayer.Combined.B, "
         "ViewLayer.Combined.G, ViewLayer.Combined.R, ViewLayer.Depth.Z\n"
         "colour ViewLayer.Combined.R, ViewLayer.Combined.G, ViewLayer.Combined.B, ViewLayer.Combined.A (layer "
         "ViewLayer.Combined, rule: *.Combined); colour space linear (float OpenEXR, by convention)\n"
         "  depth " + P("blender.exr") + ": ViewLayer.Depth.Z (rule: <layer>.Depth.Z): finite depths 10 to 100\n"},
        {{P("flat.png")},
         P("flat.png") + ": PNG, 8-bit, 32x16\n"
         "colour R, G, B (rule: unprefixed R, G, B); colour space sRGB (8-bit PNG, by convention)\n"
         "  depth: none (--depth FILE takes it from a depth image)\n"},
        {{P("flat.png"), "--depth", P("blender.exr")},
         P("flat.png") + ": PNG, 8-bit, 32x16\n"
         "colour R, G, B (rule: unprefixed R, G, B); colour space sRGB (8-bit PNG, by convention)\n"
         "  depth " + P("blender.exr") + ": ViewLayer.Depth.Z (rule: --depth, <layer>.Depth.Z): finite depths 10 to 100\n"},
        {{P("seq.####.exr")},
         "frames on disk: 1-5 (3); not on disk: 3,4\nframe 1: " + P("seq.0001.exr") + "\n" + P("seq.0001.exr") +
         ": OpenEXR, 1 part\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args{"probe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the start of stdout is compared, so the sequence case can stop after the part count
        // of its first frame. If stdout is shorter than expected, substr returns what there is and
        // the comparison fails.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
}

}  // namespace
