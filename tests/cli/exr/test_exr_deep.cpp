// The command on deep files: flattened front to back, scan lines and tiles,
// also beside a flat part; and headers as real files carry them.
#include <gtest/gtest.h>
#include <OpenEXR/ImfTimeCodeAttribute.h>
#include <OpenEXR/ImfKeyCodeAttribute.h>
#include <OpenEXR/ImfFloatVectorAttribute.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- deep

// Two samples a pixel, stored back first: left of x = 12 a thin front
// (alpha 0.3) over an opaque back at 100, right of it a dense front (0.6)
// at 10; pixel (0, 0) holds nothing. With `flat_first`, a flat part of the
// same window comes before it, its float channels 0.5 (the file's part 1
// is then the deep one).
void WriteDeep(const std::string& path, bool tiled, const Imf::Header* flat_first = nullptr) {
    const Box dw = Rect(0, 0, 23, 7);
    Imf::Header h(dw, dw);
    h.setType(tiled ? Imf::DEEPTILE : Imf::DEEPSCANLINE);
    if (tiled) h.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
    h.compression() = Imf::ZIPS_COMPRESSION;
    h.setName("deep");
    for (const char* c : {"R", "G", "B", "A"}) h.channels().insert(c, Imf::Channel(Imf::HALF));
    h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    std::vector<Imf::Header> headers = {h};
    if (flat_first) headers.insert(headers.begin(), *flat_first);
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), int(headers.size()));
    const int deep_part = flat_first ? 1 : 0;
    if (flat_first) {
        std::vector<float> values(24 * 8, 0.5f);
        Imf::FrameBuffer fb;
        for (auto c = flat_first->channels().begin(); c != flat_first->channels().end(); ++c)
            fb.insert(c.name(), Imf::Slice::Make(Imf::FLOAT, values.data(), dw));
        Imf::OutputPart out(file, 0);
        out.setFrameBuffer(fb);
        out.writePixels(8);
    }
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
        Imf::DeepTiledOutputPart out(file, deep_part);
        out.setFrameBuffer(fb);
        out.writeTiles(0, out.numXTiles(0) - 1, 0, out.numYTiles(0) - 1, 0);
    } else {
        Imf::DeepScanLineOutputPart out(file, deep_part);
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

// Headers as renderers and pipelines write them come back as they went in,
// every attribute, whether the part is rendered (encoded again) or copied:
// a studio's own attribute type (kept as opaque bytes), timeCode, view and
// multiView, empty and full float vectors; and a file of a flat part
// beside a deep one renders (the core opened no such file).
TEST_F(CliTest, HeadersRealFilesCarryComeBackAsTheyWentIn) {
    // The attributes, on every part; the studio's type written as a string
    // of a type of its own. Lines in increasing order: the parts are
    // written through OpenEXR's C core.
    auto decorate = [](Imf::Header& h) {
        h.lineOrder() = Imf::INCREASING_Y;
        h.insert("studioThing", Imf::StringAttribute("studio bytes"));
        Imf::addTimeCode(h, Imf::TimeCode(10, 20, 30, 4));
        Imf::addKeyCode(h, Imf::KeyCode(1, 2, 3, 4, 5, 4, 64));
        h.insert("weights", Imf::FloatVectorAttribute(std::vector<float>{}));
        h.insert("curve", Imf::FloatVectorAttribute(std::vector<float>{0.5f, -1.f, 3.25f}));
    };
    auto studio_type = [&](const std::string& path) {
        std::string bytes = Slurp(P(path));
        const std::string as_string("studioThing\0string\0", 19), own("studioThing\0studio\0", 19);
        for (size_t at; (at = bytes.find(as_string)) != std::string::npos;) bytes.replace(at, own.size(), own);
        std::ofstream(P(path), std::ios::binary) << bytes;
    };
    PartMade stereo;
    stereo.data = kData;
    stereo.multi_view = {"left", "right"};
    stereo.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT},
                       {"right.R", Imf::HALF}, {"right.G", Imf::HALF}, {"right.B", Imf::HALF}, {"right.Z", Imf::FLOAT}};
    stereo.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    stereo.decorate = decorate;
    stereo.compression = Imf::ZIP_COMPRESSION;
    PartMade left = stereo, right = stereo;
    left.name = left.view = "left";
    right.name = right.view = "right";
    left.multi_view = right.multi_view = {};
    left.channels = right.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}};
    const struct {
        const char* what;
        std::vector<PartMade> parts;
    } cases[] = {{"one part of two views", {stereo}}, {"a part a view", {left, right}}};
    for (const auto& c : cases)
        for (const char* radius : {"6", "0"}) {
            SCOPED_TRACE(std::string(c.what) + ", radius " + radius);
            WriteParts(P("in.exr"), kDisplay, c.parts);
            studio_type("in.exr");
            const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "--focal-plane", "10", "--thickness", "1",
                                     "--max-radius", radius, "-q"});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
            ASSERT_EQ(out.size(), in.size());
            for (size_t i = 0; i < in.size(); ++i) {
                EXPECT_STREQ(in[i].header["studioThing"].typeName(), "studio");
                ExpectSameAttributes(in[i].header, out[i].header);
            }
        }
    Imf::Header flat(Rect(0, 0, 23, 7), Rect(0, 0, 23, 7));
    flat.setType(Imf::SCANLINEIMAGE);
    flat.setName("beauty");
    for (const char* ch : {"R", "G", "B", "A", "Z"}) flat.channels().insert(ch, Imf::Channel(Imf::FLOAT));
    decorate(flat);
    WriteDeep(P("mixed.exr"), false, &flat);
    studio_type("mixed.exr");
    const RunResult r = Run({"render", P("mixed.exr"), P("out.exr"), "--layer", "beauty", "--focal-plane", "10",
                             "--max-radius", "2", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto in = ReadParts(P("mixed.exr")), out = ReadParts(P("out.exr"));
    ASSERT_EQ(out.size(), 2u);
    ExpectSameAttributes(in[0].header, out[0].header);
    EXPECT_EQ(out[1].header.type(), Imf::SCANLINEIMAGE);  // the deep part flattened
    EXPECT_EQ(out[1].header.name(), "deep");
}

}  // namespace
