#include "cli/view/raster_answers.h"

#include <algorithm>
#include <cmath>

#include "cli/base/error.h"
#include "cli/codecs/codecs.h"
#include "cli/codecs/srgb.h"
#include "cli/view/jpeg.h"
#include "threads/pool.h"

using nlohmann::json;

namespace dcli {
namespace {

// Pictures travel over loopback: a fast deflate level, and a JPEG quality
// at which blur and grain are judged without seeing the codec.
constexpr int kPngCompression = 1;
constexpr int kJpegQuality = 90;

std::vector<int> WholeNumbers(const json& v, size_t count, const std::string& what) {
    if (!v.is_array() || v.size() != count) throw UsageError(what, "a list of " + std::to_string(count) + " whole numbers");
    std::vector<int> out;
    for (const json& n : v) {
        if (!n.is_number_integer() || std::abs(n.get<int64_t>()) > (int64_t(1) << 30))
            throw UsageError(what, "a list of " + std::to_string(count) + " whole numbers");
        out.push_back(int(n.get<int64_t>()));
    }
    return out;
}

// For each output index, the first source index of its share and the one
// past its last: at least one source pixel each, as evenly as they divide.
void Shares(int first, int count, int out, std::vector<int>& begin, std::vector<int>& end) {
    begin.resize(size_t(out)), end.resize(size_t(out));
    for (int o = 0; o < out; ++o) {
        begin[size_t(o)] = first + int(int64_t(o) * count / out);
        end[size_t(o)] = std::max(begin[size_t(o)] + 1, first + int(int64_t(o + 1) * count / out));
    }
}

}  // namespace

RasterAsk ReadRasterAsk(const json& j, int width, int height) {
    RasterAsk a;
    a.w = width, a.h = height;
    if (j.contains("region") && !j["region"].is_null()) {
        const std::vector<int> r = WholeNumbers(j["region"], 4, "region");
        if (r[0] < 0 || r[1] < 0 || r[2] < 1 || r[3] < 1 || int64_t(r[0]) + r[2] > width || int64_t(r[1]) + r[3] > height)
            throw UsageError("region", "[x, y, w, h] must lie within the " + std::to_string(width) + " x " +
                                           std::to_string(height) + " picture");
        a.x = r[0], a.y = r[1], a.w = r[2], a.h = r[3];
    }
    a.out_w = a.w, a.out_h = a.h;
    if (j.contains("out") && !j["out"].is_null()) {
        const std::vector<int> o = WholeNumbers(j["out"], 2, "out");
        if (o[0] < 1 || o[1] < 1) throw UsageError("out", "[w, h] of at least one pixel");
        a.out_w = std::min(a.w, o[0]), a.out_h = std::min(a.h, o[1]);
    }
    const std::string format = j.value("format", std::string("jpeg"));
    if (format != "jpeg" && format != "png") throw UsageError("format", "use \"jpeg\" or \"png\"");
    a.exact = format == "png";
    return a;
}

Raster ColourRaster(const RenderedView& view, const Picture& pic, const RasterAsk& a) {
    const kvhost::Image& image = *view.image;
    const int den = int(view.scale.x_den);
    Raster r;
    r.width = a.out_w, r.height = a.out_h;
    const bool alpha = a.exact && pic.has_alpha;
    r.channels = alpha ? 4 : 3;
    r.names = {"R", "G", "B"};
    if (alpha) r.names.push_back("A");
    r.alpha = alpha ? 3 : -1;
    r.type = SampleType::U8;
    // As `render` converts for an 8-bit PNG: linear light (the float path's)
    // through the sRGB curve, the 8-bit path's values as they are.
    const bool convert = pic.linear;
    if (convert) r.colour = {"sRGB", ""};
    else if (!pic.colour.by_convention && CurveOf(pic.colour.name) == Curve::Srgb) r.colour = pic.colour;
    r.pixels.resize(r.RowBytes() * size_t(r.height));

    // The region at the render's scale, where the data window lies on it.
    const int iw = image.width(), ih = image.height();
    const int ax = a.x + pic.x - view.window.x, ay = a.y + pic.y - view.window.y;
    const int x0 = std::min(iw - 1, ax / den), y0 = std::min(ih - 1, ay / den);
    const int x1 = std::clamp((ax + a.w + den - 1) / den, x0 + 1, iw), y1 = std::clamp((ay + a.h + den - 1) / den, y0 + 1, ih);
    std::vector<int> xb, xe, yb, ye;
    Shares(x0, x1 - x0, r.width, xb, xe);
    Shares(y0, y1 - y0, r.height, yb, ye);
    const bool bytes = image.bits() == 8;
    const size_t nch = size_t(r.channels);
    threads::ParallelFor(r.height, [&](int64_t row) {
        const size_t oy = size_t(row);
        unsigned char* out = r.pixels.data() + oy * r.RowBytes();
        for (size_t ox = 0; ox < size_t(r.width); ++ox) {
            float sum[4] = {0, 0, 0, 0};
            for (int y = yb[oy]; y < ye[oy]; ++y)
                for (int x = xb[ox]; x < xe[ox]; ++x) {
                    const kv::PixelF p = bytes ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y)) : *image.pixel<kv::PixelF>(x, y);
                    sum[0] += p.red, sum[1] += p.green, sum[2] += p.blue, sum[3] += p.alpha;
                }
            const float n = float((ye[oy] - yb[oy]) * (xe[ox] - xb[ox]));
            const float opacity = alpha ? (n == 1.f ? sum[3] : sum[3] / n) : 1.f;
            for (size_t c = 0; c < nch; ++c) {
                const float v = n == 1.f ? sum[c] : sum[c] / n;
                if (convert && c < 3) SrgbCodeOf(v, opacity, SampleType::U8, out++);
                else EncodeSample(SampleType::U8, v, out++);
            }
        }
    }, threads::ForPixels(0, int64_t(a.out_w) * a.out_h * 4));
    return r;
}

Raster DepthRaster(const Picture& pic, float near, float far, const RasterAsk& a) {
    Raster r;
    r.width = a.out_w, r.height = a.out_h, r.channels = 1;
    r.names = {"Y"};
    r.pixels.assign(size_t(r.width) * size_t(r.height), 0);
    if (pic.depth.size() != size_t(pic.width) * size_t(pic.height)) return r;
    // Distances in front of the camera ramp in 1/depth, as a lens sees them:
    // the near depths, where the blur changes fastest, get most of the grey
    // levels (a linear ramp over a far background left the first ten units
    // white). Depths that reach 0 or below ramp linearly.
    const bool inverse = near > 0 && far > near;
    const double a0 = inverse ? 1.0 / far : double(far), a1 = inverse ? 1.0 / near : double(near);
    const double span = a1 != a0 ? a1 - a0 : 1.0;
    for (int oy = 0; oy < r.height; ++oy) {
        const float* row = pic.depth.data() + size_t(SourceY(a, oy)) * size_t(pic.width);
        for (int ox = 0; ox < r.width; ++ox) {
            const float v = row[SourceX(a, ox)];
            if (!std::isfinite(v)) continue;
            const double t = ((inverse ? 1.0 / double(v) : double(v)) - a0) / span;
            r.pixels[size_t(oy) * size_t(r.width) + size_t(ox)] = uint8_t(std::lround(255.0 * std::clamp(t, 0.0, 1.0)));
        }
    }
    return r;
}

Encoded EncodeRaster(const Raster& r, bool exact) {
    if (exact || r.channels == 4) return {PngInMemory(r, kPngCompression), "image/png"};
    return {JpegInMemory(r, kJpegQuality), "image/jpeg"};
}

}  // namespace dcli
