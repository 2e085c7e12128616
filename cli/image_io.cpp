// Frames in and out: colour channels to the host's ARGB images, a depth
// channel found by its usual names, outputs renamed into place. PNG and TIFF
// come through the command's own codecs (raster.h); OpenEXR and every other
// kind through the image library's module, loaded when first needed.
#include "cli/image_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

// The half type's conversions inline, with no table from a library.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include "cli/codecs.h"
#include "cli/error.h"
#include "cli/image_module.h"
#include "cli/raster.h"
#include "cli/threads.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// Some codecs under the image library print their own complaints about a
// damaged file to standard error; while any read runs, that descriptor goes
// to /dev/null, and the command says what went wrong in its own words.
class QuietStderr {
public:
    QuietStderr() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ > 0) return;
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ > 0 || saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline int saved_ = -1;
};

// ---- where pixels come from: a picture our codecs read whole, or a file
// the image library's module reads part by part (OpenEXR). Kept apart from
// the colour and depth finding below, which sees only parts and channels.

// A decoded picture may take at most half of the machine's memory.
RasterLimits DefaultLimits() {
    RasterLimits l;
    l.max_bytes = DefaultMemoryLimit();
    return l;
}

class ImageSource {
public:
    // A file that is missing or cannot be read is no OpenEXR file, and
    // ReadRaster names its problem.
    explicit ImageSource(const std::string& path) {
        if (IsOpenExrFile(path)) {
            module_ = std::make_unique<ModuleInput>(path);
            parts_ = module_->parts();
            return;
        }
        raster_ = ReadRaster(path, DefaultLimits());
        ModulePart p;
        p.width = raster_.width;
        p.height = raster_.height;
        p.alpha = raster_.alpha;
        p.encoding = raster_.encoding;
        for (int c = 0; c < raster_.channels; ++c)
            p.channels.push_back({c < int(raster_.names.size()) ? raster_.names[size_t(c)] : "", raster_.type});
        parts_.push_back(std::move(p));
    }
    const std::vector<ModulePart>& parts() const { return parts_; }
    // Channels [begin, end) of a part, as U8 (only from an 8-bit part) or Float.
    bool Read(int part, int begin, int end, SampleType type, void* out) {
        std::string error;
        if (module_) return module_->Read(part, begin, end, type, out, &error);
        if (part != 0) return false;
        if (type == SampleType::Float) {
            RasterToFloat(raster_, begin, end, static_cast<float*>(out));
            return true;
        }
        if (type != raster_.type || type != SampleType::U8) return false;
        const size_t n = size_t(raster_.width) * size_t(raster_.height), nch = size_t(raster_.channels);
        auto* dst = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i)
            for (int c = begin; c < end; ++c) *dst++ = raster_.pixels[i * nch + size_t(c)];
        return true;
    }

private:
    std::unique_ptr<ModuleInput> module_;
    Raster raster_;
    std::vector<ModulePart> parts_;
};

int IndexOf(const ModulePart& part, const char* name) {
    for (size_t c = 0; c < part.channels.size(); ++c)
        if (part.channels[c].name == name) return int(c);
    return -1;
}

// ---- colour and depth

struct ChannelRef {
    int subimage = -1;
    int channel = -1;
    int width = 0, height = 0;
    std::string name;
};

// Every channel of every part, by its full name ("part.channel" when the
// part carries a name the channel does not already start with).
std::vector<ChannelRef> ListChannels(const ImageSource& in) {
    std::vector<ChannelRef> all;
    for (size_t s = 0; s < in.parts().size(); ++s) {
        const ModulePart& p = in.parts()[s];
        for (size_t c = 0; c < p.channels.size(); ++c) {
            std::string name = p.channels[c].name;
            if (!p.name.empty() && s > 0 && name.rfind(p.name + ".", 0) != 0) name = p.name + "." + name;
            all.push_back({int(s), int(c), p.width, p.height, name});
        }
    }
    return all;
}

std::string JoinNames(const std::vector<ChannelRef>& all) {
    std::string s;
    for (const ChannelRef& r : all) s += (s.empty() ? "" : ", ") + r.name;
    return s.empty() ? "none" : s;
}

// The depth channel of a file: the one asked for, else the first of the
// usual names; a depth file of one channel is depth whatever its name.
// Missing and not asked for: nullopt.
std::optional<ChannelRef> FindDepth(const ImageSource& in, const std::string& path,
                                    const std::string& wanted, bool depth_file) {
    const std::vector<ChannelRef> all = ListChannels(in);
    auto find = [&](const std::string& name) -> std::optional<ChannelRef> {
        for (const ChannelRef& r : all)
            if (r.name == name) return r;
        return std::nullopt;
    };
    if (!wanted.empty()) {
        if (auto r = find(wanted)) return r;
        throw Error(path, "no channel \"" + wanted + "\" (channels: " + JoinNames(all) + ")");
    }
    if (depth_file && all.size() == 1) return all.front();
    for (const std::string& name : UsualDepthNames())
        if (auto r = find(name)) return r;
    if (depth_file) {
        for (const char* name : {"Y", "R"})
            if (auto r = find(name)) return r;
        throw Error(path, "no depth channel (channels: " + JoinNames(all) + ")");
    }
    return std::nullopt;
}

std::vector<float> ReadChannel(ImageSource& in, const std::string& path, const ChannelRef& r) {
    CheckRasterSize(path, uint64_t(std::max(r.width, 0)), uint64_t(std::max(r.height, 0)), 1, SampleType::Float,
                    DefaultLimits());
    std::vector<float> v(size_t(r.width) * size_t(r.height));
    if (!in.Read(r.subimage, r.channel, r.channel + 1, SampleType::Float, v.data()))
        throw Error(path, "truncated or damaged image data");
    return v;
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

// The first part's channels as already read: depth found there is taken
// from them rather than decoded a second time.
struct FirstPart {
    const std::vector<float>* values = nullptr;  // width * height * channels, interleaved
    int channels = 0;
};

void ReadDepth(Picture& pic, ImageSource& own, const std::string& path, const DepthOptions& opt,
               FirstPart first, std::unique_ptr<ImageSource> other) {
    const int w = pic.image->width(), h = pic.image->height();
    ImageSource* in = other ? other.get() : &own;
    const std::string from = other ? opt.file : path;
    const std::optional<ChannelRef> ref = FindDepth(*in, from, opt.channel, !opt.file.empty());
    if (!ref) return;
    std::vector<float> depth;
    if (in == &own && ref->subimage == 0 && first.values) {
        depth.resize(size_t(ref->width) * size_t(ref->height));
        for (size_t i = 0; i < depth.size(); ++i)
            depth[i] = (*first.values)[i * size_t(first.channels) + size_t(ref->channel)];
    } else {
        depth = ReadChannel(*in, from, *ref);
    }
    if (ref->width != w || ref->height != h) {
        if (!opt.resample)
            throw Error(from, "depth is " + std::to_string(ref->width) + "x" + std::to_string(ref->height) +
                                  " but the image is " + std::to_string(w) + "x" + std::to_string(h) +
                                  " (--resample-depth resamples it)");
        depth = ResampleNearest(depth, ref->width, ref->height, w, h);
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
    pic.depth_source = from + ": " + ref->name;
}

}  // namespace

const std::vector<std::string>& UsualDepthNames() {
    static const std::vector<std::string> names = {
        "Z", "depth.Z", "Depth.Z", "depth.V", "Depth.V", "depth.R", "Depth.R",
        "depth", "Depth", "zdepth", "ZDepth", "z"};
    return names;
}

Picture ReadPicture(const std::string& path, const DepthOptions& depth, int bits) {
    const QuietStderr quiet;
    // A depth file of its own is opened and decoded while the colour is,
    // when the thread budget leaves the codecs more than their caller's
    // thread (a single frame; a sequence already runs a frame per thread).
    std::future<std::unique_ptr<ImageSource>> depth_source;
    if (!depth.file.empty())
        depth_source = std::async(CodecThreads() > 1 ? std::launch::async : std::launch::deferred,
                                  [&depth] { return std::make_unique<ImageSource>(depth.file); });
    // (Should the colour fail, the depth's read ends as its future goes.)
    const auto in = std::make_unique<ImageSource>(path);
    if (in->parts().empty()) throw Error(path, "not an image file (or of a kind this program cannot read)");
    const ModulePart& part = in->parts().front();
    const int w = part.width, h = part.height, nch = int(part.channels.size());
    if (w <= 0 || h <= 0 || nch <= 0) throw Error(path, "an image with no pixels");
    // What the header asks for, checked before anything is allocated: the
    // host's image (four floats a pixel) and the float path's read of every channel.
    CheckRasterSize(path, uint64_t(w), uint64_t(h), uint64_t(nch) + 4, SampleType::Float, DefaultLimits());

    int r = IndexOf(part, "R"), g = IndexOf(part, "G"), b = IndexOf(part, "B");
    if (r < 0 || g < 0 || b < 0) {
        const int y = IndexOf(part, "Y");
        if (y >= 0 || nch < 3) {
            r = g = b = std::max(y, 0);
        } else {
            r = 0, g = 1, b = 2;
        }
    }
    int a = part.alpha >= 0 ? part.alpha : IndexOf(part, "A");

    Picture pic;
    pic.type = part.channels[size_t(r)].type;
    pic.has_alpha = a >= 0;
    if (bits == 0) bits = pic.type == SampleType::U8 ? 8 : 32;
    pic.image = std::make_shared<kvhost::Image>(w, h, bits);

    const size_t n = size_t(w) * size_t(h) * size_t(nch);
    std::vector<float> all;  // the float path's read of every channel
    if (bits == 8 && pic.type == SampleType::U8) {
        std::vector<uint8_t> buf(n);
        if (!in->Read(0, 0, nch, SampleType::U8, buf.data())) throw Error(path, "truncated or damaged image data");
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
                *pic.image->pixel<kv::Pixel8>(x, y) = {a >= 0 ? s[a] : uint8_t(255), s[r], s[g], s[b]};
            }
    } else {
        std::vector<float>& buf = all;
        buf.resize(n);
        if (!in->Read(0, 0, nch, SampleType::Float, buf.data())) throw Error(path, "truncated or damaged image data");
        auto to8 = [](float v) {
            return uint8_t(std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f) * 255.f + 0.5f);
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* s = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
                const float av = a >= 0 ? s[a] : 1.f;
                if (bits == 8)
                    *pic.image->pixel<kv::Pixel8>(x, y) = {to8(av), to8(s[r]), to8(s[g]), to8(s[b])};
                else
                    *pic.image->pixel<kv::PixelF>(x, y) = {av, s[r], s[g], s[b]};
            }
    }
    ReadDepth(pic, *in, path, depth, {all.empty() ? nullptr : &all, nch},
              depth_source.valid() ? depth_source.get() : nullptr);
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
    // TIFF files have always been written as float for half.
    case SampleType::Half: return ints_only ? SampleType::U16 : format == "tiff" ? SampleType::Float : SampleType::Half;
    case SampleType::Float: return ints_only ? SampleType::U16 : SampleType::Float;
    }
    return SampleType::Float;
}

// A float value as an integer sample, rounded and clamped as the image
// library converts them.
template <class T>
T Quantize(float v) {
    constexpr float max = float(std::numeric_limits<T>::max());
    return v == v ? T(std::clamp(v * max + 0.5f, 0.f, max)) : T(0);
}

// R, G, B, A of a pixel of the host's image, 0..1 at 8 bits.
void PixelAsFloat(const kvhost::Image& image, int x, int y, float v[4]) {
    if (image.bits() == 8) {
        const kv::Pixel8& p = *image.pixel<kv::Pixel8>(x, y);
        v[0] = p.red / 255.f, v[1] = p.green / 255.f, v[2] = p.blue / 255.f, v[3] = p.alpha / 255.f;
    } else {
        const kv::PixelF& p = *image.pixel<kv::PixelF>(x, y);
        v[0] = p.red, v[1] = p.green, v[2] = p.blue, v[3] = p.alpha;
    }
}

// The host's image as a picture of our codecs, in the file's sample type.
Raster RasterOf(const kvhost::Image& image, bool alpha, SampleType type) {
    Raster r;
    r.width = image.width();
    r.height = image.height();
    r.channels = alpha ? 4 : 3;
    r.type = type;
    r.names = {"R", "G", "B"};
    if (alpha) r.names.push_back("A");
    r.alpha = alpha ? 3 : -1;
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const size_t nch = size_t(r.channels);
    for (int y = 0; y < r.height; ++y) {
        unsigned char* row = r.pixels.data() + size_t(y) * r.RowBytes();
        for (int x = 0; x < r.width; ++x) {
            if (image.bits() == 8 && type == SampleType::U8) {
                const kv::Pixel8& p = *image.pixel<kv::Pixel8>(x, y);
                const uint8_t v[4] = {p.red, p.green, p.blue, p.alpha};
                std::memcpy(row + size_t(x) * nch, v, nch);
                continue;
            }
            float v[4];
            PixelAsFloat(image, x, y, v);
            for (size_t c = 0; c < nch; ++c) {
                unsigned char* d = row + (size_t(x) * nch + c) * SampleBytes(type);
                switch (type) {
                case SampleType::U8: *d = Quantize<uint8_t>(v[c]); break;
                case SampleType::U16: {
                    const uint16_t q = Quantize<uint16_t>(v[c]);
                    std::memcpy(d, &q, 2);
                    break;
                }
                case SampleType::Half: {
                    const uint16_t h = imath_float_to_half(v[c]);
                    std::memcpy(d, &h, 2);
                    break;
                }
                case SampleType::Float: std::memcpy(d, &v[c], 4); break;
                }
            }
        }
    }
    return r;
}

// Through the image library's module: OpenEXR (with depth as a float Z
// channel) and the kinds the command has no codec for.
void WriteThroughModule(const std::string& temp, const std::string& path, const std::string& format,
                        const kvhost::Image& image, bool alpha, SampleType type, const std::vector<float>* depth) {
    const dfo_image_module_api& api = ImageModule(path);
    const int w = image.width(), h = image.height();
    const bool with_z = depth && format == "openexr" && depth->size() == size_t(w) * size_t(h);
    const int nch = (alpha ? 4 : 3) + (with_z ? 1 : 0);
    std::vector<const char*> names = {"R", "G", "B"};
    if (alpha) names.push_back("A");
    std::vector<int> types(names.size(), int(OutputType(type, format)));
    if (with_z) {
        names.push_back("Z");
        types.push_back(DFO_FLOAT);  // depth keeps full precision
    }

    std::vector<float> buf(size_t(w) * size_t(h) * size_t(nch));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* d = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
            float px[4];
            PixelAsFloat(image, x, y, px);
            std::copy(px, px + (alpha ? 4 : 3), d);
            if (with_z) d[nch - 1] = (*depth)[size_t(y) * size_t(w) + size_t(x)];
        }
    char err[512] = "";
    if (!api.write(temp.c_str(), format.c_str(), w, h, nch, names.data(), types.data(), alpha ? 3 : -1,
                   with_z ? nch - 1 : -1, buf.data(), err, sizeof err))
        throw Error(path, err);
}

}  // namespace

std::string CheckOutputKind(const std::string& path) {
    const std::string format = OutputFormatOf(path);
    if (format.empty()) {
        if (!fs::path(path).extension().empty()) ImageModule(path);  // a missing module says so itself
        throw Error(path, "cannot write this kind of file (use .exr, .png or .tif)");
    }
    return format;
}

void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha, SampleType type,
                  const std::vector<float>* depth, const RasterWriteOptions& options) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(path, "folder " + dir.string() + " does not exist");
    const std::string format = CheckOutputKind(path);
    const std::string temp = (dir / ("." + target.filename().string() + ".part-" + std::to_string(getpid()) +
                                     "-" + std::to_string(temp_counter++)))
                                 .string();
    try {
        if (format == "png" || format == "tiff")
            WriteRaster(temp, path, format, RasterOf(image, alpha, OutputType(type, format)), options);
        else
            WriteThroughModule(temp, path, format, image, alpha, type, depth);
        // On the disk before it takes the output's name (our codecs sync
        // their files themselves).
        const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            const int e = errno;
            if (fd >= 0) close(fd);
            throw Error(path, std::string("writing failed: ") + std::strerror(e));
        }
        close(fd);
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
