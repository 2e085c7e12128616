// The command on deep files: flattened front to back, scan lines and tiles.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- deep

TEST_F(CliTest, DeepFilesAreFlattenedFrontToBack) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiles" : "scanlines");
        WriteDeep(P("deep.exr"), tiled);
        // Everything but the infinitely far empty pixel in focus: the colour
        // comes out as flattened.
        const RunResult r = Run({"render", P("deep.exr"), P("out.exr"), "--focal-plane", "50", "--thickness", "200",
                                 "--max-radius", "1", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = ReadParts(P("out.exr"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].header.type(), tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
        EXPECT_EQ(out[0].header.name(), "deep");
        EXPECT_EQ(out[0].header.compression(), Imf::ZIPS_COMPRESSION);
        EXPECT_EQ(std::isinf(out[0].at("Z", 0, 0)), true);  // empty: far
        for (const auto& [x, depth, red, blue] : {std::tuple{6, 100.f, 0.3f, 0.7f}, {18, 10.f, 0.6f, 0.4f}}) {
            SCOPED_TRACE(x);
            EXPECT_EQ(out[0].at("Z", x, 5), depth);  // where the alpha first reaches one half
            EXPECT_NEAR(out[0].at("R", x, 5), red, 2e-3);
            EXPECT_NEAR(out[0].at("B", x, 5), blue, 2e-3);
            EXPECT_NEAR(out[0].at("A", x, 5), 1.f, 2e-3);
        }
        const RunResult probe = Run({"probe", P("deep.exr"), "--at", "6,5"});
        EXPECT_EQ(probe.out, "Layer Coordinates: 6, 5\nDepth 100.00\n");
    }
}

}  // namespace
