// The command's OpenEXR tests' files: parts written with the OpenEXR library
// itself (production attributes, views, tiles), read back part by part, and
// the stereo frame most of them render.
#pragma once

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
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/library_image.h"
#include "tests/support/spawn.h"
#include "tests/support/time_bound.h"

namespace exr_files {

namespace fs = std::filesystem;
using namespace testing_kv;

using Box = Imath::Box2i;
// Both corners belong to the box, so Rect(0, 0, 63, 23) is 64 x 24 pixels.
inline Box Rect(int x0, int y0, int x1, int y1) { return Box(Imath::V2i(x0, y0), Imath::V2i(x1, y1)); }

// ---------------------------------------------------------------- fixtures

// A value for channel `name` at absolute pixel (x, y).
using Values = std::function<float(const std::string& name, int x, int y)>;

// Describes one part for WriteParts. The name is used just when a file has several parts, and an
// empty view or multi_view leaves that attribute out. The value function must be set if there are
// channels, as it is called for each sample.
struct PartMade {
    std::string name, view;
    Box data;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    Values value;
    std::vector<std::string> multi_view;
    bool tiled = false;  // 16 x 16 tiles, one level
    Imf::Compression compression = Imf::PIZ_COMPRESSION;
    // Runs before WriteParts sets compression, type, name, views and tiles, so those fields win
    // over it. Other attributes, line order among them, keep what it sets.
    std::function<void(Imf::Header&)> decorate;  // more attributes, after the usual ones
};

// Production-looking header attributes, each of which must come out as it went in.
inline void Decorate(Imf::Header& h) {
    h.pixelAspectRatio() = 1.f;
    h.screenWindowCenter() = Imath::V2f(0.5f, 0.25f);
    h.screenWindowWidth() = 1.5f;
    h.lineOrder() = Imf::DECREASING_Y;
    h.compression() = Imf::PIZ_COMPRESSION;
    // The four pairs are the x and y of red, green, blue and white, in that order.
    Imf::addChromaticities(h, Imf::Chromaticities(Imath::V2f(0.713f, 0.293f), Imath::V2f(0.165f, 0.830f),
                                                  Imath::V2f(0.128f, 0.044f), Imath::V2f(0.32168f, 0.33767f)));
    Imf::addOwner(h, "lighting");
    // A rate that is no whole number, about 23.976, kept exact as a fraction.
    Imf::addFramesPerSecond(h, Imf::Rational(24000, 1001));
    h.insert("studio/shot", Imf::StringAttribute("sq010_sh0040"));
}

// Works in two passes, since the library wants the headers of all parts when the file is opened:
// first a header for each part, then the pixels, part by part in the same order.
inline void WriteParts(const std::string& path, const Box& display, const std::vector<PartMade>& parts) {
    std::vector<Imf::Header> headers;
    for (const PartMade& p : parts) {
        Imf::Header h(display, p.data);
        Decorate(h);
        if (p.decorate) p.decorate(h);
        // Replaces the PIZ that Decorate has set, so the compression of the part description is
        // the one that counts.
        h.compression() = p.compression;
        h.setType(Imf::SCANLINEIMAGE);
        // Parts of a multi-part file need names that differ from each other; a file with a single
        // part goes without one.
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
        // The frame buffer keeps raw pointers into these vectors until the part is written.
        // Growing the outer vector moves the inner ones but leaves their memory where it is, so
        // the pointers stay good.
        std::vector<std::vector<char>> store;
        Imf::FrameBuffer fb;
        for (const auto& [name, type] : p.channels) {
            // Four bytes a sample hold any of the three types; a half channel fills the first half
            // of its buffer.
            store.emplace_back(size_t(w) * size_t(h) * 4);
            char* base = store.back().data();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The value function gets absolute coordinates, so parts with different
                    // windows agree wherever they overlap.
                    const float v = p.value(name, p.data.min.x + x, p.data.min.y + y);
                    const size_t at = size_t(y) * size_t(w) + size_t(x);
                    if (type == Imf::HALF) {
                        const Imath::half hv(v);
                        std::memcpy(base + at * 2, &hv, 2);
                    } else if (type == Imf::UINT) {
                        // The fraction is cut off, so the value function has to return something
                        // from 0 up to the type's range for a whole-number channel.
                        const uint32_t u = uint32_t(v);
                        std::memcpy(base + at * 4, &u, 4);
                    } else {
                        std::memcpy(base + at * 4, &v, 4);
                    }
                }
            // Make shifts the base by the window's origin, as the library addresses samples by
            // absolute coordinates while the buffer starts at the window's first pixel.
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

// A part as ReadParts returns it, each channel a plane of floats, row after row without padding
// over the data window.
struct PartBack {
    Imf::Header header;
    std::map<std::string, std::vector<float>> px;
    int width() const { return header.dataWindow().max.x - header.dataWindow().min.x + 1; }
    // A channel that is not there throws from the map's at, but the coordinates are not checked
    // and must lie inside the data window. With a window starting at 5, 3, the pixel 6, 4 of a
    // part 48 wide is at index 49.
    float at(const std::string& c, int x, int y) const {  // absolute coordinates
        const Box& dw = header.dataWindow();
        return px.at(c)[size_t(y - dw.min.y) * size_t(width()) + size_t(x - dw.min.x)];
    }
};

inline std::vector<PartBack> ReadParts(const std::string& path) {
    std::vector<PartBack> parts;
    Imf::MultiPartInputFile in(path.c_str());
    for (int p = 0; p < in.parts(); ++p) {
        PartBack b;
        b.header = in.header(p);
        const Box& dw = b.header.dataWindow();
        Imf::FrameBuffer fb;
        for (auto c = b.header.channels().begin(); c != b.header.channels().end(); ++c) {
            // A reference into the map stays good while more channels are added, and the resize
            // comes before the slice takes the address, so the pointers in the frame buffer hold
            // until the pixels are read.
            auto& v = b.px[c.name()];
            v.resize(size_t(dw.max.x - dw.min.x + 1) * size_t(dw.max.y - dw.min.y + 1));
            // Asking for FLOAT lets the library convert half and whole-number channels, so the
            // tests can compare one type.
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
inline void ExpectSameAttributes(const Imf::Header& in, const Imf::Header& out) {
    // Goes through the attributes of in alone, so further ones in out are accepted.
    for (auto a = in.begin(); a != in.end(); ++a) {
        const std::string name = a.name();
        if (name == "chunkCount") continue;
        SCOPED_TRACE(name);
        auto b = out.find(name);
        // Has to be an ASSERT, since it returns before the end iterator would be used below.
        ASSERT_NE(b, out.end());
        EXPECT_STREQ(a.attribute().typeName(), b.attribute().typeName());
        // Values are compared in their serialized form, which serves every attribute type without
        // knowing it and takes floats bit for bit.
        Imf::StdOSStream sa, sb;
        a.attribute().writeValueTo(sa, 2);
        b.attribute().writeValueTo(sb, 2);
        EXPECT_EQ(sa.str(), sb.str());
    }
}

// A checkerboard of 2 x 2 blocks, inverted from one channel index to the next. In row 0 of channel
// 0, columns 0 and 1 are 0.9 and columns 2 and 3 are 0.1.
inline float Pattern(int x, int y, int c) { return ((x >> 1) + (y >> 1) + c) % 2 == 0 ? 0.9f : 0.1f; }
inline int ColourIndex(const std::string& name) {
    // The last letter decides, so left.R and R share an index. Names ending in neither R nor G get
    // 2.
    const char last = name.back();
    return last == 'R' ? 0 : last == 'G' ? 1 : 2;
}

// Mean difference of horizontal neighbours of channel `c` over columns
// [x0, x1) (absolute) and the part's rows but a margin: the sharp pattern's
// is about 0.37, a blurred one well under 0.1.
inline double Sharpness(const PartBack& p, const std::string& c, int x0, int x1) {
    const Box& dw = p.header.dataWindow();
    double sum = 0;
    int n = 0;
    // The window needs at least nine rows and the range two columns, or n stays 0 and the mean is
    // NaN. Rows 3 to 18 with columns 9 to 27 give 8 rows of 17 pairs.
    for (int y = dw.min.y + 4; y <= dw.max.y - 4; ++y)
        for (int x = x0; x + 1 < x1; ++x, ++n) sum += std::fabs(p.at(c, x + 1, y) - p.at(c, x, y));
    return sum / n;
}

inline const std::vector<std::string> kFocus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6", "-q"};
// A list passed as more takes the place of kFocus and is not added to it, so such a caller has to
// give its own focus options.
inline std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more = kFocus) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// ---------------------------------------------------------------- stereo

inline const Box kDisplay = Rect(0, 0, 63, 23);
inline const Box kData = Rect(5, 3, 52, 18);  // 48 x 16 inside the display window

// The right view is near on its left half, the left view on its right half.
inline float StereoValue(const std::string& view, const std::string& c, int x, int y) {
    const bool left = view == "left";
    // Column 29 is the middle of kData, which runs from 5 to 52. At x = 10 the right view gets 10
    // and the left 100; at x = 40 it is the other way round. The depth of 10 is the focal plane in
    // kFocus, so that half stays sharp.
    if (c == "Z") return (x < 29) != left ? 10.f : 100.f;
    if (c == "A") return 1.f;
    if (c == "u" || c == "v") return float(x) * 0.5f + float(y) + (c == "v" ? 0.25f : 0.f);
    // The left view's pattern is moved by one pixel, so rendering one view from the other's
    // colours changes the samples.
    return Pattern(x + (left ? 1 : 0), y, ColourIndex(c));
}

inline void WriteStereoSinglePart(const std::string& path) {
    PartMade p;
    p.data = kData;
    // The first view listed is the default one, so the right view's channels go without a prefix
    // and the left view's start with left.
    p.multi_view = {"right", "left"};
    for (const char* c : {"R", "G", "B", "A"}) {
        p.channels.push_back({c, Imf::HALF});
        p.channels.push_back({std::string("left.") + c, Imf::HALF});
    }
    p.channels.push_back({"Z", Imf::FLOAT});
    p.channels.push_back({"left.Z", Imf::FLOAT});
    p.channels.push_back({"forward.u", Imf::HALF});
    p.channels.push_back({"forward.v", Imf::HALF});
    // Takes the prefix off before asking for the value: left.Z becomes Z of the left view, and
    // forward.u becomes u.
    p.value = [](const std::string& n, int x, int y) {
        if (n.rfind("forward.", 0) == 0) return StereoValue("right", n.substr(8), x, y);
        if (n.rfind("left.", 0) == 0) return StereoValue("left", n.substr(5), x, y);
        return StereoValue("right", n, x, y);
    };
    WriteParts(path, kDisplay, {p});
}

inline void WriteStereoMultiPart(const std::string& path) {
    std::vector<PartMade> parts;
    for (const char* view : {"right", "left"}) {
        PartMade rgba;
        rgba.name = std::string("rgba_") + view;
        rgba.view = view;
        rgba.data = kData;
        rgba.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}};
        // The view is captured as a string of its own, as the function is called from WriteParts
        // after this loop has ended.
        rgba.value = [v = std::string(view)](const std::string& n, int x, int y) { return StereoValue(v, n, x, y); };
        // Copied from the colour part to take over its view and value function; name, window and
        // channels are then replaced.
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
    // 32 x 12 pixels, half the display window each way, so this part's window differs from both
    // the colour and the depth windows.
    vectors.data = Rect(0, 0, 31, 11);
    vectors.channels = {{"forward.u", Imf::HALF}, {"forward.v", Imf::HALF}};
    vectors.value = [](const std::string& n, int x, int y) { return StereoValue("right", n.substr(8), x, y); };
    parts.push_back(vectors);
    WriteParts(path, kDisplay, parts);
}

inline void ExpectStereoRender(const PartBack& p, const std::string& channel, bool left_view) {
    // The two ranges keep clear of the depth step at column 29 and of the data window's edges,
    // where sharp and blurred pixels could mix. Here near and far are the right view's halves; for
    // the left view they swap.
    const double near = Sharpness(p, channel, 9, 27), far = Sharpness(p, channel, 33, 50);
    EXPECT_GT(left_view ? far : near, 0.3) << channel;
    EXPECT_LT(left_view ? near : far, 0.1) << channel;
}

}  // namespace exr_files
