// Frames in and out through the image library: colour channels to the host's
// ARGB images, a depth channel found by its usual names, outputs renamed
// into place.
#include "cli/image_io.h"

#include <Imath/half.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "cli/error.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

std::string JoinNames(const std::vector<std::string>& all) {
    std::string s;
    for (const std::string& r : all) s += (s.empty() ? "" : ", ") + r;
    return s.empty() ? "none" : s;
}

int IndexOf(const Raster& r, const std::string& name) {
    for (int c = 0; c < r.channels; ++c)
        if (r.names[size_t(c)] == name) return c;
    return -1;
}

float SampleAt(const Raster& r, size_t i) {
    const unsigned char* p = r.pixels.data() + i * SampleBytes(r.type);
    switch (r.type) {
    case SampleType::U8: return *p / 255.f;
    case SampleType::U16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.f;
    }
    case SampleType::Half: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        Imath::half h;
        h.setBits(v);
        return float(h);
    }
    case SampleType::Float: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
    return 0;
}

void PutSample(Raster& r, size_t i, float v) {
    unsigned char* p = r.pixels.data() + i * SampleBytes(r.type);
    const float c = std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f);
    switch (r.type) {
    case SampleType::U8: *p = uint8_t(c * 255.f + 0.5f); break;
    case SampleType::U16: {
        const uint16_t u = uint16_t(c * 65535.f + 0.5f);
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Half: {
        const uint16_t u = Imath::half(v).bits();
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Float: std::memcpy(p, &v, 4); break;
    }
}

// One channel of a raster as floats.
std::vector<float> ChannelOf(const Raster& r, int c) {
    std::vector<float> v(size_t(r.width) * size_t(r.height));
    for (size_t i = 0; i < v.size(); ++i) v[i] = SampleAt(r, i * size_t(r.channels) + size_t(c));
    return v;
}

// The depth channel of a file: the one asked for, else the first of the
// usual names; a depth file of one channel is depth whatever its name.
// Missing and not asked for: -1.
int FindDepth(const Raster& r, const std::string& path, const std::string& wanted, bool depth_file) {
    if (!wanted.empty()) {
        const int c = IndexOf(r, wanted);
        if (c >= 0) return c;
        throw Error(path, "no channel \"" + wanted + "\" (channels: " + JoinNames(r.names) + ")");
    }
    if (depth_file && r.channels == 1) return 0;
    for (const std::string& name : UsualDepthNames())
        if (const int c = IndexOf(r, name); c >= 0) return c;
    if (depth_file) {
        for (const char* name : {"Y", "R"})
            if (const int c = IndexOf(r, name); c >= 0) return c;
        throw Error(path, "no depth channel (channels: " + JoinNames(r.names) + ")");
    }
    return -1;
}

// Nearest-sample resampling: depth is never averaged across an edge.
std::vector<float> ResampleNearest(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
    std::vector<float> dst(size_t(dw) * size_t(dh));
    for (int y = 0; y < dh; ++y) {
        const int sy = std::min(sh - 1, int((int64_t(y) * 2 + 1) * sh / (int64_t(dh) * 2)));
        for (int x = 0; x < dw; ++x) {
            const int sx = std::min(sw - 1, int((int64_t(x) * 2 + 1) * sw / (int64_t(dw) * 2)));
            dst[size_t(y) * size_t(dw) + size_t(x)] = src[size_t(sy) * size_t(sw) + size_t(sx)];
        }
    }
    return dst;
}

void ReadDepth(Picture& pic, const Raster& own, const std::string& path, const DepthOptions& opt) {
    const int w = pic.image->width(), h = pic.image->height();
    Raster other;
    const Raster* in = &own;
    std::string from = path;
    if (!opt.file.empty()) {
        other = ReadRaster(opt.file);
        in = &other;
        from = opt.file;
    }
    const int c = FindDepth(*in, from, opt.channel, !opt.file.empty());
    if (c < 0) return;
    std::vector<float> depth = ChannelOf(*in, c);
    if (in->width != w || in->height != h) {
        if (!opt.resample)
            throw Error(from, "depth is " + std::to_string(in->width) + "x" + std::to_string(in->height) +
                                  " but the image is " + std::to_string(w) + "x" + std::to_string(h) +
                                  " (--resample-depth resamples it)");
        depth = ResampleNearest(depth, in->width, in->height, w, h);
    }
    if (opt.invert || opt.range) {
        const double near = opt.range ? opt.range->first : 0.0;
        const double far = opt.range ? opt.range->second : 1.0;
        for (float& d : depth) {
            const double v = opt.invert ? 1.0 - d : double(d);
            d = float(near + v * (far - near));
        }
    }
    pic.depth = std::move(depth);
    pic.depth_source = from + ": " + in->names[size_t(c)];
}

}  // namespace

const std::vector<std::string>& UsualDepthNames() {
    static const std::vector<std::string> names = {
        "Z", "depth.Z", "Depth.Z", "depth.V", "Depth.V", "depth.R", "Depth.R",
        "depth", "Depth", "zdepth", "ZDepth", "z"};
    return names;
}

Picture ReadPicture(const std::string& path, const DepthOptions& depth, int bits) {
    const Raster in = ReadRaster(path);
    const int w = in.width, h = in.height, nch = in.channels;
    int r = IndexOf(in, "R"), g = IndexOf(in, "G"), b = IndexOf(in, "B");
    if (r < 0 || g < 0 || b < 0) {
        const int y = IndexOf(in, "Y");
        if (y >= 0 || nch < 3) {
            r = g = b = std::max(y, 0);
        } else {
            r = 0, g = 1, b = 2;
        }
    }
    const int a = in.alpha >= 0 ? in.alpha : IndexOf(in, "A");

    Picture pic;
    pic.type = in.type;
    pic.has_alpha = a >= 0;
    if (bits == 0) bits = pic.type == SampleType::U8 ? 8 : 32;
    pic.image = std::make_shared<kvhost::Image>(w, h, bits);
    auto to8 = [](float v) { return uint8_t(std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f) * 255.f + 0.5f); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t(y) * size_t(w) + size_t(x)) * size_t(nch);
            if (bits == 8 && in.type == SampleType::U8) {
                const uint8_t* s = &in.pixels[i];
                *pic.image->pixel<kv::Pixel8>(x, y) = {a >= 0 ? s[a] : uint8_t(255), s[r], s[g], s[b]};
                continue;
            }
            const float av = a >= 0 ? SampleAt(in, i + size_t(a)) : 1.f;
            const float rv = SampleAt(in, i + size_t(r)), gv = SampleAt(in, i + size_t(g)),
                        bv = SampleAt(in, i + size_t(b));
            if (bits == 8)
                *pic.image->pixel<kv::Pixel8>(x, y) = {to8(av), to8(rv), to8(gv), to8(bv)};
            else
                *pic.image->pixel<kv::PixelF>(x, y) = {av, rv, gv, bv};
        }
    ReadDepth(pic, in, path, depth);
    return pic;
}

std::string CanonicalPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

namespace {

std::atomic<unsigned> temp_counter{0};

SampleType OutputType(SampleType t, const std::string& format) {
    const bool exr = format == "openexr";
    const bool ints_only = format == "png" || format == "jpeg" || format == "bmp" || format == "targa";
    switch (t) {
    case SampleType::U8: return exr ? SampleType::Half : SampleType::U8;
    case SampleType::U16: return exr ? SampleType::Half : SampleType::U16;
    case SampleType::Half: return ints_only ? SampleType::U16 : SampleType::Half;
    case SampleType::Float: return ints_only ? SampleType::U16 : SampleType::Float;
    }
    return SampleType::Float;
}

}  // namespace

void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha, SampleType type,
                  const std::vector<float>* depth) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(path, "folder " + dir.string() + " does not exist");
    const std::string format = OutputFormatOf(path);
    if (format.empty()) throw Error(path, "cannot write this kind of file (use .exr, .png or .tif)");
    const bool with_z = depth && format == "openexr" && depth->size() == size_t(image.width()) * size_t(image.height());
    Raster r;
    r.width = image.width();
    r.height = image.height();
    r.channels = (alpha ? 4 : 3) + (with_z ? 1 : 0);
    r.names = {"R", "G", "B"};
    if (alpha) r.names.push_back("A");
    if (with_z) r.names.push_back("Z");
    r.alpha = alpha ? 3 : -1;
    r.type = with_z ? SampleType::Float : OutputType(type, format);
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const size_t nch = size_t(r.channels);
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            float px[5];
            if (image.bits() == 8) {
                const kv::Pixel8& p = *image.pixel<kv::Pixel8>(x, y);
                px[0] = p.red / 255.f, px[1] = p.green / 255.f, px[2] = p.blue / 255.f, px[3] = p.alpha / 255.f;
            } else {
                const kv::PixelF& p = *image.pixel<kv::PixelF>(x, y);
                px[0] = p.red, px[1] = p.green, px[2] = p.blue, px[3] = p.alpha;
            }
            if (with_z) px[nch - 1] = (*depth)[size_t(y) * size_t(r.width) + size_t(x)];
            for (size_t c = 0; c < nch; ++c) {
                const size_t i = (size_t(y) * size_t(r.width) + size_t(x)) * nch + c;
                PutSample(r, i, px[c]);
            }
        }
    const std::string temp = (dir / ("." + target.filename().string() + ".part-" + std::to_string(getpid()) +
                                     "-" + std::to_string(temp_counter++)))
                                 .string();
    try {
        WriteRaster(temp, path, format, r, {});
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw Error(path, "cannot put the finished file in place: " + ec.message());
    }
}

}  // namespace dcli
