#include "cli/frames/write_exr.h"

#include <OpenEXR/ImfChannelList.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/frames/colour.h"
#include "cli/frames/geometry.h"
#include "cli/frames/planes.h"

namespace dcli {
namespace {

Imf::PixelType ExrTypeOf(SampleType t) { return t == SampleType::Float ? Imf::FLOAT : Imf::HALF; }

// The picture's data window as rendered: grown by a layered render's margins.
Box RenderedBox(const Picture& pic) {
    return {pic.x - pic.grown_left, pic.y - pic.grown_top, pic.width + pic.grown_left + pic.grown_right,
            pic.height + pic.grown_top + pic.grown_bottom};
}

bool SameSize(const Picture& pic, const kvhost::Image& image) {
    const Box b = RenderedBox(pic);
    return b.w == image.width() && b.h == image.height();
}

bool Grown(const Picture& pic) { return pic.grown_left || pic.grown_top || pic.grown_right || pic.grown_bottom; }

// A channel as stored over `from`, placed on `to` around it: zeros outside,
// or for a depth (a channel named Z, or *.Z) the infinitely far.
std::vector<char> Padded(const std::vector<char>& in, Imf::PixelType type, bool depth, const Box& from, const Box& to) {
    const size_t bytes = type == Imf::HALF ? 2 : 4;
    std::vector<char> out(size_t(to.w) * size_t(to.h) * bytes, 0);
    if (depth) {
        const uint32_t far32 = 0x7f800000u;
        const uint16_t far16 = 0x7c00u;
        for (size_t i = 0; i < out.size(); i += bytes) std::memcpy(&out[i], bytes == 2 ? (const void*)&far16 : &far32, bytes);
    }
    for (int y = 0; y < from.h; ++y)
        std::memcpy(&out[(size_t(y + from.y - to.y) * size_t(to.w) + size_t(from.x - to.x)) * bytes],
                    &in[size_t(y) * size_t(from.w) * bytes], size_t(from.w) * bytes);
    return out;
}

bool IsDepthName(const std::string& name) { return name == "Z" || (name.size() > 2 && name.compare(name.size() - 2, 2, ".Z") == 0); }

// A rendered part whose data window grew: its header says so, and every
// channel that is not rendered goes out padded onto the new window.
void GrowPart(ExrPartOut& part, const ExrFile& f, const Picture& pic) {
    const Box from{pic.x, pic.y, pic.width, pic.height}, to = RenderedBox(pic);
    part.header.dataWindow() = Imath::Box2i(Imath::V2i(to.x, to.y), Imath::V2i(to.x + to.w - 1, to.y + to.h - 1));
    const auto kept = f.stored.find(pic.part);
    for (auto c = part.header.channels().begin(); c != part.header.channels().end(); ++c) {
        const std::string name = c.name();
        if (name == pic.r || name == pic.g || name == pic.b || name == pic.a) continue;
        if (kept == f.stored.end() || !kept->second.count(name))
            throw Error(f.path, "channel \"" + name + "\" was not read, and cannot be padded");
        part.stored[name] = Padded(kept->second.at(name), c.channel().type, IsDepthName(name), from, to);
    }
}

// The input's parts as the output carries them: flat ones as they are, a
// deep one flattened (its depth the flattened Z, no ZBack).
std::vector<ExrPartOut> InputParts(ExrFile& f) {
    std::vector<ExrPartOut> parts;
    for (int p = 0; p < int(f.headers.size()); ++p) {
        ExrPartOut part;
        part.header = f.headers[size_t(p)];
        part.source = p;
        if (f.deep(p)) {
            if (!f.flattened.count(p)) FlattenDeepPart(f, p);
            part.header = FlatHeader(part.header);
            Imf::ChannelList flat;
            for (auto c = part.header.channels().begin(); c != part.header.channels().end(); ++c)
                if (std::string(c.name()) != "ZBack")
                    flat.insert(c.name(), Imf::Channel(std::string(c.name()) == "Z" ? Imf::FLOAT : c.channel().type));
            part.header.channels() = flat;
            for (const auto& [name, plane] : f.flattened.at(p))
                part.given[name] = SamplesOf(plane, f.width(p), f.height(p));
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace

namespace {

// A rendered part's header: linear light now, whatever space its input named.
Imf::Header LinearHeader(const Imf::Header& h, const Picture& pic, std::vector<std::string> also = {}) {
    if (CurveOf(pic.colour.name) != Curve::Linear)
        for (const char* name : kExrColourAttributes) also.push_back(name);
    return also.empty() ? h : HeaderWithout(h, also);
}

}  // namespace

ExrPartOut ColourPart(const Frame& frame, const Picture& pic, const kvhost::Image& image, bool several) {
    ExrPartOut out;
    Imf::Header h;
    const Box data = RenderedBox(pic);
    if (frame.exr) {
        h = LinearHeader(FlatHeader(frame.exr->headers[size_t(pic.part)]), pic, {"multiView", "view", "name"});
        h.channels() = Imf::ChannelList();
    }
    const Geometry geo = frame.exr ? GeometryOf(h) : Geometry{data, data, 1.f};
    // At a reduced scale the windows shrink by the same factor.
    const int den = std::max(1, (data.w + image.width() - 1) / std::max(1, image.width()));
    auto scaled = [&](const Box& b, int w, int h2) {
        return Imath::Box2i(Imath::V2i(b.x / den, b.y / den), Imath::V2i(b.x / den + w - 1, b.y / den + h2 - 1));
    };
    h.dataWindow() = scaled(data, image.width(), image.height());
    h.displayWindow() = scaled(geo.display, (geo.display.w + den - 1) / den, (geo.display.h + den - 1) / den);
    // Each channel as the input stored it, half or float (a flat input's
    // float stays float, its integers become half).
    const std::string stored[4] = {pic.r, pic.g, pic.b, pic.a};
    auto type_of = [&](int c) {
        if (!frame.exr) return ExrTypeOf(pic.type == SampleType::Float ? SampleType::Float : SampleType::Half);
        const Imf::Channel* in = frame.exr->headers[size_t(pic.part)].channels().findChannel(stored[c]);
        return in && in->type == Imf::HALF ? Imf::HALF : Imf::FLOAT;
    };
    const std::array<FloatSamples, 4> colour = ColourSamples(image, out);
    for (int c = 0; c < (pic.has_alpha ? 4 : 3); ++c) {
        const std::string name = std::string(1, "RGBA"[c]);
        h.channels().insert(name, Imf::Channel(type_of(c)));
        out.given[name] = colour[size_t(c)];
    }
    if (several) {
        h.setName(pic.view);
        h.setView(pic.view);
    }
    out.header = h;
    return out;
}

void WriteExrFrame(const std::string& path, const Frame& frame,
                   const std::vector<std::shared_ptr<kvhost::Image>>& encoded, const WriteOptions& o) {
    // An OpenEXR file holds linear light: the 8-bit path's values decoded.
    std::vector<std::shared_ptr<kvhost::Image>> rendered = encoded;
    for (size_t v = 0; v < rendered.size(); ++v) {
        const Picture& pic = frame.views[v];
        if (!pic.linear && CurveOf(pic.colour.name) != Curve::Linear)
            rendered[v] = LinearCopy(*rendered[v], pic.has_alpha, pic.colour.name, o.ocio);
    }
    bool full = frame.exr && !o.only_color;
    for (size_t v = 0; v < frame.views.size(); ++v) full = full && SameSize(frame.views[v], *rendered[v]);
    std::vector<ExrPartOut> parts;
    if (!full) {
        for (size_t v = 0; v < frame.views.size(); ++v)
            parts.push_back(ColourPart(frame, frame.views[v], *rendered[v], frame.views.size() > 1));
        WriteThroughTemporary(path, [&](FileSink& sink) { WriteExr(sink, path, nullptr, parts); });
        return;
    }
    ExrFile& f = *frame.exr;
    parts = InputParts(f);
    for (size_t v = 0; v < frame.views.size(); ++v) {
        const Picture& pic = frame.views[v];
        ExrPartOut& part = parts[size_t(pic.part)];
        if (!f.deep(pic.part)) part.header = FlatHeader(part.header);
        part.header = LinearHeader(part.header, pic);
        if (Grown(pic) && part.stored.empty()) GrowPart(part, f, pic);
        const std::array<FloatSamples, 4> colour = ColourSamples(*rendered[v], part);
        part.given[pic.r] = colour[0];
        if (pic.r != pic.g) {  // grey: the rendered grey goes back into its one channel
            part.given[pic.g] = colour[1];
            part.given[pic.b] = colour[2];
        }
        if (pic.has_alpha) part.given[pic.a] = colour[3];
    }
    WriteThroughTemporary(path, [&](FileSink& sink) { WriteExr(sink, path, frame.exr.get(), parts); });
}

}  // namespace dcli
