// A flat picture (PNG, TIFF, anything the image library reads) as a frame of
// one view: its colour by the layout rules, its depth from a channel of its
// own or from a separate file.
#include <algorithm>

#include "cli/base/memory.h"
#include "cli/frames/colour.h"
#include "cli/frames/planes.h"
#include "cli/frames/read_kinds.h"

namespace dcli {

RasterLimits FrameLimits(const std::string& path, int bits) {
    RasterLimits limits;
    limits.check_header = [path, bits](int64_t w, int64_t h, int channels, SampleType type) {
        const int path_bits = bits ? bits : type == SampleType::U8 ? 8 : 32;
        CheckMemory(path, FrameFootprint(w, h, uint64_t(channels) * SampleBytes(type), path_bits));
    };
    return limits;
}

namespace {

// The host's image of the colour channels r, g, b (and a, -1: opaque).
std::shared_ptr<kvhost::Image> ImageOf(const Raster& in, int bits, int r, int g, int b, int a) {
    if (bits == 8 && in.type == SampleType::U8) {
        // Bytes to bytes: the same values as through floats, without them.
        auto image = std::make_shared<kvhost::Image>(in.width, in.height, 8);
        const size_t nch = size_t(in.channels);
        for (int y = 0; y < in.height; ++y) {
            const unsigned char* s = in.pixels.data() + size_t(y) * in.RowBytes();
            kv::Pixel8* d = image->pixel<kv::Pixel8>(0, y);
            for (int x = 0; x < in.width; ++x, s += nch)
                d[x] = {a >= 0 ? s[a] : uint8_t(255), s[r], s[g], s[b]};
        }
        return image;
    }
    const Plane alpha = a >= 0 ? ChannelOf(in, a) : Plane();
    return MakeImage(in.width, in.height, bits, ChannelOf(in, r), ChannelOf(in, g), ChannelOf(in, b),
                     a >= 0 ? &alpha : nullptr);
}

}  // namespace

Frame ReadFlatFrame(const std::string& path, const ReadOptions& o, DepthAside* aside) {
    const Raster in = ReadRaster(path, FrameLimits(path, o.bits ? o.bits : o.wide_output ? 32 : 0));
    Frame frame;
    frame.path = path;
    LayoutRequest req = LayoutRequestOf(o);
    req.grey_fallback = true;
    const ViewSource src = ChooseLayout(path, {{"", "", {}, in.names}}, req).front();
    auto index = [&](const ChannelRef& c) {
        return c.found() ? int(std::find(in.names.begin(), in.names.end(), c.name) - in.names.begin()) : -1;
    };
    Picture pic;
    pic.type = in.type;
    pic.colour = InputColour(in.colour, in.type, in.format, o.input_colorspace);
    if (!in.colour.unread.empty() && o.input_colorspace.empty())
        frame.warnings.push_back(in.colour.unread + "; taken as no tag: " + pic.colour.name + " (" + pic.colour.source + ")");
    pic.has_alpha = src.a.found();
    pic.r = src.r.name, pic.g = src.g.name, pic.b = src.b.name, pic.a = src.a.name;
    pic.colour_rule = src.colour_rule;
    pic.width = in.width, pic.height = in.height;
    const int bits = o.bits ? o.bits : in.type == SampleType::U8 && !o.wide_output ? 8 : 32;
    pic.image = ImageOf(in, bits, index(src.r), index(src.g), index(src.b), index(src.a));
    // The float path works in linear light; the 8-bit path on the file's values.
    pic.linear = bits == 32;
    if (pic.linear) Linearise(*pic.image, pic.has_alpha, in.type, pic.colour.name, o.ocio);
    frame.more_than_colour = in.channels > (pic.has_alpha ? 4 : 3) + (src.z.found() ? 1 : 0) && src.r.name != src.g.name;
    const Geometry geo{{0, 0, in.width, in.height}, {0, 0, in.width, in.height}, 1.f};
    if (src.z.found()) {
        pic.depth = ChannelOf(in, index(src.z));
        pic.depth_source = path + ": " + src.z.name;
        pic.depth_rule = src.depth_rule;
    } else if (!o.depth.file.empty()) {
        DepthFromFile(pic, geo, "", o.depth, aside);
    } else if (o.need_depth) {
        NoDepth(path, src, true);
    }
    if (!pic.depth.empty()) FinishDepth(pic.depth, o.depth);
    frame.views.push_back(std::move(pic));
    return frame;
}

}  // namespace dcli
