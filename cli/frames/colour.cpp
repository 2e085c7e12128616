/*
 * Decides which colour space an input is in and converts pixels between spaces. sRGB and linear
 * are handled by exact curves here, while other spaces go through an interleaved float buffer to
 * the colour library with the configuration in force. Either way, the colour of partly transparent
 * pixels is divided by alpha before the conversion and multiplied by it after, because the curves
 * are not linear. Host pictures are converted in place and must already be 32-bit, which is why
 * 8-bit ones are first copied to float.
 */
#include "cli/frames/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/base/error.h"
#include "cli/codecs/raster.h"
#include "cli/codecs/srgb.h"
#include "threads/pool.h"

namespace dcli {

std::string OcioConfig(const std::string& option) {
    if (!option.empty()) return option;
    const char* env = std::getenv("OCIO");
    return env ? env : "";
}

std::string OcioConfigSource(const std::string& option) {
    if (!option.empty()) return "--ocio " + option;
    // Passing an empty option makes OcioConfig answer from the environment alone.
    const std::string env = OcioConfig("");
    return env.empty() ? std::string() : "$OCIO " + env;
}

ColourTag InputColour(const ColourTag& tag, SampleType type, const std::string& kind, const std::string& option) {
    if (!option.empty()) return {CanonicalSpace(option), "--input-colorspace"};
    if (tag.known()) return {CanonicalSpace(tag.name), tag.source};
    // Indexed by the number of the SampleType, so the order of these words must match that enum.
    static const char* const kTypes[] = {"8-bit", "16-bit", "half-float", "float"};
    const bool integer = type == SampleType::U8 || type == SampleType::U16;
    ColourTag t{integer ? "sRGB" : "linear",
                std::string(kTypes[int(type)]) + (kind.empty() ? "" : " " + kind) + ", by convention"};
    // Marks the space as assumed, so that it can be told from one the file or the user stated.
    t.by_convention = true;
    return t;
}

namespace {

// What a configuration's failure says: the name it came from as well.
template <class Work>
void InConfig(const std::string& ocio, Work&& work) {
    try {
        work(OcioConfig(ocio));
    } catch (const Error& e) {
        // Adds the variable's name only when the configuration really came from it: no option
        // given and $OCIO not empty. Otherwise the same Error goes on unchanged.
        if (ocio.empty() && !OcioConfig("").empty()) throw Error("", std::string(e.what()) + " ($OCIO)");
        throw;
    }
}

// Colour divided by alpha where alpha is between 0 and 1; the alphas, to
// multiply by again after.
void Unassociate(std::vector<float>& px, int channels, int alpha) {
    if (alpha < 0) return;
    // Alpha of 0 is skipped because it cannot be divided by, alpha of 1 or more because nothing
    // needs undoing. At most the first three channels count as colour. In R, G, B, A, a red of 0.2
    // at alpha 0.5 becomes 0.4.
    for (size_t i = 0; i + size_t(channels) <= px.size(); i += size_t(channels)) {
        const float a = px[i + size_t(alpha)];
        if (a > 0.f && a < 1.f)
            for (int c = 0; c < std::min(channels, 3); ++c) px[i + size_t(c)] /= a;
    }
}

// Reverses Unassociate by making the same test on the alpha now in px, so a conversion run between
// the two must leave alpha as it was.
void Associate(std::vector<float>& px, int channels, int alpha) {
    if (alpha < 0) return;
    for (size_t i = 0; i + size_t(channels) <= px.size(); i += size_t(channels)) {
        const float a = px[i + size_t(alpha)];
        if (a > 0.f && a < 1.f)
            for (int c = 0; c < std::min(channels, 3); ++c) px[i + size_t(c)] *= a;
    }
}

// The host's picture as interleaved R, G, B, A and back.
std::vector<float> Interleaved(const kvhost::Image& image) {
    std::vector<float> px;
    px.reserve(size_t(image.width()) * size_t(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // 8-bit pixels are widened; any other depth is read as PixelF, so the image must then
            // be 32-bit.
            const kv::PixelF p = image.bits() == 8 ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y))
                                                   : *image.pixel<kv::PixelF>(x, y);
            px.insert(px.end(), {p.red, p.green, p.blue, p.alpha});
        }
    return px;
}

void PutBack(const std::vector<float>& px, kvhost::Image& image) {
    // i steps by four in the same row order as Interleaved. The host's pixel takes alpha first, so
    // px[i + 3] leads.
    size_t i = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x, i += 4) *image.pixel<kv::PixelF>(x, y) = {px[i + 3], px[i], px[i + 1], px[i + 2]};
}

// One sample of sRGB-encoded colour as linear light: an integer code of an
// opaque pixel by the table, anything else by the curve.
float SrgbSample(float v, float a, SampleType type) {
    if (a >= 1.f || a <= 0.f) {
        // Rounding recovers the file's integer code from the float: 128 / 255 is about 0.50196 and
        // gives 128 again. Values outside 0 to 1 match no code and fall through to the curve.
        if (type == SampleType::U8 && v >= 0.f && v <= 1.f) return Srgb8ToLinear(uint8_t(std::lround(v * 255.f)));
        if (type == SampleType::U16 && v >= 0.f && v <= 1.f) return Srgb16ToLinear(uint16_t(std::lround(v * 65535.f)));
        return float(SrgbDecode(double(v)));
    }
    // Once divided by alpha the value is no longer a code of the file, so the table does not
    // apply. 0.25 at alpha 0.5 decodes 0.5 to about 0.214 and returns about 0.107.
    return float(SrgbDecode(double(v) / double(a)) * double(a));
}

}  // namespace

void Linearise(kvhost::Image& image, bool alpha, SampleType type, const std::string& space, const std::string& ocio) {
    switch (CurveOf(space)) {
    case Curve::Linear: return;
    case Curve::Srgb: {
        const int threads = threads::ForPixels(0, int64_t(image.width()) * image.height());
        // Each call writes its own row only, so the rows can run in parallel without locks.
        threads::ParallelFor(image.height(), [&](int64_t y) {
            kv::PixelF* row = image.pixel<kv::PixelF>(0, int(y));
            for (int x = 0; x < image.width(); ++x) {
                kv::PixelF& p = row[x];
                // Without a meaningful alpha the pixel counts as opaque, which keeps integer
                // samples on the table.
                const float a = alpha ? p.alpha : 1.f;
                p.red = SrgbSample(p.red, a, type);
                p.green = SrgbSample(p.green, a, type);
                p.blue = SrgbSample(p.blue, a, type);
            }
        }, threads);
        return;
    }
    case Curve::Other: break;
    }
    std::vector<float> px = Interleaved(image);
    // An alpha index of -1 turns off the division and the multiplication.
    ConvertStraight(px, 4, alpha ? 3 : -1, space, "linear", ocio);
    PutBack(px, image);
}

std::shared_ptr<kvhost::Image> LinearCopy(const kvhost::Image& codes, bool alpha, const std::string& space,
                                          const std::string& ocio) {
    // Linearise writes PixelF values in place, so the codes are first spread into a new 32-bit
    // image; the source is left alone. U8 tells it that these floats are still 8-bit codes.
    auto image = std::make_shared<kvhost::Image>(codes.width(), codes.height(), 32);
    for (int y = 0; y < codes.height(); ++y)
        for (int x = 0; x < codes.width(); ++x) *image->pixel<kv::PixelF>(x, y) = kvhost::FloatPixel(*codes.pixel<kv::Pixel8>(x, y));
    Linearise(*image, alpha, SampleType::U8, space, ocio);
    return image;
}

void ConvertStraight(std::vector<float>& px, int channels, int alpha, const std::string& from, const std::string& to,
                     const std::string& ocio) {
    // Returns before any division, so pixels already in the right space keep their exact values.
    if (SameSpace(from, to)) return;
    Unassociate(px, channels, alpha);
    if (CurveOf(from) != Curve::Other && CurveOf(to) != Curve::Other) {  // sRGB and linear: the exact curves
        // The spaces differ and both are known curves, so one is sRGB and the other linear; from
        // alone gives the direction.
        const bool decode = CurveOf(from) == Curve::Srgb;
        // Alpha and channels past the third are left alone. Encoding first raises negative light
        // to 0, while decoding takes values as they are.
        for (size_t i = 0; i < px.size(); ++i)
            if (int(i % size_t(channels)) != alpha && int(i % size_t(channels)) < 3)
                px[i] = float(decode ? SrgbDecode(px[i]) : SrgbEncode(std::max(0.f, px[i])));
        Associate(px, channels, alpha);
        return;
    }
    InConfig(ocio, [&](const std::string& config) {
        ConvertColour(px.data(), px.size() / size_t(channels), channels, alpha, from, to, config);
    });
    Associate(px, channels, alpha);
}

// Unlike ConvertStraight it has no shortcut for equal spaces or exact curves: a display and view
// exist only in a configuration, so each call goes through one.
void DisplayStraight(std::vector<float>& px, int channels, int alpha, const std::string& from,
                     const std::string& display, const std::string& view, const std::string& looks,
                     const std::string& ocio) {
    Unassociate(px, channels, alpha);
    InConfig(ocio, [&](const std::string& config) {
        DisplayTransform(px.data(), px.size() / size_t(channels), channels, alpha, from, display, view, looks, config);
    });
    Associate(px, channels, alpha);
}

}  // namespace dcli
