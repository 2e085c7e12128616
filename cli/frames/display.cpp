#include "cli/frames/display.h"

#include <cstring>

#include "cli/base/files.h"
#include "cli/codecs/srgb.h"
#include "cli/frames/planes.h"
#include "kvhost/thread_pool.h"

namespace dcli {
namespace {

// An 8/16-bit display format's type; float where a format keeps floats.
SampleType DisplayType(SampleType in, const std::string& format, int output_bits) {
    const bool ints_only = format == "png" || format == "jpeg" || format == "bmp" || format == "targa" ||
                           format == "gif" || format == "pnm";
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
// colour's linear values as sRGB codes of the raster's type, alpha as it is.
void SrgbFromLinear(const kvhost::Image& image, bool alpha, Raster& r) {
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const bool wide = r.type == SampleType::U16;
    const size_t nch = size_t(r.channels);
    const int threads = kvhost::ThreadsForPixels(0, int64_t(r.width) * r.height);
    kvhost::ParallelFor(r.height, [&](int64_t row_index) {
        const int y = int(row_index);
        unsigned char* row = r.pixels.data() + size_t(y) * r.RowBytes();
        for (int x = 0; x < r.width; ++x) {
            const kv::PixelF s = image.bits() == 8 ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y))
                                                   : *image.pixel<kv::PixelF>(x, y);
            const float v[4] = {s.red, s.green, s.blue, s.alpha};
            for (size_t c = 0; c < nch; ++c) {
                unsigned char* at = row + (size_t(x) * nch + c) * (wide ? 2 : 1);
                if (c == 3 && alpha) {
                    EncodeSample(r.type, v[3], at);
                } else if (wide) {
                    const uint16_t code = LinearToSrgb16(v[c]);
                    std::memcpy(at, &code, 2);
                } else {
                    *at = LinearToSrgb8(v[c]);
                }
            }
        }
    }, threads);
}

}  // namespace

Raster DisplayRaster(const Picture& pic, const kvhost::Image& image, const std::string& format,
                     const WriteOptions& o) {
    Raster r;
    r.width = image.width();
    r.height = image.height();
    r.channels = pic.has_alpha ? 4 : 3;
    r.names = {"R", "G", "B"};
    if (pic.has_alpha) r.names.push_back("A");
    r.alpha = pic.has_alpha ? 3 : -1;
    r.type = DisplayType(pic.type, format, o.output_bits);
    const bool integer = r.type == SampleType::U8 || r.type == SampleType::U16;
    const bool linear_in = pic.encoding == Encoding::Linear &&
                           (pic.type == SampleType::Half || pic.type == SampleType::Float);
    const std::string to = o.output_colorspace.empty() ? "sRGB" : o.output_colorspace;
    const bool convert = integer && linear_in && to != "linear";
    r.encoding = convert ? (to == "sRGB" ? Encoding::Srgb : Encoding::Unknown) : pic.encoding;
    if (image.bits() == 8 && r.type == SampleType::U8 && !convert) {
        CopyBytes(image, pic.has_alpha, r);
        return r;
    }
    if (convert && to == "sRGB" && o.ocio.empty()) {
        SrgbFromLinear(image, pic.has_alpha, r);
        return r;
    }
    const std::vector<Plane> planes = PlanesOf(image);
    const size_t n = planes[0].size(), nch = size_t(r.channels);
    std::vector<float> px(n * nch);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < nch; ++c) px[i * nch + c] = planes[c][i];
    if (convert) ConvertColour(px.data(), n, r.channels, r.alpha, "linear", to, o.ocio);
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const size_t bytes = SampleBytes(r.type);
    for (size_t i = 0; i < px.size(); ++i) EncodeSample(r.type, px[i], r.pixels.data() + i * bytes);
    return r;
}

void WriteDisplay(const std::string& path, const std::string& format, const Picture& pic,
                  const kvhost::Image& image, const WriteOptions& o) {
    const Raster r = DisplayRaster(pic, image, format, o);
    RasterWriteOptions wo;
    wo.png_compression = o.png_compression;
    wo.tag_srgb = r.encoding == Encoding::Srgb;
    WriteThroughTemporary(path, [&](const std::string& temp) { WriteRaster(temp, path, format, r, wo); });
}

}  // namespace dcli
