// The command on deep files: flattened front to back, scan lines and tiles.
#include <gtest/gtest.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- deep

// Two samples a pixel, stored back first: left of x = 12 a thin front
// (alpha 0.3) over an opaque back at 100, right of it a dense front (0.6)
// at 10; pixel (0, 0) holds nothing.
void WriteDeep(const std::string& path, bool tiled) {
    const Box dw = Rect(0, 0, 23, 7);
    Imf::Header h(dw, dw);
    h.setType(tiled ? Imf::DEEPTILE : Imf::DEEPSCANLINE);
    if (tiled) h.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
    h.compression() = Imf::ZIPS_COMPRESSION;
    h.setName("deep");
    for (const char* c : {"R", "G", "B", "A"}) h.channels().insert(c, Imf::Channel(Imf::HALF));
    h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    Imf::MultiPartOutputFile file(path.c_str(), &h, 1);
    const size_t n = 24 * 8;
    std::vector<unsigned> counts(n, 2);
    counts[0] = 0;
    std::vector<float> z(n * 2);
    std::vector<Imath::half> r(n * 2), g(n * 2), b(n * 2), a(n * 2);
    std::vector<float*> zp(n);
    std::vector<Imath::half*> rp(n), gp(n), bp(n), ap(n);
    for (size_t i = 0; i < n; ++i) {
        const bool thin = i % 24 < 12;
        // back sample first, then front: premultiplied colour
        z[2 * i] = 100.f, z[2 * i + 1] = 10.f;
        a[2 * i] = 1.f, a[2 * i + 1] = thin ? 0.3f : 0.6f;
        r[2 * i] = 0.f, r[2 * i + 1] = float(a[2 * i + 1]);
        g[2 * i] = 0.f, g[2 * i + 1] = 0.f;
        b[2 * i] = 1.f, b[2 * i + 1] = 0.f;
        zp[i] = &z[2 * i], rp[i] = &r[2 * i], gp[i] = &g[2 * i], bp[i] = &b[2 * i], ap[i] = &a[2 * i];
    }
    Imf::DeepFrameBuffer fb;
    fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, 4 * 24));
    auto deep = [](Imf::PixelType t, void* base, size_t sample) {
        return Imf::DeepSlice(t, static_cast<char*>(base), sizeof(void*), sizeof(void*) * 24, sample);
    };
    fb.insert("Z", deep(Imf::FLOAT, zp.data(), 4));
    fb.insert("R", deep(Imf::HALF, rp.data(), 2));
    fb.insert("G", deep(Imf::HALF, gp.data(), 2));
    fb.insert("B", deep(Imf::HALF, bp.data(), 2));
    fb.insert("A", deep(Imf::HALF, ap.data(), 2));
    if (tiled) {
        Imf::DeepTiledOutputPart out(file, 0);
        out.setFrameBuffer(fb);
        out.writeTiles(0, out.numXTiles(0) - 1, 0, out.numYTiles(0) - 1, 0);
    } else {
        Imf::DeepScanLineOutputPart out(file, 0);
        out.setFrameBuffer(fb);
        out.writePixels(8);
    }
}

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
