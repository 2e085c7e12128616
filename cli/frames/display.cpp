#include "cli/frames/display.h"

#include <cstring>

#include "cli/base/files.h"
#include "cli/codecs/srgb.h"
#include "cli/frames/colour.h"
#include "cli/frames/planes.h"
#include "threads/pool.h"

namespace dcli {
namespace {

// An 8/16-bit display format's type; float where a format keeps floats.
SampleType DisplayType(SampleType in, const std::string& format, int output_bits) {
    const bool ints_only = format == "png" || format == "jpeg" || format == "bmp" || format == "targa" ||
                           format == "gif" || format == "pnm";
    if (format == "hdr") return SampleType::Float;  // RGBE holds nothing else
    if (output_bits == 8 || format == "jpeg" || format == "bmp" || format == "gif" || format == "targa")
        return SampleType::U8;
    if (output_bits == 16) return SampleType::U16;
    if (output_bits == 32) return ints_only ? SampleType::U16 : SampleType::Float;
    switch (in) {
    case SampleType::U8: return SampleType::U8;
    case SampleType::U16: return SampleType::U16;
    case SampleType::Half: return ints_only ? SampleType::U8 : SampleType::Half;
    case SampleType::Float: return ints_only ? SampleType::U8 : SampleType::Float;
    }
    return SampleType::Float;
}

bool Integer(SampleType t) { return t == SampleType::U8 || t == SampleType::U16; }

// Bytes to bytes: the same values as through floats, without them.
void CopyBytes(const kvhost::Image& image, bool alpha, Raster& r) {
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    unsigned char* d = r.pixels.data();
    for (int y = 0; y < r.height; ++y) {
        const kv::Pixel8* s = image.pixel<kv::Pixel8>(0, y);
        for (int x = 0; x < r.width; ++x) {
            *d++ = s[x].red, *d++ = s[x].green, *d++ = s[x].blue;
            if (alpha) *d++ = s[x].alpha;
        }
    }
}

// The default conversion, exactly and without a colour processor: the
// colour's linear values as sRGB codes of the raster's type (SrgbCodeOf),
// alpha as it is.
void SrgbFromLinear(const kvhost::Image& image, bool alpha, Raster& r) {
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const bool wide = r.type == SampleType::U16;
    const size_t nch = size_t(r.channels);
    const int threads = threads::ForPixels(0, int64_t(r.width) * r.height);
    threads::ParallelFor(r.height, [&](int64_t row_index) {
        const int y = int(row_index);
        unsigned char* row = r.pixels.data() + size_t(y) * r.RowBytes();
        for (int x = 0; x < r.width; ++x) {
            const kv::PixelF s = image.bits() == 8 ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y))
                                                   : *image.pixel<kv::PixelF>(x, y);
            const float v[4] = {s.red, s.green, s.blue, s.alpha};
            for (size_t c = 0; c < nch; ++c) {
                unsigned char* at = row + (size_t(x) * nch + c) * (wide ? 2 : 1);
                if (c == 3)
                    EncodeSample(r.type, v[3], at);
                else
                    SrgbCodeOf(v[c], alpha ? s.alpha : 1.f, r.type, at);
            }
        }
    }, threads);
}

// The image's values interleaved as the raster holds them (R, G, B, and A
// when it has one).
std::vector<float> Values(const kvhost::Image& image, int channels) {
    const std::vector<Plane> planes = PlanesOf(image);
    const size_t n = planes[0].size(), nch = size_t(channels);
    std::vector<float> px(n * nch);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < nch; ++c) px[i * nch + c] = planes[c][i];
    return px;
}

void Encode(const std::vector<float>& px, Raster& r) {
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const size_t bytes = SampleBytes(r.type);
    for (size_t i = 0; i < px.size(); ++i) EncodeSample(r.type, px[i], r.pixels.data() + i * bytes);
}

}  // namespace

std::string OutputBitsProblem(const std::string& format, int bits) {
    struct Held {
        const char *format, *name, *bits;
        int most;  // 8, 16, or 32 for float alone
    };
    static const Held kHeld[] = {
        {"png", "PNG", "8 or 16 bits", 16},  {"pnm", "PNM", "8 or 16 bits", 16}, {"jpeg", "JPEG", "8 bits", 8},
        {"bmp", "BMP", "8 bits", 8},         {"gif", "GIF", "8 bits", 8},        {"targa", "Targa", "8 bits", 8},
        {"hdr", "HDR", "32-bit float only", 32},
    };
    for (const Held& h : kHeld)
        if (bits != 0 && format == h.format && (h.most == 32 ? bits != 32 : bits > h.most))
            return std::string(h.name) + " holds " + h.bits + ", not " + std::to_string(bits);
    return "";
}

bool WideOutput(const std::string& format, int output_bits) {
    return format == "openexr" || DisplayType(SampleType::U8, format, output_bits) != SampleType::U8;
}

std::string DisplaySpace(const Picture& pic, const std::string& format, const WriteOptions& o) {
    if (!o.ocio_display.empty()) return o.ocio_display + "/" + o.ocio_view;
    if (!o.output_colorspace.empty()) return CanonicalSpace(o.output_colorspace);
    if (!Integer(DisplayType(pic.type, format, o.output_bits))) return "linear";
    // An integer input keeps its own encoding; scene-linear input is shown in sRGB.
    return Integer(pic.type) ? pic.colour.name : "sRGB";
}

Raster DisplayRaster(const Picture& pic, const kvhost::Image& image, const std::string& format,
                     const WriteOptions& o) {
    Raster r;
    r.width = image.width();
    r.height = image.height();
    const bool alpha = pic.has_alpha && FormatHoldsAlpha(format);
    r.channels = alpha ? 4 : 3;
    r.names = {"R", "G", "B"};
    if (alpha) r.names.push_back("A");
    r.alpha = alpha ? 3 : -1;
    r.type = DisplayType(pic.type, format, o.output_bits);
    const bool display = !o.ocio_display.empty();
    const std::string to = DisplaySpace(pic, format, o);

    // The file's own values, already in the space asked for: as they are,
    // said sRGB when the input said so (and, as ever, nothing else: a
    // linear 8-bit file comes out as it went in, byte for byte).
    if (!pic.linear && !display && SameSpace(to, pic.colour.name)) {
        if (!pic.colour.by_convention && CurveOf(pic.colour.name) == Curve::Srgb) r.colour = pic.colour;
        if (image.bits() == 8 && r.type == SampleType::U8) {
            CopyBytes(image, alpha, r);
        } else {
            Encode(Values(image, r.channels), r);
        }
        return r;
    }
    // Linear light from here: decoded first on the 8-bit path.
    std::shared_ptr<kvhost::Image> decoded;
    if (!pic.linear) decoded = LinearCopy(image, pic.has_alpha, pic.colour.name, o.ocio);
    const kvhost::Image& linear = decoded ? *decoded : image;
    if (!display) r.colour.name = to;
    if (!display && CurveOf(to) == Curve::Srgb && Integer(r.type)) {
        SrgbFromLinear(linear, alpha, r);
        return r;
    }
    std::vector<float> px = Values(linear, r.channels);
    if (display)
        DisplayStraight(px, r.channels, r.alpha, "linear", o.ocio_display, o.ocio_view, o.ocio_look, o.ocio);
    else
        ConvertStraight(px, r.channels, r.alpha, "linear", to, o.ocio);
    Encode(px, r);
    return r;
}

void WriteDisplay(const std::string& path, const std::string& format, const Picture& pic,
                  const kvhost::Image& image, const WriteOptions& o) {
    const Raster r = DisplayRaster(pic, image, format, o);
    RasterWriteOptions wo;
    wo.png_compression = o.png_compression;
    wo.colour_space = r.colour.name;
    WriteThroughTemporary(path, [&](FileSink& sink) { WriteRaster(sink, path, format, r, wo); });
}

}  // namespace dcli
