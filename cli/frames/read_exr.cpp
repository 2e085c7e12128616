// An OpenEXR file as a frame: a picture per view, its colour and depth where
// the layout rules find them in the file's parts, read straight into the
// host's picture where the path is float; the file's structure kept for the
// writer.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "cli/base/error.h"
#include "cli/frames/colour.h"
#include "cli/frames/planes.h"
#include "cli/frames/read_kinds.h"

namespace dcli {
namespace {

// "views right, left" for a file with views; "" without.
std::string ViewList(const std::vector<PartChannels>& parts) {
    std::vector<std::string> views;
    std::set<std::string> seen;
    auto add = [&](const std::string& v) {
        if (!v.empty() && seen.insert(v).second) views.push_back(v);
    };
    for (const PartChannels& p : parts) {
        add(p.view);
        for (const std::string& v : p.multi_view) add(v);
    }
    std::string s;
    for (const std::string& v : views) s += (s.empty() ? "views " : ", ") + v;
    return s;
}

SampleType TypeOf(Imf::PixelType t) { return t == Imf::HALF ? SampleType::Half : SampleType::Float; }

// The primaries a part's chromaticities name, for -v: the usual sets by
// their names, any other by its red primary.
std::string PrimariesOf(const Imf::Chromaticities& c) {
    struct Known {
        const char* name;
        float rx, ry, gx, gy, bx, by;
    };
    static const Known kKnown[] = {{"Rec.709/sRGB", 0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f},
                                   {"ACES AP0", 0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f},
                                   {"ACES AP1", 0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f},
                                   {"Rec.2020", 0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f},
                                   {"P3", 0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f}};
    auto near = [](float a, float b) { return std::fabs(a - b) < 2e-3f; };
    for (const Known& k : kKnown)
        if (near(c.red.x, k.rx) && near(c.red.y, k.ry) && near(c.green.x, k.gx) && near(c.green.y, k.gy) &&
            near(c.blue.x, k.bx) && near(c.blue.y, k.by))
            return k.name;
    char text[64];
    std::snprintf(text, sizeof text, "red at %.4g,%.4g", double(c.red.x), double(c.red.y));
    return text;
}

// What a part's header says of its colour: a colour space attribute of the
// names tools write; else its chromaticities, which name the primaries of
// its linear light; "" without either (an OpenEXR file is linear by convention).
ColourTag ColourOf(const Imf::Header& h) {
    for (const char* name : kExrColourAttributes)
        if (const auto* a = h.findTypedAttribute<Imf::StringAttribute>(name); a && !a->value().empty())
            return {a->value(), std::string("its \"") + name + "\" attribute"};
    if (Imf::hasChromaticities(h))
        return {"linear", "OpenEXR, its chromaticities: " + PrimariesOf(Imf::chromaticities(h)) + " primaries"};
    return {};
}

// A view's picture as the layout rules found it, before any pixel is read.
Picture PictureOf(const ExrFile& f, const ViewSource& src) {
    Picture pic;
    pic.view = src.view;
    pic.channel_layer = src.layer;
    pic.part = src.r.part;
    pic.r = src.r.name, pic.g = src.g.name, pic.b = src.b.name, pic.a = src.a.name;
    pic.has_alpha = src.a.found();
    pic.colour_rule = src.colour_rule;
    const Imf::Header& h = f.headers[size_t(pic.part)];
    const Geometry geo = GeometryOf(h);
    pic.x = geo.data.x, pic.y = geo.data.y;
    pic.width = geo.data.w, pic.height = geo.data.h;
    pic.type = TypeOf(h.channels()[pic.r].type);
    return pic;
}

// The colour of `pic` (and `z`, its depth in the same part, when given)
// read into the host's picture at `bits`.
void ReadColour(ExrFile& f, Picture& pic, const std::string& z, int bits) {
    std::vector<std::string> names{pic.r, pic.g, pic.b};
    if (pic.has_alpha) names.push_back(pic.a);
    if (!z.empty()) names.push_back(z);
    const int w = pic.width, h = pic.height;
    if (bits != 32) {
        std::vector<Plane> planes = ReadExrChannels(f, pic.part, names);
        pic.image = MakeImage(w, h, bits, planes[0], planes[1], planes[2], pic.has_alpha ? &planes[3] : nullptr);
        if (!z.empty()) pic.depth = std::move(planes.back());
        return;
    }
    // Straight into the host's float picture (alpha, red, green, blue) and the depth.
    CheckExrChannels(f, pic.part, names);
    pic.image = std::make_shared<kvhost::Image>(w, h, 32);
    float* p = reinterpret_cast<float*>(pic.image->data());
    const size_t row = pic.image->row_bytes() / sizeof(float);
    const int colours = pic.has_alpha ? 4 : 3;
    std::map<std::string, FloatTarget> colour;
    for (int c = 0; c < colours; ++c) colour[names[size_t(c)]] = FloatTarget{p + (c + 1) % 4, 4, row};
    if (colour.size() == size_t(colours)) {
        ReadExrChannelsInto(f, pic.part, colour);
    } else {  // grey: one channel into several
        for (int c = 0; c < colours; ++c) ReadExrChannelInto(f, pic.part, names[size_t(c)], {p + (c + 1) % 4, 4, row});
    }
    if (!pic.has_alpha)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[size_t(y) * row + size_t(x) * 4] = 1.f;
    if (!z.empty()) {
        pic.depth.resize(size_t(w) * size_t(h));
        ReadExrChannelInto(f, pic.part, z, {pic.depth.data(), 1, size_t(w)});
    }
}

// The depth from a part other than the colour's, placed by its data
// window; what it does not cover is far, with a warning.
void ReadDepthPart(ExrFile& f, Picture& pic, const ChannelRef& z, const Geometry& colour, Frame& frame) {
    const Imf::Header& zh = f.headers[size_t(z.part)];
    const Geometry zg = GeometryOf(zh);
    if (!(zg.display == colour.display) || zg.aspect != colour.aspect)
        throw Error(frame.path, "depth part \"" + (zh.hasName() ? zh.name() : std::string()) +
                                    "\" has another display window or pixel aspect than the colour's");
    if (f.deep(z.part) && !f.flattened.count(z.part)) FlattenDeepPart(f, z.part);
    const Plane plane = std::move(ReadExrChannels(f, z.part, {z.name}).front());
    if (const size_t uncovered = PlaceByWindow(plane, zg.data, pic.depth, colour.data))
        frame.warnings.push_back("the depth covers not all of the colour: " + std::to_string(uncovered) +
                                 " pixels are taken as infinitely far");
}

// A part holds more than the colour rendered (and the depth read with it).
bool MoreThanColour(const Imf::Header& h, const Picture& pic, bool z_here) {
    size_t channels = 0;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) ++channels;
    return channels > (pic.has_alpha ? 4u : 3u) + (z_here ? 1u : 0u);
}

}  // namespace

Frame ReadExrFrame(const std::string& path, const ReadOptions& o, DepthAside* aside) {
    Frame frame;
    frame.path = path;
    frame.exr = std::make_shared<ExrFile>(OpenExr(path));
    ExrFile& f = *frame.exr;
    const std::vector<PartChannels> parts = PartsOf(f);
    const std::vector<ViewSource> sources = ChooseLayout(path, parts, LayoutRequestOf(o));
    const std::string views = ViewList(parts);
    frame.more_than_colour = parts.size() > 1 || !views.empty();
    for (const ViewSource& src : sources) {
        Picture pic = PictureOf(f, src);
        const Imf::Header& h = f.headers[size_t(pic.part)];
        const Geometry geo = GeometryOf(h);
        if (f.deep(pic.part) && !f.flattened.count(pic.part)) FlattenDeepPart(f, pic.part);
        const bool z_here = src.z.found() && src.z.part == pic.part;
        if (MoreThanColour(h, pic, z_here)) frame.more_than_colour = true;
        pic.colour = InputColour(ColourOf(h), pic.type, "OpenEXR", o.input_colorspace);
        ReadColour(f, pic, z_here ? src.z.name : std::string(), o.bits ? o.bits : 32);
        pic.linear = pic.image->bits() == 32;
        if (pic.linear) Linearise(*pic.image, pic.has_alpha, pic.type, pic.colour.name, o.ocio);
        if (src.z.found() && !z_here) ReadDepthPart(f, pic, src.z, geo, frame);
        else if (!src.z.found() && !o.depth.file.empty())
            DepthFromFile(pic, geo, sources.size() > 1 ? views : std::string(), o.depth, aside);
        else if (!src.z.found() && o.need_depth) NoDepth(path, src, false);
        if (src.z.found()) pic.depth_source = path + ": " + src.z.name, pic.depth_rule = src.depth_rule;
        if (!pic.depth.empty()) FinishDepth(pic.depth, o.depth);
        frame.views.push_back(std::move(pic));
    }
    // The colour as stored is not needed again: the host's picture holds
    // it, and the writer writes the rendered colour in its place.
    for (const Picture& pic : frame.views)
        if (auto part = f.stored.find(pic.part); part != f.stored.end())
            for (const std::string& c : {pic.r, pic.g, pic.b, pic.a}) part->second.erase(c);
    return frame;
}

}  // namespace dcli
