// The command on frames laid out as renderers and compositors write them:
// fixtures written with the OpenEXR library itself (multilayer, multi-view,
// multi-part, deep), outputs read back with it, part by part.
#include <gtest/gtest.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfDeepTiledOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTiledOutputPart.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <fstream>
#include <map>
#include <set>

#include "tests/support/command.h"
#include "tests/support/library_image.h"
#include "tests/support/spawn.h"
#include "tests/support/time_bound.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

using Box = Imath::Box2i;
Box Rect(int x0, int y0, int x1, int y1) { return Box(Imath::V2i(x0, y0), Imath::V2i(x1, y1)); }

// ---------------------------------------------------------------- fixtures

// A value for channel `name` at absolute pixel (x, y).
using Values = std::function<float(const std::string& name, int x, int y)>;

struct PartMade {
    std::string name, view;
    Box data;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    Values value;
    std::vector<std::string> multi_view;
    bool tiled = false;  // 16 x 16 tiles, one level
};

// Production-looking header attributes, each of which must come out as it went in.
void Decorate(Imf::Header& h) {
    h.pixelAspectRatio() = 1.f;
    h.screenWindowCenter() = Imath::V2f(0.5f, 0.25f);
    h.screenWindowWidth() = 1.5f;
    h.lineOrder() = Imf::DECREASING_Y;
    h.compression() = Imf::PIZ_COMPRESSION;
    Imf::addChromaticities(h, Imf::Chromaticities(Imath::V2f(0.713f, 0.293f), Imath::V2f(0.165f, 0.830f),
                                                  Imath::V2f(0.128f, 0.044f), Imath::V2f(0.32168f, 0.33767f)));
    Imf::addOwner(h, "lighting");
    Imf::addFramesPerSecond(h, Imf::Rational(24000, 1001));
    h.insert("studio/shot", Imf::StringAttribute("sq010_sh0040"));
}

void WriteParts(const std::string& path, const Box& display, const std::vector<PartMade>& parts) {
    std::vector<Imf::Header> headers;
    for (const PartMade& p : parts) {
        Imf::Header h(display, p.data);
        Decorate(h);
        h.setType(Imf::SCANLINEIMAGE);
        if (parts.size() > 1) h.setName(p.name);
        if (!p.view.empty()) h.setView(p.view);
        if (!p.multi_view.empty()) Imf::addMultiView(h, p.multi_view);
        if (p.tiled) {
            h.setType(Imf::TILEDIMAGE);
            h.setTileDescription(Imf::TileDescription(16, 16, Imf::ONE_LEVEL));
        }
        for (const auto& [name, type] : p.channels) h.channels().insert(name, Imf::Channel(type));
        headers.push_back(h);
    }
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartMade& p = parts[i];
        const int w = p.data.max.x - p.data.min.x + 1, h = p.data.max.y - p.data.min.y + 1;
        std::vector<std::vector<char>> store;
        Imf::FrameBuffer fb;
        for (const auto& [name, type] : p.channels) {
            store.emplace_back(size_t(w) * size_t(h) * 4);
            char* base = store.back().data();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float v = p.value(name, p.data.min.x + x, p.data.min.y + y);
                    const size_t at = size_t(y) * size_t(w) + size_t(x);
                    if (type == Imf::HALF) {
                        const Imath::half hv(v);
                        std::memcpy(base + at * 2, &hv, 2);
                    } else if (type == Imf::UINT) {
                        const uint32_t u = uint32_t(v);
                        std::memcpy(base + at * 4, &u, 4);
                    } else {
                        std::memcpy(base + at * 4, &v, 4);
                    }
                }
            fb.insert(name, Imf::Slice::Make(type, base, p.data));
        }
        if (p.tiled) {
            Imf::TiledOutputPart o(out, int(i));
            o.setFrameBuffer(fb);
            o.writeTiles(0, o.numXTiles() - 1, 0, o.numYTiles() - 1);
            continue;
        }
        Imf::OutputPart o(out, int(i));
        o.setFrameBuffer(fb);
        o.writePixels(h);
    }
}

struct PartBack {
    Imf::Header header;
    std::map<std::string, std::vector<float>> px;
    int width() const { return header.dataWindow().max.x - header.dataWindow().min.x + 1; }
    float at(const std::string& c, int x, int y) const {  // absolute coordinates
        const Box& dw = header.dataWindow();
        return px.at(c)[size_t(y - dw.min.y) * size_t(width()) + size_t(x - dw.min.x)];
    }
};

std::vector<PartBack> ReadParts(const std::string& path) {
    std::vector<PartBack> parts;
    Imf::MultiPartInputFile in(path.c_str());
    for (int p = 0; p < in.parts(); ++p) {
        PartBack b;
        b.header = in.header(p);
        const Box& dw = b.header.dataWindow();
        Imf::FrameBuffer fb;
        for (auto c = b.header.channels().begin(); c != b.header.channels().end(); ++c) {
            auto& v = b.px[c.name()];
            v.resize(size_t(dw.max.x - dw.min.x + 1) * size_t(dw.max.y - dw.min.y + 1));
            fb.insert(c.name(), Imf::Slice::Make(Imf::FLOAT, v.data(), dw));
        }
        Imf::InputPart part(in, p);
        part.setFrameBuffer(fb);
        part.readPixels(dw.min.y, dw.max.y);
        parts.push_back(std::move(b));
    }
    return parts;
}

// Every attribute of `in` is in `out` with the same type and value (the
// chunk count aside, which a writer recomputes).
void ExpectSameAttributes(const Imf::Header& in, const Imf::Header& out) {
    for (auto a = in.begin(); a != in.end(); ++a) {
        const std::string name = a.name();
        if (name == "chunkCount") continue;
        SCOPED_TRACE(name);
        auto b = out.find(name);
        ASSERT_NE(b, out.end());
        EXPECT_STREQ(a.attribute().typeName(), b.attribute().typeName());
        Imf::StdOSStream sa, sb;
        a.attribute().writeValueTo(sa, 2);
        b.attribute().writeValueTo(sb, 2);
        EXPECT_EQ(sa.str(), sb.str());
    }
}

float Pattern(int x, int y, int c) { return ((x >> 1) + (y >> 1) + c) % 2 == 0 ? 0.9f : 0.1f; }
int ColourIndex(const std::string& name) {
    const char last = name.back();
    return last == 'R' ? 0 : last == 'G' ? 1 : 2;
}

// Mean difference of horizontal neighbours of channel `c` over columns
// [x0, x1) (absolute) and the part's rows but a margin: the sharp pattern's
// is about 0.37, a blurred one well under 0.1.
double Sharpness(const PartBack& p, const std::string& c, int x0, int x1) {
    const Box& dw = p.header.dataWindow();
    double sum = 0;
    int n = 0;
    for (int y = dw.min.y + 4; y <= dw.max.y - 4; ++y)
        for (int x = x0; x + 1 < x1; ++x, ++n) sum += std::fabs(p.at(c, x + 1, y) - p.at(c, x, y));
    return sum / n;
}

const std::vector<std::string> kFocus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6", "-q"};
std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more = kFocus) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// ---------------------------------------------------------------- multilayer

constexpr float kBackground = 1e10f;  // what Blender writes where nothing was hit

// A Blender multilayer frame: passes that sort before Combined, depth in
// ViewLayer.Depth.Z with a 1e10 background right, and decoys that would
// put everything in focus were they taken as depth.
PartMade Blender(const std::string& layer = "ViewLayer", bool with_depth = true) {
    PartMade p;
    p.data = Rect(0, 0, 47, 15);
    const std::string l = layer + ".";
    p.channels = {{l + "AO.R", Imf::HALF},       {l + "AO.G", Imf::HALF},        {l + "AO.B", Imf::HALF},
                  {l + "Combined.R", Imf::HALF}, {l + "Combined.G", Imf::HALF},  {l + "Combined.B", Imf::HALF},
                  {l + "Combined.A", Imf::HALF}, {l + "Denoising Depth.Z", Imf::FLOAT},
                  {l + "Mist.Z", Imf::FLOAT},    {l + "Normal.X", Imf::HALF},    {l + "Normal.Y", Imf::HALF},
                  {l + "Normal.Z", Imf::HALF}};
    if (with_depth) p.channels.push_back({l + "Depth.Z", Imf::FLOAT});
    p.value = [l](const std::string& name, int x, int y) -> float {
        const std::string pass = name.substr(l.size());
        if (pass == "Combined.A") return 1.f;
        if (pass.rfind("Combined.", 0) == 0) return Pattern(x, y, ColourIndex(name));
        if (pass == "Depth.Z") return x < 24 ? 10.f : kBackground;
        if (pass == "Mist.Z") return x < 24 ? 0.1f : 1.f;  // normalised: 0 near, 1 far
        if (pass.rfind("AO.", 0) == 0) return 0.25f + 0.01f * float(x % 7);
        return 10.f;  // Denoising Depth, Normal: all "in focus"
    };
    return p;
}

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

// ---------------------------------------------------------------- stereo

const Box kDisplay = Rect(0, 0, 63, 23);
const Box kData = Rect(5, 3, 52, 18);  // 48 x 16 inside the display window

// The right view is near on its left half, the left view on its right half.
float StereoValue(const std::string& view, const std::string& c, int x, int y) {
    const bool left = view == "left";
    if (c == "Z") return (x < 29) != left ? 10.f : 100.f;
    if (c == "A") return 1.f;
    if (c == "u" || c == "v") return float(x) * 0.5f + float(y) + (c == "v" ? 0.25f : 0.f);
    return Pattern(x + (left ? 1 : 0), y, ColourIndex(c));
}

void WriteStereoSinglePart(const std::string& path) {
    PartMade p;
    p.data = kData;
    p.multi_view = {"right", "left"};
    for (const char* c : {"R", "G", "B", "A"}) {
        p.channels.push_back({c, Imf::HALF});
        p.channels.push_back({std::string("left.") + c, Imf::HALF});
    }
    p.channels.push_back({"Z", Imf::FLOAT});
    p.channels.push_back({"left.Z", Imf::FLOAT});
    p.channels.push_back({"forward.u", Imf::HALF});
    p.channels.push_back({"forward.v", Imf::HALF});
    p.value = [](const std::string& n, int x, int y) {
        if (n.rfind("forward.", 0) == 0) return StereoValue("right", n.substr(8), x, y);
        if (n.rfind("left.", 0) == 0) return StereoValue("left", n.substr(5), x, y);
        return StereoValue("right", n, x, y);
    };
    WriteParts(path, kDisplay, {p});
}

void WriteStereoMultiPart(const std::string& path) {
    std::vector<PartMade> parts;
    for (const char* view : {"right", "left"}) {
        PartMade rgba;
        rgba.name = std::string("rgba_") + view;
        rgba.view = view;
        rgba.data = kData;
        rgba.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}};
        rgba.value = [v = std::string(view)](const std::string& n, int x, int y) { return StereoValue(v, n, x, y); };
        PartMade depth = rgba;
        depth.name = std::string("depth_") + view;
        depth.data = kDisplay;  // a window of its own, placed by its coordinates
        depth.channels = {{"Z", Imf::FLOAT}};
        parts.push_back(rgba);
        parts.push_back(depth);
    }
    PartMade vectors;
    vectors.name = "vectors";
    vectors.view = "right";
    vectors.data = Rect(0, 0, 31, 11);
    vectors.channels = {{"forward.u", Imf::HALF}, {"forward.v", Imf::HALF}};
    vectors.value = [](const std::string& n, int x, int y) { return StereoValue("right", n.substr(8), x, y); };
    parts.push_back(vectors);
    WriteParts(path, kDisplay, parts);
}

void ExpectStereoRender(const PartBack& p, const std::string& channel, bool left_view) {
    const double near = Sharpness(p, channel, 9, 27), far = Sharpness(p, channel, 33, 50);
    EXPECT_GT(left_view ? far : near, 0.3) << channel;
    EXPECT_LT(left_view ? near : far, 0.1) << channel;
}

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
void WriteTiledWithIdsAndMask(const std::string& path) {
    PartMade beauty;
    beauty.name = "beauty";
    beauty.data = kData;
    beauty.tiled = true;
    beauty.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}, {"id", Imf::UINT}};
    beauty.value = [](const std::string& n, int x, int y) {
        return n == "id" ? float(x * 1000 + y) : StereoValue("right", n, x, y);
    };
    PartMade mask = beauty;
    mask.name = "mask";
    mask.data = kDisplay;
    mask.channels = {{"mask.Y", Imf::HALF}};
    mask.value = [](const std::string&, int x, int y) { return float((x + y) % 3) / 2.f; };
    WriteParts(path, kDisplay, {beauty, mask});
}

TEST_F(CliTest, TiledPartsAndIntegerChannelsPassThrough) {
    WriteTiledWithIdsAndMask(P("in.exr"));
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ExpectSameAttributes(in[i].header, out[i].header);
        EXPECT_EQ(out[i].header.type(), Imf::TILEDIMAGE);
    }
    ExpectStereoRender(out[0], "R", false);
    EXPECT_EQ(out[0].px.at("Z"), in[0].px.at("Z"));
    EXPECT_EQ(out[0].px.at("id"), in[0].px.at("id"));
    EXPECT_EQ(out[1].px, in[1].px);
}

// Colour channels of mixed types keep each its type, in the whole output
// and in --only-color (which wrote every channel in R's).
void WriteMixedTypes(const std::string& path) {
    PartMade mixed;
    mixed.data = kData;
    mixed.channels = {{"R", Imf::HALF}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::HALF}, {"Z", Imf::FLOAT}};
    mixed.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    WriteParts(path, kDisplay, {mixed});
}

TEST_F(CliTest, EachColourChannelKeepsItsType) {
    WriteMixedTypes(P("in.exr"));
    for (const std::string only : {"", "--only-color"}) {
        SCOPED_TRACE(only.empty() ? "whole" : only);
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.exr")});
        if (!only.empty()) args.push_back(only);
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<PartBack> parts = ReadParts(P("out.exr"));
        const Imf::ChannelList& out = parts.front().header.channels();
        for (const auto& [name, type] : std::vector<std::pair<std::string, Imf::PixelType>>{
                 {"R", Imf::HALF}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::HALF}}) {
            ASSERT_NE(out.findChannel(name), nullptr) << name;
            EXPECT_EQ(out.findChannel(name)->type, type) << name;
        }
    }
}

// Names from files and arguments (layers, folders) with newlines or
// terminal escapes: every message is one line, every control byte escaped.
TEST_F(CliTest, NamesFromFilesAndArgumentsStayOnOneLine) {
    const std::string evil = "evil\nSECOND LINE", escape = "\x1b]0;owned\x07\x1b[31mred";
    for (const std::string& layer : {evil, escape}) {
        PartMade p;
        p.data = kData;
        p.channels = {{layer + ".R", Imf::HALF}, {layer + ".G", Imf::HALF}, {layer + ".B", Imf::HALF}};
        p.value = [](const std::string&, int, int) { return 0.5f; };
        WriteParts(P("in.exr"), kDisplay, {p});
        const struct {
            std::vector<std::string> args;
            std::string message;
        } cases[] = {
            {{"render", P("in.exr"), P("out.exr")}, "no depth channel"},
            {{"render", P("in.exr"), P("out.exr"), "--layer", layer + "x"}, "no colour layer"},
            {{"render", P("in.exr"), P(layer + "/out.exr")}, "does not exist"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            const RunResult r = Run(Args(c.args));
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(std::count_if(r.err.begin(), r.err.end() - 1, [](char ch) { return ch >= 0 && ch < 0x20; }), 0)
                << r.err;
        }
    }
}

// --layered: a near object's blur spreads over the sharp one behind it, the
// data window grows by the blur's reach within the display window, and the
// other channels come out as they were inside the input's window (padded
// outside it: 0, and the depth infinitely far).
TEST_F(CliTest, LayeredRendersGrowTheDataWindowAndKeepTheOtherChannels) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}, {"Z", Imf::FLOAT},
                  {"id", Imf::UINT}};
    // A near bright square (depth 2) over a sharp pattern at the focal plane (10).
    auto near = [](int x, int y) { return x >= 20 && x < 30 && y >= 6 && y < 14; };
    p.value = [&](const std::string& n, int x, int y) {
        if (n == "Z") return near(x, y) ? 2.f : 10.f;
        if (n == "A") return 1.f;
        if (n == "id") return float(x * 100 + y);
        return near(x, y) ? 1.f : Pattern(x, y, ColourIndex(n));
    };
    WriteParts(P("in.exr"), kDisplay, {p});
    const std::vector<std::string> focus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6", "-q"};
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("plain.exr")}, focus)).status, 0);
    const RunResult r = Run(Args({"render", P("in.exr"), P("layered.exr"), "--layered"}, focus));
    ASSERT_EQ(r.status, 0) << r.err;
    const PartBack in = ReadParts(P("in.exr")).front(), plain = ReadParts(P("plain.exr")).front(),
                   layered = ReadParts(P("layered.exr")).front();
    EXPECT_EQ(plain.header.dataWindow(), kData);
    EXPECT_EQ(layered.header.dataWindow(), kDisplay) << "the blur reaches past the data window";
    // Inside the input's window every other channel is as it was; outside, padded.
    for (int y = kDisplay.min.y; y <= kDisplay.max.y; ++y)
        for (int x = kDisplay.min.x; x <= kDisplay.max.x; ++x) {
            const bool inside = x >= kData.min.x && x <= kData.max.x && y >= kData.min.y && y <= kData.max.y;
            ASSERT_EQ(layered.at("Z", x, y), inside ? in.at("Z", x, y) : INFINITY) << x << "," << y;
            ASSERT_EQ(layered.at("id", x, y), inside ? in.at("id", x, y) : 0.f) << x << "," << y;
        }
    // Just outside the near square, on the sharp pattern: the plain pass
    // leaves it sharp (its own depth is in focus), the layered one lays the
    // near square's spread over it.
    double plain_spread = 0, layered_spread = 0;
    for (int y = 7; y < 13; ++y) {
        plain_spread += plain.at("R", 31, y) - in.at("R", 31, y);
        layered_spread += layered.at("R", 31, y) - in.at("R", 31, y);
    }
    EXPECT_LT(std::fabs(plain_spread), 1e-3);
    EXPECT_GT(layered_spread, 0.3);
    EXPECT_GT(layered.at("A", kData.min.x - 1, 10), -1e-6f);  // no negative alpha in the margin
}

// Thousands of parts (a view each) are read in time linear in them: each
// part read had opened the file again and parsed every header.
TEST_F(CliTest, ManyPartsAreReadInLinearTime) {
    std::vector<PartMade> parts(3000);
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].name = "p" + std::to_string(i);
        parts[i].view = "v" + std::to_string(i);
        parts[i].data = Rect(0, 0, 3, 3);
        parts[i].channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::HALF}};
        parts[i].value = [](const std::string& n, int, int) { return n == "Z" ? 2.f : 0.5f; };
    }
    WriteParts(P("many.exr"), Rect(0, 0, 3, 3), parts);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run({"probe", P("many.exr"), "--at", "1,1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(30))) << "quadratic in the parts";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Layer Coordinates: 1, 1\nDepth 2.00\n");
}

// A depth part that covers only some of the colour: the rest is far, and
// the command says so.
void WriteDepthPart(const std::string& path) {
    PartMade rgb;
    rgb.name = "rgba";
    rgb.data = kData;
    rgb.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
    rgb.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    PartMade depth = rgb;
    depth.name = "depth";
    depth.data = Rect(0, 0, 28, 23);  // ends at x = 28: the colour's right half is not covered
    depth.channels = {{"Z", Imf::FLOAT}};
    depth.value = [](const std::string&, int, int) { return 10.f; };
    WriteParts(path, kDisplay, {rgb, depth});
}

TEST_F(CliTest, DepthPartPlacedByItsWindow) {
    WriteDepthPart(P("in.exr"));
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.exr") +
                         ": the depth covers not all of the colour: 384 pixels are taken as infinitely far\n");
    ExpectStereoRender(ReadParts(P("out.exr"))[0], "R", false);
}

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

// ---------------------------------------------------------------- every layout, layered

// A part whose colour has a depth of an unusual name beside decoys that
// end in Z: only the depth the render takes is padded as infinitely far.
void WriteNamedDepth(const std::string& path, const std::string& depth) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF},
                  {depth, Imf::FLOAT}, {"N.Z", Imf::HALF}, {"velocity.Z", Imf::FLOAT}, {"Mist.Z", Imf::FLOAT},
                  {"id.Z", Imf::UINT}};
    p.value = [depth](const std::string& n, int x, int y) {
        if (n == depth) return x < 29 ? 10.f : 100.f;
        if (n == "id.Z") return float(x * 100 + y);
        if (n.size() > 2 && n.compare(n.size() - 2, 2, ".Z") == 0) return 0.5f + 0.01f * float(x);
        return StereoValue("right", n, x, y);
    };
    WriteParts(path, kDisplay, {p});
}

// Every layout the plain pass renders, the layered pass renders: the same
// parts and channels, each rendered part's data window grown by the blur's
// reach within its display window (a deep part's and a display format's
// as the plain pass writes them), and every channel no view rendered as it
// was inside the input's window and padded outside it: the depth the render
// took infinitely far, everything else 0 in its own type.
TEST_F(CliTest, LayeredRendersEveryLayoutThePlainPassRenders) {
    const Box blender_display = Rect(-6, -3, 53, 18);
    struct Layout {
        const char* name;
        std::function<void(const std::string&)> write;
        std::vector<std::string> args;
        std::set<std::string> depths;  // the depths the render takes
        bool deep = false;             // has no room (and the library reads it as no flat part)
    };
    const Layout layouts[] = {
        {"Blender multilayer", [&](const std::string& f) { WriteParts(f, blender_display, {Blender()}); }, {},
         {"ViewLayer.Depth.Z"}},
        {"views in one part", WriteStereoSinglePart, {}, {"Z", "left.Z"}},
        {"views in one part, one rendered", WriteStereoSinglePart, {"--view", "left"}, {"left.Z"}},
        {"views in parts", WriteStereoMultiPart, {}, {}},
        {"views in parts, colour only", WriteStereoMultiPart, {"--only-color"}, {}},
        {"tiles, integer channels, a mask part", WriteTiledWithIdsAndMask, {}, {"Z"}},
        {"channels of mixed types", WriteMixedTypes, {}, {"Z"}},
        {"depth in a part of its own", WriteDepthPart, {}, {}},
        {"depth named z", [](const std::string& f) { WriteNamedDepth(f, "z"); }, {}, {"z"}},
        {"depth named Pz", [](const std::string& f) { WriteNamedDepth(f, "Pz"); }, {}, {"Pz"}},
        {"depth named WorldDepth.R", [](const std::string& f) { WriteNamedDepth(f, "WorldDepth.R"); }, {},
         {"WorldDepth.R"}},
        {"depth picked by name, Z beside it", [](const std::string& f) { WriteNamedDepth(f, "Z"); },
         {"--depth-channel", "velocity.Z"}, {"velocity.Z"}},
        {"deep scanlines", [](const std::string& f) { WriteDeep(f, false); }, {}, {}, true},
        {"deep tiles", [](const std::string& f) { WriteDeep(f, true); }, {}, {}, true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        l.write(P("in.exr"));
        const RunResult plain = Run(Args(Args({"render", P("in.exr"), P("plain.exr")}, l.args)));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const RunResult r = Run(Args(Args({"render", P("in.exr"), P("layered.exr"), "--layered"}, l.args)));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto in = l.deep ? std::vector<PartBack>{} : ReadParts(P("in.exr"));
        const auto p = ReadParts(P("plain.exr")), out = ReadParts(P("layered.exr"));
        ASSERT_EQ(out.size(), p.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(p[i].header.hasName() ? p[i].header.name() : "part " + std::to_string(i));
            const Box& was = p[i].header.dataWindow();
            const Box& now = out[i].header.dataWindow();
            const Box& display = p[i].header.displayWindow();
            EXPECT_EQ(out[i].header.displayWindow(), display);
            EXPECT_EQ(out[i].header.type(), p[i].header.type());
            std::vector<std::string> names_p, names;
            for (auto c = p[i].header.channels().begin(); c != p[i].header.channels().end(); ++c) {
                names_p.push_back(c.name());
                EXPECT_EQ(out[i].header.channels().findChannel(c.name())->type, c.channel().type) << c.name();
            }
            for (auto c = out[i].header.channels().begin(); c != out[i].header.channels().end(); ++c) names.push_back(c.name());
            EXPECT_EQ(names, names_p);
            // The input's part it came from (none: a part of the colour alone);
            // a part the plain pass rendered (whose colour changed) grows.
            const PartBack* src = in.size() == p.size() && in.size() == 1 ? &in[0] : nullptr;
            for (const PartBack& q : in)
                if (q.header.hasName() && p[i].header.hasName() && q.header.name() == p[i].header.name()) src = &q;
            // A channel rendered: changed by the plain pass, or the alpha beside
            // a red that was.
            auto changed = [&](const std::string& c) { return src && p[i].px.count(c) && p[i].px.at(c) != src->px.at(c); };
            auto rendered_channel = [&](const std::string& c) {
                return changed(c) || (c.back() == 'A' && changed(c.substr(0, c.size() - 1) + "R"));
            };
            bool rendered = !src;
            for (const auto& [c, v] : p[i].px) rendered |= changed(c);
            const bool grows = rendered && !l.deep && !(was == display);
            EXPECT_EQ(now, grows ? display : was) << "radius 6 reaches past every side";
            if (!grows || !src) continue;
            for (const auto& [c, v] : p[i].px) {
                if (rendered_channel(c)) continue;
                const float pad = l.depths.count(c) ? INFINITY : 0.f;
                for (int y = now.min.y; y <= now.max.y; ++y)
                    for (int x = now.min.x; x <= now.max.x; ++x) {
                        const bool inside = x >= was.min.x && x <= was.max.x && y >= was.min.y && y <= was.max.y;
                        ASSERT_EQ(out[i].at(c, x, y), inside ? p[i].at(c, x, y) : pad) << c << " at " << x << "," << y;
                    }
            }
        }
    }
    // A display format holds the data window, as the plain pass writes it.
    WriteStereoSinglePart(P("in.exr"));
    for (const char* mode : {"plain", "layered"}) {
        std::vector<std::string> args = Args({"render", P("in.exr"), P(std::string(mode) + ".png")});
        if (std::string(mode) == "layered") args.push_back("--layered");
        ASSERT_EQ(Run(args).status, 0) << mode;
    }
    const LibraryImage plain = ReadWithLibrary(P("plain.png")), layered = ReadWithLibrary(P("layered.png"));
    EXPECT_EQ(layered.ispec.width, plain.ispec.width);
    EXPECT_EQ(layered.ispec.height, plain.ispec.height);
    EXPECT_EQ(plain.ispec.width, kData.max.x - kData.min.x + 1);
}

// A layered render holds its canvas and layers within --max-memory: a data
// window of 32 x 32 in a display window of 200001 x 200001 at radius 1000
// (a reach of 4096) had grown to 8224 x 8224 whatever the limit. Its growth
// is cut to fit, with one line naming the limit; a frame that does not fit
// even without margins is refused, and the plain pass still renders it.
TEST_F(CliTest, LayeredRendersKeepWithinTheMemoryLimit) {
    PartMade p;
    p.data = Rect(100000, 100000, 100031, 100031);
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}, {"Z", Imf::FLOAT}};
    p.value = [](const std::string& n, int x, int y) { return n == "Z" ? 2.f : n == "A" ? 1.f : Pattern(x, y, 0); };
    WriteParts(P("tiny.exr"), Rect(0, 0, 200000, 200000), {p});
    const std::vector<std::string> focus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "1000"};
    const RunResult r = Run(Args({"render", P("tiny.exr"), P("out.exr"), "--layered", "--max-memory", "64M"}, focus));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("tiny.exr") +
                         ": --layered: the blur's spread past the data window is cut to 401 pixels to stay within "
                         "64.0 MB of memory (--max-memory)\n");
    const Box dw = ReadParts(P("out.exr")).front().header.dataWindow();
    EXPECT_EQ(dw, Rect(100000 - 401, 100000 - 401, 100031 + 401, 100031 + 401));

    PartMade big = p;
    big.data = Rect(0, 0, 255, 255);
    WriteParts(P("big.exr"), big.data, {big});
    const RunResult refused = Run(Args({"render", P("big.exr"), P("out.exr"), "--layered", "--max-memory", "6M"}, focus));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(P("big.exr") + ": --layered needs about 6.0 MB of memory for this frame"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("(--max-memory)\n"), std::string::npos) << refused.err;
    EXPECT_EQ(Run(Args({"render", P("big.exr"), P("out.exr"), "--max-memory", "6M"}, focus)).status, 0);
}

// A deep file's layers are its samples: a near opaque bar over a far plane
// whose samples under the bar are red (green elsewhere). Through the bar's
// blurred edge the layered render shows the red it hides; the same frame
// flattened (what --max-radius 0 writes of it) only has the green to fill
// the hidden part from.
TEST_F(CliTest, LayeredRendersOfDeepFilesSliceTheirSamples) {
    const int w = 64, h = 16;
    const Box dw = Rect(0, 0, w - 1, h - 1);
    Imf::Header hd(dw, dw);
    hd.setType(Imf::DEEPSCANLINE);
    hd.compression() = Imf::ZIPS_COMPRESSION;
    for (const char* c : {"R", "G", "B", "A", "Z"}) hd.channels().insert(c, Imf::Channel(Imf::FLOAT));
    {
        Imf::MultiPartOutputFile file(P("deep.exr").c_str(), &hd, 1);
        auto bar = [](int x) { return x >= 24 && x < 40; };
        std::vector<unsigned> counts;
        std::vector<std::array<float, 5>> samples;  // R, G, B, A, Z; near first
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                counts.push_back(bar(x) ? 2 : 1);
                if (bar(x)) samples.push_back({0.1f, 0.1f, 0.9f, 1.f, 2.f});
                samples.push_back(bar(x) ? std::array<float, 5>{0.9f, 0.f, 0.f, 1.f, 40.f}
                                         : std::array<float, 5>{0.f, 0.9f, 0.f, 1.f, 40.f});
            }
        std::vector<std::vector<float*>> at(5, std::vector<float*>(counts.size()));
        for (size_t i = 0, s = 0; i < counts.size(); s += counts[i], ++i)
            for (size_t c = 0; c < 5; ++c) at[c][i] = &samples[s][c];
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, 4 * size_t(w)));
        const char* names[] = {"R", "G", "B", "A", "Z"};
        for (size_t c = 0; c < 5; ++c)
            fb.insert(names[c], Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(at[c].data()), sizeof(float*),
                                               sizeof(float*) * size_t(w), sizeof(samples[0])));
        Imf::DeepScanLineOutputPart out(file, 0);
        out.setFrameBuffer(fb);
        out.writePixels(h);
    }
    ASSERT_EQ(Run({"render", P("deep.exr"), P("flat.exr"), "--max-radius", "0", "-q"}).status, 0);
    const std::vector<std::string> focus = {"--focal-plane", "40", "--thickness", "1", "--max-radius", "6", "-q"};
    for (const char* in : {"deep", "flat"}) {
        const RunResult r = Run(Args({"render", P(std::string(in) + ".exr"), P(std::string(in) + "-out.exr"), "--layered"}, focus));
        ASSERT_EQ(r.status, 0) << in << ": " << r.err;
    }
    const PartBack deep = ReadParts(P("deep-out.exr")).front(), flat = ReadParts(P("flat-out.exr")).front();
    // Just inside the bar's edge, where its blur lets the far plane through.
    EXPECT_GT(deep.at("R", 25, 8), 0.3f);
    EXPECT_LT(flat.at("R", 25, 8), 0.1f) << "flattened, the hidden red is not known (0.1 is the bar's own)";
    // Far from the bar the two agree.
    EXPECT_NEAR(deep.at("G", 4, 8), flat.at("G", 4, 8), 1e-5f);
}

// ---------------------------------------------------------------- geometry

TEST_F(CliTest, SeparateDepthMatchesTheDataOrTheDisplayWindow) {
    PartMade colour;
    colour.data = kData;
    colour.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
    colour.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    WriteParts(P("in.exr"), kDisplay, {colour});
    PartMade depth = colour;
    depth.channels = {{"Z", Imf::FLOAT}};
    depth.data = kDisplay;
    WriteParts(P("display.exr"), kDisplay, {depth});
    depth.data = kData;
    WriteParts(P("data.exr"), kDisplay, {depth});
    WriteParts(P("framed.exr"), Rect(0, 0, 99, 99), {depth});
    depth.data = Rect(0, 0, 40, 10);
    WriteParts(P("other.exr"), kDisplay, {depth});
    for (const char* ok : {"display.exr", "data.exr"}) {
        SCOPED_TRACE(ok);
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr"), "--depth", P(ok)}));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = ReadParts(P("out.exr"));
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

// ---------------------------------------------------------------- colour

// A linear frame with soft values over the whole range, opaque.
void WriteLinear(const std::string& path) {
    PartMade p;
    p.data = Rect(0, 0, 47, 15);
    p.channels = {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::FLOAT}, {"Z", Imf::FLOAT}};
    p.value = [](const std::string& n, int x, int y) {
        if (n == "A") return 1.f;
        if (n == "Z") return x < 24 ? 10.f : 100.f;
        return 0.002f + 0.02f * float((x + 3 * y + ColourIndex(n) * 7) % 50);
    };
    WriteParts(path, p.data, {p});
}

// An OpenColorIO configuration of our own: its space "root2" is the square
// root of linear light, the view "rooted" of its display "screen" shows it,
// and its look "half" halves the light first.
void WriteRootConfig(const std::string& path) {
    std::ofstream(path) << R"(ocio_profile_version: 1
search_path: ""
strictparsing: true
roles: {scene_linear: lin, default: lin}
displays:
  screen:
    - !<View> {name: rooted, colorspace: root2}
active_displays: []
active_views: []
looks:
  - !<Look>
    name: half
    process_space: lin
    transform: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}
colorspaces:
  - !<ColorSpace> {name: lin, family: "", bitdepth: 32f, isdata: false, allocation: uniform}
  - !<ColorSpace>
    name: root2
    family: ""
    bitdepth: 32f
    isdata: false
    allocation: uniform
    from_reference: !<ExponentTransform> {value: [0.5, 0.5, 0.5, 1]}
)";
}

// A display format from linear input gets the sRGB curve (the image
// library's own conversion) and says so; 8 bits unless asked for 16;
// `--output-colorspace linear` keeps the values.
TEST_F(CliTest, DisplayFormatsFromLinearInputAreSrgb) {
    WriteLinear(P("in.exr"));
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("render.exr")})).status, 0);
    OIIO::ImageBuf linear(P("render.exr"));
    OIIO::ImageBuf rgb = OIIO::ImageBufAlgo::channels(linear, 4, {0, 1, 2, 3});
    std::vector<float> expected(48 * 16 * 4), kept(48 * 16 * 4);
    ASSERT_TRUE(rgb.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, kept.data()));
    // The sRGB curve in double precision (the image library's own, in
    // float, is within half an 8-bit step of it: tests/cli/codecs/test_srgb).
    for (size_t i = 0; i < kept.size(); ++i) {
        const double v = std::clamp(double(kept[i]), 0.0, 1.0);
        expected[i] = i % 4 == 3 ? kept[i] : float(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    }
    WriteRootConfig(P("config.ocio"));
    std::vector<float> rooted = kept;
    for (size_t i = 0; i < rooted.size(); ++i)
        if (i % 4 != 3) rooted[i] = std::sqrt(std::max(0.f, rooted[i]));
    struct Case {
        std::vector<std::string> extra;
        OIIO::TypeDesc type;
        const std::vector<float>* values;
        const char* colorspace;
    };
    const Case cases[] = {
        {{}, OIIO::TypeDesc::UINT8, &expected, "sRGB"},
        {{"--output-bits", "16"}, OIIO::TypeDesc::UINT16, &expected, "sRGB"},
        {{"--output-colorspace", "linear"}, OIIO::TypeDesc::UINT8, &kept, nullptr},
        {{"--ocio", P("config.ocio"), "--output-colorspace", "root2"}, OIIO::TypeDesc::UINT8, &rooted, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.png")});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // depth is no layer a PNG misses
        const LibraryImage out = ReadWithLibrary(P("out.png"));
        EXPECT_EQ(out.ispec.format, c.type);
        if (c.colorspace) { EXPECT_EQ(out.ispec.get_string_attribute("oiio:ColorSpace"), c.colorspace); }
        const float step = c.type == OIIO::TypeDesc::UINT8 ? 1.f / 255 : 1.f / 65535;
        ASSERT_EQ(out.px.size(), c.values->size());
        for (size_t i = 0; i < out.px.size(); ++i)
            ASSERT_NEAR(out.px[i], std::clamp((*c.values)[i], 0.f, 1.f), step * 0.51f) << i;
    }
    const RunResult unknown =
        Run({"render", P("in.exr"), P("never.png"), "--ocio", P("config.ocio"), "--output-colorspace", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "defocara: " + P("config.ocio") + ": no colour space \"nope\"\n");
    EXPECT_FALSE(fs::exists(P("never.png")));
}

// 8-bit pictures keep their own encoding through the 8-bit path: all in
// focus, the output is the input.
// An 8-bit sRGB picture of 48 x 16 and its depth, all at `depth`.
void WriteEightBit(const std::string& png, const std::string& depth_file, float depth) {
    OIIO::ImageSpec ispec(48, 16, 3, OIIO::TypeDesc::UINT8);
    ispec.attribute("oiio:ColorSpace", "sRGB");
    std::vector<uint8_t> px(48 * 16 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37) % 256);
    auto out = OIIO::ImageOutput::create(png);
    ASSERT_TRUE(out->open(png, ispec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    ASSERT_TRUE(out->close());
    OIIO::ImageSpec zispec(48, 16, 1, OIIO::TypeDesc::FLOAT);
    std::vector<float> z(48 * 16, depth);
    auto zout = OIIO::ImageOutput::create(depth_file);
    ASSERT_TRUE(zout->open(depth_file, zispec));
    ASSERT_TRUE(zout->write_image(OIIO::TypeDesc::FLOAT, z.data()));
    ASSERT_TRUE(zout->close());
}

TEST_F(CliTest, EightBitInputsKeepTheirEncoding) {
    WriteEightBit(P("in.png"), P("z.exr"), 10.f);
    const RunResult r = Run(Args({"render", P("in.png"), P("out.png"), "--depth", P("z.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadWithLibrary(P("out.png")).px, ReadWithLibrary(P("in.png")).px);
}

// The plain pass blurs an 8-bit file written to an 8-bit one on the host's
// 8-bit path, its stored values; --layered blurs in linear light, and says
// so in one line, only then.
TEST_F(CliTest, LayeredSaysWhenItBlursInAnotherSpaceThanThePlainPass) {
    WriteEightBit(P("in.png"), P("z.exr"), 40.f);
    const std::string note = "--layered blurs on the float path, in linear light, where the plain pass blurs this "
                             "8-bit file's stored values";
    struct Case {
        const char* output;
        std::vector<std::string> more;
        bool said;
    } cases[] = {{"out.png", {}, true}, {"out.exr", {}, false}, {"out.png", {"--bits", "32"}, false},
                 {"out.png", {"--output-bits", "16"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> args = Args({"render", P("in.png"), P(c.output), "--depth", P("z.exr"), "--layered"});
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.said) << c.output << " " << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A picture written with the image library: `nch` channels of `type`,
// value(x, y, c), and what else the test sets in its header.
void WriteFlat(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
               const std::function<float(int, int, int)>& value,
               const std::function<void(OIIO::ImageSpec&)>& more = {}) {
    OIIO::ImageSpec ispec(w, h, nch, type);
    if (nch == 4) ispec.alpha_channel = 3;
    if (more) more(ispec);
    WriteWithLibrary(path, ispec, value);
}

// One depth for every pixel, far beyond a focal plane of 1.
void WriteFar(const std::string& path, int w, int h) {
    WriteFlat(path, w, h, 1, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 100.f; });
}

// An sRGB picture (a PNG of 8 or 16 bits that says nothing of its colour:
// sRGB by convention; with alpha too) written to OpenEXR is linear light:
// what oiiotool's --colorconvert sRGB linear makes of it (the image
// library's own conversion, colour divided by alpha first), to within half
// a half float's step and the library's own rounding of the curve.
TEST_F(CliTest, AnSrgbPictureWrittenToExrIsLinearLight) {
    const std::pair<OIIO::TypeDesc, int> kinds[] = {{OIIO::TypeDesc::UINT8, 3}, {OIIO::TypeDesc::UINT16, 3},
                                                    {OIIO::TypeDesc::UINT8, 4}};
    for (const auto& [type, nch] : kinds) {
        const std::string kind = std::string(type.c_str()) + "x" + std::to_string(nch);
        SCOPED_TRACE(kind);
        // A name of its own each: the image library caches what it read by name.
        const std::string in_png = P(kind + ".png");
        // Every 8-bit code, alpha from empty to full.
        WriteFlat(in_png, 256, 8, nch, type, [nch](int x, int y, int c) {
            const float alpha = nch == 4 ? float(y) / 7.f : 1.f;  // colour given associated with it
            return c == 3 ? alpha : alpha * float((x + 40 * c) % 256) / 255.f;
        });
        WriteFar(P("z.exr"), 256, 8);
        const RunResult r = Run({"render", in_png, P("out.exr"), "--depth", P("z.exr"), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const OIIO::ImageBuf in(in_png);
        OIIO::ImageBuf theirs(OIIO::ImageSpec(256, 8, nch, OIIO::TypeDesc::FLOAT));  // not in the file's integers
        ASSERT_TRUE(OIIO::ImageBufAlgo::colorconvert(theirs, in, "sRGB", "linear"));
        const LibraryImage ours = ReadWithLibrary(P("out.exr"));
        ASSERT_EQ(ours.ispec.nchannels, nch);
        EXPECT_EQ(ours.ispec.format, OIIO::TypeDesc::HALF);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 256; ++x)
                for (int c = 0; c < nch; ++c) {
                    const float want = theirs.getchannel(x, y, 0, c), got = ours.at(x, y, c);
                    // A half's step at the value (subnormals' below 2^-14).
                    const float step = std::ldexp(1.f, std::ilogb(std::max(std::fabs(want), 6.103515625e-05f)) - 10);
                    ASSERT_NEAR(got, want, 0.5f * step + 2e-6f + 1e-5f * want) << x << "," << y << " channel " << c;
                }
    }
    // The issue's own pixel: sRGB 0.243 is linear 0.048.
    WriteFlat(P("grey.png"), 8, 8, 3, OIIO::TypeDesc::UINT8, [](int, int, int) { return 62.f / 255.f; });
    WriteFar(P("z8.exr"), 8, 8);
    ASSERT_EQ(Run({"render", P("grey.png"), P("grey.exr"), "--depth", P("z8.exr"), "-q"}).status, 0);
    EXPECT_NEAR(ReadWithLibrary(P("grey.exr")).at(4, 4, 0), 0.048f, 5e-4f);
}

// A fine black and white checker blurred away is the mean of its light:
// linear 0.5, which sRGB shows as 0.735. The 8-bit path on an 8-bit file
// written to an 8-bit one blurs the codes as they are (0.502), as the
// host's 8-bit path does; --bits 32, or any wider output, blurs light.
TEST_F(CliTest, ACheckerBlursToTheMeanOfItsLight) {
    WriteFlat(P("checker.png"), 64, 64, 3, OIIO::TypeDesc::UINT8, [](int x, int y, int) { return float((x + y) % 2); });
    WriteFar(P("z.exr"), 64, 64);
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        float mean;
    };
    const Case cases[] = {
        {"out.png", {"--bits", "32"}, 0.7354f},
        {"out.png", {}, 0.502f},
        {"out.tif", {"--output-bits", "16"}, 0.7354f},
        {"out.exr", {}, 0.5f},
        {"out.exr", {"--bits", "8"}, 0.2158f},  // the codes' mean, then written as light
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.extra.empty() ? "" : " " + c.extra[0]));
        std::vector<std::string> args = {"render", P("checker.png"), P(c.out), "--depth", P("z.exr"), "--focal-plane",
                                         "1", "--thickness", "1", "--max-radius", "60", "-q"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P(c.out));
        double sum = 0;
        for (int y = 16; y < 48; ++y)
            for (int x = 16; x < 48; ++x) sum += out.at(x, y, 0);
        EXPECT_NEAR(sum / (32 * 32), c.mean, 3e-3);
        fs::remove(P(c.out));
    }
}

// What a file says of its space wins over the convention, and
// --input-colorspace over both: a 16-bit PNG tagged linear (gAMA 1) is read
// as the values it holds; an OpenEXR file tagged sRGB is linearised.
TEST_F(CliTest, AnInputsOwnSpaceIsTaken) {
    const float v = 0.5f;
    WriteFlat(P("tagged.png"), 8, 8, 3, OIIO::TypeDesc::UINT16, [v](int, int, int) { return v; },
              [](OIIO::ImageSpec& s) { s.attribute("oiio:ColorSpace", "linear"); });
    WriteFlat(P("plain.png"), 8, 8, 3, OIIO::TypeDesc::UINT16, [v](int, int, int) { return v; });
    PartMade srgb;
    srgb.data = Rect(0, 0, 7, 7);
    srgb.channels = {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}};
    srgb.value = [v](const std::string&, int, int) { return v; };
    WriteParts(P("plain.exr"), srgb.data, {srgb});
    {
        Imf::Header h(8, 8);
        h.insert("oiio:ColorSpace", Imf::StringAttribute("sRGB"));
        for (const char* c : {"R", "G", "B"}) h.channels().insert(c, Imf::Channel(Imf::FLOAT));
        Imf::OutputFile out(P("srgb.exr").c_str(), h);
        std::vector<float> px(64, v);
        Imf::FrameBuffer fb;
        for (const char* c : {"R", "G", "B"}) fb.insert(c, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data()), 4, 32));
        out.setFrameBuffer(fb);
        out.writePixels(8);
    }
    WriteFar(P("z.exr"), 8, 8);
    const float linear = float(std::pow((v + 0.055) / 1.055, 2.4));
    struct Case {
        const char* in;
        std::vector<std::string> extra;
        float value;
    };
    const Case cases[] = {
        {"tagged.png", {}, v},  {"plain.png", {}, linear}, {"plain.png", {"--input-colorspace", "linear"}, v},
        {"plain.exr", {}, v},   {"srgb.exr", {}, linear},  {"plain.exr", {"--input-colorspace", "sRGB"}, linear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.extra.empty() ? "" : " " + c.extra[1]));
        std::vector<std::string> args = {"render", P(c.in), P("out.exr"), "--depth", P("z.exr"), "-q", "--only-color"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(ReadWithLibrary(P("out.exr")).at(3, 3, 0), c.value, 1e-3);
    }
    // -v tells what said so: the chromaticities name the primaries of linear light.
    const RunResult told = Run({"render", P("plain.exr"), P("out.exr"), "--depth", P("z.exr"), "-v"});
    EXPECT_NE(told.err.find("; linear (OpenEXR, its chromaticities: ACES AP1 primaries), rendered in linear light"),
              std::string::npos)
        << told.err;
    // Written in linear light, the output no longer says sRGB.
    for (const char* only : {"--only-color", "--keep-nonfinite"}) {
        ASSERT_EQ(Run({"render", P("srgb.exr"), P("out.exr"), "--depth", P("z.exr"), "-q", only}).status, 0);
        const Imf::InputFile out(P("out.exr").c_str());
        EXPECT_TRUE(out.header().find("oiio:ColorSpace") == out.header().end()) << only;
    }
}

// The same output by the words of the user's colour configuration: $OCIO
// when no --ocio is given, as every OpenColorIO tool takes it, for a
// space's name and for a display's view; one that does not load is named.
TEST_F(CliTest, OcioTheEnvironmentNamesIsTheConfiguration) {
    WriteLinear(P("in.exr"));
    WriteRootConfig(P("config.ocio"));
    auto run = [&](std::vector<std::string> args, const std::string& ocio) {
        args.insert(args.begin(), DEFOCARA_CLI_PATH);
        Child child(args, {.env = {"OCIO=" + ocio}, .stdout_file = P("out.txt"), .stderr_file = P("err.txt")});
        const ChildEnd end = child.Wait();
        return RunResult{end.exited ? end.status : -1, Slurp(P("out.txt")), Slurp(P("err.txt"))};
    };
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("linear.exr"), "-q"})).status, 0);
    const LibraryImage linear = ReadWithLibrary(P("linear.exr"));
    using Words = std::vector<std::string>;
    for (const Words& asked : {Words{"--output-colorspace", "root2"}, Words{"--ocio-display", "screen", "--ocio-view", "rooted"},
                               Words{"--ocio-display", "screen", "--ocio-view", "rooted", "--ocio-look", "half"}}) {
        SCOPED_TRACE(asked.back());
        const float look = asked.back() == "half" ? 0.5f : 1.f;
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.png"), "--output-bits", "16"});
        args.insert(args.end(), asked.begin(), asked.end());
        std::vector<std::string> verbose = args;
        verbose.insert(verbose.begin() + 1, "-v");  // before the subcommand; kFocus's -q after it is another
        verbose.erase(std::find(verbose.begin(), verbose.end(), "-q"));
        const RunResult r = run(verbose, P("config.ocio"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("OpenColorIO configuration $OCIO " + P("config.ocio")), std::string::npos) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.png"));
        for (int x = 0; x < 48; x += 5)
            EXPECT_NEAR(out.at(x, 8, 1), std::sqrt(std::clamp(look * linear.at(x, 8, 1), 0.f, 1.f)), 1.f / 65535 * 0.51f + 1e-5f) << x;
        // Without the configuration the names mean nothing.
        const RunResult bare = Run(args);
        EXPECT_EQ(bare.status, asked[0] == "--ocio-display" ? 1 : 2) << bare.err;
    }
    for (const auto& [asked, message] :
         {std::pair{Words{"--ocio-display", "tv", "--ocio-view", "rooted"}, "no display \"tv\" (displays: screen)"},
          std::pair{Words{"--ocio-display", "screen", "--ocio-view", "raw"},
                    "display \"screen\" has no view \"raw\" (views: rooted)"},
          std::pair{Words{"--ocio-display", "screen", "--ocio-view", "rooted", "--ocio-look", "nope"},
                    "no look \"nope\" (looks: half)"}}) {
        std::vector<std::string> args = Args({"render", P("in.exr"), P("never.png")});
        args.insert(args.end(), asked.begin(), asked.end());
        const RunResult r = run(args, P("config.ocio"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "defocara: " + P("config.ocio") + ": " + message + " ($OCIO)\n");
    }
    const RunResult missing = run(Args({"render", P("in.exr"), P("never.png"), "--output-colorspace", "root2"}),
                                  P("missing.ocio"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(P("missing.ocio") + ": not a colour configuration"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("($OCIO)"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(P("never.png")));
    // Nothing asks for it: a configuration that does not load is not read.
    const RunResult unused = run(Args({"render", P("in.exr"), P("fine.png"), "-q"}), P("missing.ocio"));
    EXPECT_EQ(unused.status, 0) << unused.err;
}

// ---------------------------------------------------------------- focus by pointing

TEST_F(CliTest, FocusAtTakesTheDepthTheReadoutShows) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}};
    p.value = [](const std::string& n, int x, int y) {
        if (n == "Z") return x < 21 ? 12.345f : x < 37 ? 37.5f : 1e10f;  // the sky: infinitely far
        return Pattern(x, y, ColourIndex(n));
    };
    for (const char* f : {"in.0001.exr", "in.0002.exr"}) WriteParts(P(f), kDisplay, {p});
    // Points are the file's pixel coordinates, as oiiotool's: (25, 8) lies
    // at (20, 5) of the data window, which starts at (5, 3). Either window
    // the click lands in, the readout names the layer's coordinates.
    for (const char* window : {"layer", "comp"}) {
        const RunResult probe = Run({"probe", P("in.0001.exr"), "--at", "25,8", "--window", window});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.out, "Layer Coordinates: 20, 5\nDepth 37.50\n") << window;
        const RunResult outside = Run({"probe", P("in.0001.exr"), "--at", "2,8", "--window", window});
        EXPECT_EQ(outside.out, "Layer Coordinates: -3, 5\nDepth not available\n") << window;
    }
    const RunResult r = Run({"render", P("in.0001.exr"), P("out.exr"), "--focus-at", "25,8", "--thickness", "1",
                             "--max-radius", "6", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focus at 25,8 of " + P("in.0001.exr") + ": depth 37.50\n");
    const auto out = ReadParts(P("out.exr"));
    EXPECT_GT(Sharpness(out[0], "R", 23, 35), 0.3);
    EXPECT_LT(Sharpness(out[0], "R", 40, 52), 0.1);

    const RunResult keys = Run({"render", P("in.#.exr"), P("out.#.exr"), "--focus-at", "1:8,8,2:25,8",
                                "--thickness", "1", "--max-radius", "6", "-q"});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(keys.out, "focus at 8,8 of " + P("in.0001.exr") + ": depth 12.35\nfocus at 25,8 of " +
                            P("in.0002.exr") + ": depth 37.50\n");
    const auto first = ReadParts(P("out.0001.exr")), second = ReadParts(P("out.0002.exr"));
    EXPECT_GT(Sharpness(first[0], "R", 7, 19), 0.3);
    EXPECT_GT(Sharpness(second[0], "R", 23, 35), 0.3);
    EXPECT_LT(Sharpness(second[0], "R", 7, 19), 0.1);

    const RunResult sky = Run({"render", P("in.0001.exr"), P("sky.exr"), "--focus-at", "45,8", "-q"});
    EXPECT_EQ(sky.status, 1);
    EXPECT_EQ(sky.err, "defocara: " + P("in.0001.exr") +
                           ": no depth to focus on at 45,8 (the effect shows \"Plus Infinity\")\n");
}

}  // namespace
