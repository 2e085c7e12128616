/*
 * Converts between interleaved samples, float planes of one channel and the host's images, whose
 * pixels put alpha first. Planes are packed row by row, so pixel (x, y) sits at y * width + x.
 */
#include "cli/frames/planes.h"

namespace dcli {

Plane ChannelOf(const Raster& r, int c) {
    Plane v(size_t(r.width) * size_t(r.height));
    // The pointer starts at channel c of the first pixel and steps over whole pixels: with three
    // U16 channels, channel 1 is read at bytes 2, 8, 14 and so on. Rows must follow each other
    // without padding.
    const size_t bytes = SampleBytes(r.type), step = size_t(r.channels) * bytes;
    const unsigned char* p = r.pixels.data() + size_t(c) * bytes;
    for (size_t i = 0; i < v.size(); ++i, p += step) v[i] = DecodeSample(r.type, p);
    return v;
}

std::shared_ptr<kvhost::Image> MakeImage(int w, int h, int bits, const Plane& r, const Plane& g, const Plane& b,
                                         const Plane* a) {
    auto image = std::make_shared<kvhost::Image>(w, h, bits);
    auto to8 = [](float v) {
        uint8_t u;
        EncodeSample(SampleType::U8, v, &u);
        return u;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const float av = a ? (*a)[i] : 1.f;
            if (bits == 8)
                *image->pixel<kv::Pixel8>(x, y) = {to8(av), to8(r[i]), to8(g[i]), to8(b[i])};
            else
                *image->pixel<kv::PixelF>(x, y) = {av, r[i], g[i], b[i]};
        }
    return image;
}

std::vector<Plane> PlanesOf(const kvhost::Image& image) {
    const size_t n = size_t(image.width()) * size_t(image.height());
    std::vector<Plane> p(4, Plane(n));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const size_t i = size_t(y) * size_t(image.width()) + size_t(x);
            const kv::PixelF s = image.bits() == 8 ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y))
                                                   : *image.pixel<kv::PixelF>(x, y);
            p[0][i] = s.red, p[1][i] = s.green, p[2][i] = s.blue, p[3][i] = s.alpha;
        }
    return p;
}

std::array<FloatSamples, 4> ColourSamples(const kvhost::Image& image, ExrPartOut& part) {
    const int w = image.width(), h = image.height();
    if (image.bits() == 32) {
        const float* p = reinterpret_cast<const float*>(image.data());  // alpha, red, green, blue
        // The step between rows comes from the image, not from w * 4, so padding at a row's end is
        // skipped. The samples point into the image, which must outlive them.
        const size_t row = image.row_bytes() / sizeof(float);
        return {FloatSamples{p + 1, 4, row, w, h}, FloatSamples{p + 2, 4, row, w, h},
                FloatSamples{p + 3, 4, row, w, h}, FloatSamples{p + 0, 4, row, w, h}};
    }
    std::array<FloatSamples, 4> s;
    std::vector<Plane> planes = PlanesOf(image);
    for (size_t c = 0; c < 4; ++c) {
        // The samples only point at the plane, so the part shares its ownership; when the list
        // grows, the pointers move but the planes stay put.
        part.keep.push_back(std::make_shared<const Plane>(std::move(planes[c])));
        s[c] = SamplesOf(*part.keep.back(), w, h);
    }
    return s;
}

}  // namespace dcli
