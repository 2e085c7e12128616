// --focus-at: the focal plane the readout shows at a pixel, keyed by frame.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- focus by pointing

TEST_F(CliTest, FocusAtTakesTheDepthTheReadoutShows) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}};
    // Three upright bands of constant depth, so a point's x alone decides its depth: x = 8 reads
    // 12.345, x = 25 reads 37.5 and x = 45 reads 1e10.
    p.value = [](const std::string& n, int x, int y) {
        if (n == "Z") return x < 21 ? 12.345f : x < 37 ? 37.5f : 1e10f;  // the sky: infinitely far
        return Pattern(x, y, ColourIndex(n));
    };
    for (const char* f : {"in.0001.exr", "in.0002.exr"}) WriteParts(P(f), kDisplay, {p});
    // Points are the file's pixel coordinates, as oiiotool's: (25, 8) lies
    // at (20, 5) of the data window, which starts at (5, 3). Either window
    // the click lands in, the readout names the layer's coordinates.
    for (const char* window : {"layer", "comp"}) {
        // The answer is relative to the data window's corner: 25 - 5 = 20 and 8 - 3 = 5.
        const RunResult probe = Run({"probe", P("in.0001.exr"), "--at", "25,8", "--window", window});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.out, "Layer Coordinates: 20, 5\nDepth 37.50\n") << window;
        // x = 2 lies left of the data window, so the layer coordinate goes negative (2 - 5 = -3)
        // and no depth is given.
        const RunResult outside = Run({"probe", P("in.0001.exr"), "--at", "2,8", "--window", window});
        EXPECT_EQ(outside.out, "Layer Coordinates: -3, 5\nDepth not available\n") << window;
    }
    const RunResult r = Run({"render", P("in.0001.exr"), P("out.exr"), "--focus-at", "25,8", "--thickness", "1",
                             "--max-radius", "6", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focus at 25,8 of " + P("in.0001.exr") + ": depth 37.50\n");
    const auto out = ReadParts(P("out.exr"));
    // Columns 23 to 35 lie inside the 37.5 band that was focused on; 40 to 52 lie in the sky and
    // must blur.
    EXPECT_GT(Sharpness(out[0], "R", 23, 35), 0.3);
    EXPECT_LT(Sharpness(out[0], "R", 40, 52), 0.1);

    // Each key is frame:x,y and a comma also parts the keys: frame 1 looks at (8,8), frame 2 at
    // (25,8). Both frames hold the same picture, so only the key can make their outputs differ.
    const RunResult keys = Run({"render", P("in.#.exr"), P("out.#.exr"), "--focus-at", "1:8,8,2:25,8",
                                "--thickness", "1", "--max-radius", "6", "-q"});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(keys.out, "focus at 8,8 of " + P("in.0001.exr") + ": depth 12.35\nfocus at 25,8 of " +
                            P("in.0002.exr") + ": depth 37.50\n");
    const auto first = ReadParts(P("out.0001.exr")), second = ReadParts(P("out.0002.exr"));
    EXPECT_GT(Sharpness(first[0], "R", 7, 19), 0.3);
    EXPECT_GT(Sharpness(second[0], "R", 23, 35), 0.3);
    // The columns that are sharp in frame 1 are blurred here, which shows that frame 2 did not
    // keep the first key's depth.
    EXPECT_LT(Sharpness(second[0], "R", 7, 19), 0.1);

    const RunResult sky = Run({"render", P("in.0001.exr"), P("sky.exr"), "--focus-at", "45,8", "-q"});
    EXPECT_EQ(sky.status, 1);
    EXPECT_EQ(sky.err, "defocara: " + P("in.0001.exr") +
                           ": no depth to focus on at 45,8 (the effect shows \"Plus Infinity\")\n");
}

}  // namespace
