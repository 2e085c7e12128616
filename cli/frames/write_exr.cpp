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

// A render at full scale: the picture is its window.
bool FullSize(const RenderedView& v) { return v.window.w == v.image->width() && v.window.h == v.image->height(); }

bool IsDepthName(const std::string& name) { return name == "Z" || (name.size() > 2 && name.compare(name.size() - 2, 2, ".Z") == 0); }

// A rendered part whose data window grew to `to`: its header says so, and
// every channel that is not rendered goes out padded onto the new window.
void GrowPart(ExrPartOut& part, const ExrFile& f, const Picture& pic, const Box& to) {
    const Box from = DataWindowOf(pic);
    part.header.dataWindow() = Box2iOf(to);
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

// Whether a view's render holds the samples its part stores, channel for
// channel (the effect copied its input, which was read as stored).
bool AsStored(ExrFile& f, const Picture& pic, const kvhost::Image& image) {
    ExrPartOut scratch;
    const std::array<FloatSamples, 4> colour = ColourSamples(image, scratch);
    std::map<std::string, FloatSamples> given = {{pic.r, colour[0]}};
    if (pic.r != pic.g) given[pic.g] = colour[1], given[pic.b] = colour[2];
    if (pic.has_alpha) given[pic.a] = colour[3];
    return SamplesAsStored(f, pic.part, given);
}

}  // namespace

ExrPartOut ColourPart(const Frame& frame, const Picture& pic, const RenderedView& view, bool several) {
    ExrPartOut out;
    Imf::Header h;
    if (frame.exr) {
        h = LinearHeader(FlatHeader(frame.exr->headers[size_t(pic.part)]), pic, {"multiView", "view", "name"});
        h.channels() = Imf::ChannelList();
    }
    const OutputWindows windows = OutputWindowsOf(view, frame.exr ? GeometryOf(h).display : view.window);
    h.dataWindow() = Box2iOf(windows.data);
    h.displayWindow() = Box2iOf(windows.display);
    const kvhost::Image& image = *view.image;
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

void WriteExrFrame(const std::string& path, const Frame& frame, const std::vector<RenderedView>& encoded,
                   const WriteOptions& o) {
    // An OpenEXR file holds linear light: the 8-bit path's values decoded.
    std::vector<RenderedView> rendered = encoded;
    for (size_t v = 0; v < rendered.size(); ++v) {
        const Picture& pic = frame.views[v];
        if (!pic.linear && CurveOf(pic.colour.name) != Curve::Linear)
            rendered[v].image = LinearCopy(*rendered[v].image, pic.has_alpha, pic.colour.name, o.ocio);
    }
    bool full = frame.exr && !o.only_color;
    for (size_t v = 0; v < frame.views.size(); ++v) full = full && FullSize(rendered[v]);
    std::vector<ExrPartOut> parts;
    if (!full) {
        for (size_t v = 0; v < frame.views.size(); ++v)
            parts.push_back(ColourPart(frame, frame.views[v], rendered[v], frame.views.size() > 1));
        WriteThroughTemporary(path, [&](FileSink& sink) { WriteExr(sink, path, nullptr, parts); });
        return;
    }
    ExrFile& f = *frame.exr;
    parts = InputParts(f);
    for (size_t v = 0; v < frame.views.size(); ++v) {
        const Picture& pic = frame.views[v];
        ExrPartOut& part = parts[size_t(pic.part)];
        if (rendered[v].copy_of_input && FullSize(rendered[v]) && rendered[v].window == DataWindowOf(pic) &&
            AsStored(f, pic, *rendered[v].image))
            continue;  // its pixels as they went in: the part goes out as it came, chunk by chunk
        if (!f.deep(pic.part)) part.header = FlatHeader(part.header);
        part.header = LinearHeader(part.header, pic);
        if (!(rendered[v].window == DataWindowOf(pic)) && part.stored.empty()) GrowPart(part, f, pic, rendered[v].window);
        const std::array<FloatSamples, 4> colour = ColourSamples(*rendered[v].image, part);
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
