// The bit depth and the scale: 8-bit files take the 8-bit path, anything
// else the float one; a reduced scale renders a smaller frame.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- bit depths

// 8-bit files written to 8-bit files take the 8-bit path, anything else the
// float path; the 8-bit path shows in values quantised to 1/255.
TEST_F(CliTest, BitDepthChoosesThePath) {
    struct Case {
        const char* in;
        OIIO::TypeDesc type;
        std::vector<std::string> force;
        const char* out;
        OIIO::TypeDesc out_type;
        bool quantised;
    };
    const Case cases[] = {
        {"in.png", OIIO::TypeDesc::UINT8, {}, "out.png", OIIO::TypeDesc::UINT8, true},
        {"in.exr", OIIO::TypeDesc::FLOAT, {}, "out.exr", OIIO::TypeDesc::FLOAT, false},
        {"in.exr", OIIO::TypeDesc::HALF, {}, "out.exr", OIIO::TypeDesc::HALF, false},
        {"in.exr", OIIO::TypeDesc::FLOAT, {"--bits", "8"}, "out.exr", OIIO::TypeDesc::FLOAT, true},
        {"in.png", OIIO::TypeDesc::UINT8, {"--bits", "32"}, "out.tif", OIIO::TypeDesc::UINT8, false},
        // An 8-bit file written to a wider one takes the float path.
        {"in.png", OIIO::TypeDesc::UINT8, {}, "out.exr", OIIO::TypeDesc::HALF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + (c.force.empty() ? "" : c.force[1]) + " -> " + c.out);
        Made m;
        m.width = 48;
        m.type = c.type;
        // Soft values, not multiples of 1/255 in float; depth in a separate file.
        m.value = [](int x, int y, int ch) { return ch == 3 ? 1.f : 0.2f + 0.011f * float((x + 3 * y + ch) % 50); };
        Write(P(c.in), m);
        Write(P("depth.exr"), Made{48, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 24)});
        std::vector<std::string> args = Args({"render", P(c.in), P(c.out), "--depth", P("depth.exr")});
        args.insert(args.end(), c.force.begin(), c.force.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P(c.out));
        EXPECT_EQ(out.ispec.format, c.out_type);
        int off_grid = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 48; ++x) {
                const float v = out.at(x, y, 0) * 255.f;
                off_grid += std::fabs(v - std::round(v)) > 0.02f;
            }
        if (c.quantised || c.out_type == OIIO::TypeDesc::UINT8)
            EXPECT_EQ(off_grid, 0);
        else
            EXPECT_GT(off_grid, 48 * 16 / 2);
        for (const char* f : {c.in, c.out}) fs::remove(P(f));
    }
}

TEST_F(CliTest, ReducedScaleRendersASmallerFrame) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    // At full size every channel passes through; a smaller frame holds the colour only.
    for (const auto& [scale, w, h, channels] :
         {std::tuple{"1", 48, 16, 5}, {"1/2", 24, 8, 4}, {"1/4", 12, 4, 4}}) {
        SCOPED_TRACE(scale);
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr"), "--scale", scale}));
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        EXPECT_EQ(out.ispec.width, w);
        EXPECT_EQ(out.ispec.height, h);
        EXPECT_EQ(out.ispec.nchannels, channels);  // alpha kept
    }
}

}  // namespace
