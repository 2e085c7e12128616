// Frames in and out through the image library: colour channels to the host's
// ARGB images, a depth channel found by its usual names, outputs renamed
// into place.
#include "cli/image_io.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cli/error.h"
#include "cli/files.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// Some codecs under the image library print their own complaints about a
// damaged file to standard error; while any read runs, that descriptor goes
// to /dev/null, and the command says what went wrong in its own words.
class QuietStderr {
public:
    // The first live object redirects the descriptor and the last one restores it; those in
    // between only count. Descriptor 2 belongs to the whole process, so reads on several threads
    // have to share one redirection.
    QuietStderr() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ > 0) return;
        // Text already buffered goes out to the real standard error before the descriptor changes
        // under it.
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
        // Flushed while the descriptor still points at /dev/null, or complaints buffered during
        // the read would appear after the restore.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    // The mutex guards both the count and the saved descriptor, so a redirection and a restore
    // cannot interleave.
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline int saved_ = -1;
};

// Drops the library's pending error text, so it is never printed at exit.
std::string TakeError(OIIO::ImageInput* in = nullptr) {
    // Reading an error is what clears it, so both the reader's own text and the library's global
    // text are fetched before one is chosen. The reader's wins when it is not empty.
    std::string e = in ? in->geterror() : std::string();
    std::string g = OIIO::geterror();
    return e.empty() ? g : e;
}

// Checks that a path names a readable regular file.
void CheckReadable(const std::string& path) {
    // With an error code, status reports a missing path in its result instead of throwing a
    // filesystem exception, so the caller gets an Error with the path in it.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw Error(path, "no such file");
    if (fs::is_directory(st)) throw Error(path, "is a folder, not an image");
    // Status says nothing of whether this user may read the file; opening it does, and errno then
    // gives the reason.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
}

// Checks the path first, so a missing file or a folder gets its own message and a failure of the
// library's open can be put down to the file's kind. The library's text is dropped in favour of
// that message.
std::unique_ptr<OIIO::ImageInput> OpenImage(const std::string& path) {
    CheckReadable(path);
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        TakeError();
        throw Error(path, "not an image file (or of a kind this program cannot read)");
    }
    return in;
}

// Any type not listed, such as 32-bit integers or doubles, counts as Float, the widest of the
// four.
SampleType TypeOf(OIIO::TypeDesc t) {
    if (t == OIIO::TypeDesc::UINT8) return SampleType::U8;
    if (t == OIIO::TypeDesc::UINT16) return SampleType::U16;
    if (t == OIIO::TypeDesc::HALF) return SampleType::Half;
    return SampleType::Float;
}

// The match is exact, including case; -1 means the part has no such channel.
int IndexOf(const OIIO::ImageSpec& ispec, const char* name) {
    for (int c = 0; c < ispec.nchannels; ++c)
        if (ispec.channelnames[size_t(c)] == name) return c;
    return -1;
}

// The channel index counts within its own subimage, and the size is that part's, which can differ
// from the first part's.
struct ChannelRef {
    int subimage = -1;
    int channel = -1;
    int width = 0, height = 0;
    std::string name;
};

// Every channel of every part, by its full name ("part.channel" when the
// part carries a name the channel does not already start with).
std::vector<ChannelRef> ListChannels(OIIO::ImageInput& in) {
    std::vector<ChannelRef> all;
    // The loop ends when the seek fails past the last part. That failure leaves an error text
    // behind, which is cleared below before the reader goes back to the first part.
    for (int s = 0; in.seek_subimage(s, 0); ++s) {
        const OIIO::ImageSpec& ispec = in.spec();
        const std::string part = ispec.get_string_attribute("name");
        for (int c = 0; c < ispec.nchannels; ++c) {
            std::string name = ispec.channelnames[size_t(c)];
            // Channels of the first part keep their bare names. In a later part named "depth", a
            // channel "Z" is listed as "depth.Z", while one already called "depth.Z" is left
            // alone.
            if (!part.empty() && s > 0 && name.rfind(part + ".", 0) != 0) name = part + "." + name;
            all.push_back({s, c, ispec.width, ispec.height, name});
        }
    }
    TakeError(&in);
    in.seek_subimage(0, 0);
    return all;
}

// Makes the channel list for error messages, such as "R, G, B, Z", or "none" for an empty list.
std::string JoinNames(const std::vector<ChannelRef>& all) {
    std::string s;
    for (const ChannelRef& r : all) s += (s.empty() ? "" : ", ") + r.name;
    return s.empty() ? "none" : s;
}

// The depth channel of a file: the one asked for, else the first of the
// usual names; a depth file of one channel is depth whatever its name.
// Missing and not asked for: nullopt.
std::optional<ChannelRef> FindDepth(OIIO::ImageInput& in, const std::string& path,
                                    const std::string& wanted, bool depth_file) {
    const std::vector<ChannelRef> all = ListChannels(in);
    // Parts are listed in file order, so when two channels share a full name the earlier one is
    // taken.
    auto find = [&](const std::string& name) -> std::optional<ChannelRef> {
        for (const ChannelRef& r : all)
            if (r.name == name) return r;
        return std::nullopt;
    };
    // A requested name is binding: if it is absent this throws, even for a depth file with a
    // single channel, and no usual name is tried instead.
    if (!wanted.empty()) {
        if (auto r = find(wanted)) return r;
        throw Error(path, "no channel \"" + wanted + "\" (channels: " + JoinNames(all) + ")");
    }
    if (depth_file && all.size() == 1) return all.front();
    // The order of the names decides, not the order in the file: "Z" beats "depth.Z" even if the
    // latter comes first.
    for (const std::string& name : UsualDepthNames())
        if (auto r = find(name)) return r;
    if (depth_file) {
        // Only a separate depth file falls back to Y or R; in the input itself these are picture
        // channels, and taking them as depth would be wrong.
        for (const char* name : {"Y", "R"})
            if (auto r = find(name)) return r;
        throw Error(path, "no depth channel (channels: " + JoinNames(all) + ")");
    }
    return std::nullopt;
}

// Reads one channel as floats: the range given to the library is half open, from the channel up to
// but not including the next. Stored integers arrive scaled, so an 8-bit 255 becomes 1.0.
std::vector<float> ReadChannel(OIIO::ImageInput& in, const std::string& path, const ChannelRef& r) {
    std::vector<float> v(size_t(r.width) * size_t(r.height));
    if (!in.read_image(r.subimage, 0, r.channel, r.channel + 1, OIIO::TypeDesc::FLOAT, v.data())) {
        TakeError(&in);
        throw Error(path, "truncated or damaged image data");
    }
    return v;
}

// Nearest-sample resampling: depth is never averaged across an edge.
std::vector<float> ResampleNearest(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
    std::vector<float> dst(size_t(dw) * size_t(dh));
    for (int y = 0; y < dh; ++y) {
        // Takes the source row under the centre of the output row, in integers: floor((2y + 1) *
        // sh / (2 * dh)). Going from 4 rows to 2, y = 0 gives 4 / 4 = 1 and y = 1 gives 12 / 4 =
        // 3. The 64-bit product avoids overflow on large pictures.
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
    // Null when the picture took the 8-bit path; the depth is then decoded from the file as
    // floats, not taken from values cut to 8 bits.
    const std::vector<float>* values = nullptr;  // width * height * channels, interleaved
    int channels = 0;
};

// Expects pic.image to be set, as its size is the one the depth must match. The depth is found,
// read, resized if allowed, then mapped to its range, and stored in pic only at the end.
void ReadDepth(Picture& pic, OIIO::ImageInput& own, const std::string& path, const DepthOptions& opt,
               FirstPart first) {
    const int w = pic.image->width(), h = pic.image->height();
    std::unique_ptr<OIIO::ImageInput> other;
    OIIO::ImageInput* in = &own;
    std::string from = path;
    if (!opt.file.empty()) {
        other = OpenImage(opt.file);
        in = other.get();
        from = opt.file;
    }
    const std::optional<ChannelRef> ref = FindDepth(*in, from, opt.channel, !opt.file.empty());
    // No depth is not an error here: pic.depth and pic.depth_source stay empty.
    if (!ref) return;
    std::vector<float> depth;
    // The values already read cover just the first part of the input itself, so a separate file or
    // a later part needs its own read.
    if (in == &own && ref->subimage == 0 && first.values) {
        depth.resize(size_t(ref->width) * size_t(ref->height));
        // Steps through interleaved pixels: with 5 channels and depth in channel 4, pixel 2 is at
        // 2 * 5 + 4 = 14.
        for (size_t i = 0; i < depth.size(); ++i)
            depth[i] = (*first.values)[i * size_t(first.channels) + size_t(ref->channel)];
    } else {
        depth = ReadChannel(*in, from, *ref);
    }
    // A depth channel in another part of the same file can differ in size too, so this check is
    // not just for separate files.
    if (ref->width != w || ref->height != h) {
        if (!opt.resample)
            throw Error(from, "depth is " + std::to_string(ref->width) + "x" + std::to_string(ref->height) +
                                  " but the image is " + std::to_string(w) + "x" + std::to_string(h) +
                                  " (--resample-depth resamples it)");
        depth = ResampleNearest(depth, ref->width, ref->height, w, h);
    }
    // Inversion comes before the range, so a stored 1 lands on near. With range 2,10 and
    // inversion, a stored 0.75 becomes 0.25, then 2 + 0.25 * 8 = 4. Without a range, 0 and 1 leave
    // the value as it is.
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

// Matching is case-sensitive, hence the separate spellings. Adding a name changes which channel
// wins in files that hold several, so its place in the list matters.
const std::vector<std::string>& UsualDepthNames() {
    static const std::vector<std::string> names = {
        "Z", "depth.Z", "Depth.Z", "depth.V", "Depth.V", "depth.R", "Depth.R",
        "depth", "Depth", "zdepth", "ZDepth", "z"};
    return names;
}

Picture ReadPicture(const std::string& path, const DepthOptions& depth, int bits) {
    // Declared first so that it is destroyed last, after the reader has closed; codec messages on
    // closing are silenced too.
    const QuietStderr quiet;
    auto in = OpenImage(path);
    const OIIO::ImageSpec ispec = in->spec();
    const int w = ispec.width, h = ispec.height, nch = ispec.nchannels;
    if (w <= 0 || h <= 0 || nch <= 0) throw Error(path, "an image with no pixels");

    int r = IndexOf(ispec, "R"), g = IndexOf(ispec, "G"), b = IndexOf(ispec, "B");
    // Without a full R, G, B set, a Y channel, or channel 0 of a file with one or two channels,
    // fills all three as grey. Otherwise the first three channels are taken in order.
    if (r < 0 || g < 0 || b < 0) {
        const int y = IndexOf(ispec, "Y");
        if (y >= 0 || nch < 3) {
            r = g = b = std::max(y, 0);
        } else {
            r = 0, g = 1, b = 2;
        }
    }
    int a = ispec.alpha_channel >= 0 ? ispec.alpha_channel : IndexOf(ispec, "A");

    Picture pic;
    // The red channel's format stands for the whole colour, so a depth channel stored as float
    // does not change the type of a half picture.
    pic.type = TypeOf(ispec.channelformat(r));
    pic.has_alpha = a >= 0;
    if (bits == 0) bits = pic.type == SampleType::U8 ? 8 : 32;
    pic.image = std::make_shared<kvhost::Image>(w, h, bits);

    const size_t n = size_t(w) * size_t(h) * size_t(nch);
    std::vector<float> all;  // the float path's read of every channel
    // Bytes are copied unconverted only if both the file and the requested image are 8-bit; every
    // other pairing goes through floats.
    if (bits == 8 && pic.type == SampleType::U8) {
        std::vector<uint8_t> buf(n);
        if (!in->read_image(0, 0, 0, nch, OIIO::TypeDesc::UINT8, buf.data())) {
            TakeError(in.get());
            throw Error(path, "truncated or damaged image data");
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // A pixel's channels lie side by side, so r, g, b and a index straight into it
                // whatever their order in the file. A missing alpha becomes opaque.
                const uint8_t* s = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
                *pic.image->pixel<kv::Pixel8>(x, y) = {a >= 0 ? s[a] : uint8_t(255), s[r], s[g], s[b]};
            }
    } else {
        std::vector<float>& buf = all;
        buf.resize(n);
        if (!in->read_image(0, 0, 0, nch, OIIO::TypeDesc::FLOAT, buf.data())) {
            TakeError(in.get());
            throw Error(path, "truncated or damaged image data");
        }
        // NaN is replaced first, since clamp would pass it through and its conversion to an
        // integer is undefined. Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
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
    ReadDepth(pic, *in, path, depth, {all.empty() ? nullptr : &all, nch});
    return pic;
}

// The weak form accepts a path whose last parts do not exist yet, as with an output still to be
// written. On an error the path comes back unchanged.
std::string CanonicalPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

namespace {

// OpenEXR has no 8-bit or 16-bit integer channels, so those become half; the formats marked as
// integer only get 16-bit for half and float.
OIIO::TypeDesc OutputType(SampleType t, const std::string& format) {
    const bool exr = format == "openexr";
    const bool ints_only = format == "png" || format == "jpeg" || format == "bmp" || format == "targa";
    switch (t) {
    case SampleType::U8: return exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8;
    case SampleType::U16: return exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT16;
    case SampleType::Half: return ints_only ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::HALF;
    case SampleType::Float: return ints_only ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

}  // namespace

void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha, SampleType type,
                  const std::vector<float>* depth) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(path, "folder " + dir.string() + " does not exist");
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        TakeError();
        throw Error(path, "cannot write this kind of file (use .exr, .png or .tif)");
    }
    const std::string format = out->format_name();
    const int w = image.width(), h = image.height();
    // A depth of another size, or a format other than OpenEXR, leaves the Z channel out and the
    // colour is written alone.
    const bool with_z = depth && format == "openexr" && depth->size() == size_t(w) * size_t(h);
    const int nch = (alpha ? 4 : 3) + (with_z ? 1 : 0);
    OIIO::ImageSpec ispec(w, h, nch, OutputType(type, format));
    ispec.channelnames = {"R", "G", "B"};
    if (alpha) ispec.channelnames.push_back("A");
    ispec.alpha_channel = alpha ? 3 : -1;
    // No time stamp: the same frame gives the same bytes whenever and wherever it is written
    // (the library stamps EXR and TIFF files with the time unless told a DateTime).
    ispec.attribute("DateTime", "");
    if (with_z) {
        ispec.channelnames.push_back("Z");
        ispec.z_channel = nch - 1;
        // Formats are set per channel once Z is present: RGBA with half colour gives four halves
        // and a float.
        ispec.channelformats.assign(size_t(nch), ispec.format);
        ispec.channelformats.back() = OIIO::TypeDesc::FLOAT;  // depth keeps full precision
    }

    // Pixels are gathered as floats whatever the image's depth, and the library converts them to
    // the types in the spec while writing.
    std::vector<float> buf(size_t(w) * size_t(h) * size_t(nch));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* d = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
            float px[4];
            if (image.bits() == 8) {
                const kv::Pixel8& p = *image.pixel<kv::Pixel8>(x, y);
                // Images hold alpha first, while the file wants it after the colour; 8-bit values
                // are brought to 0..1.
                px[0] = p.red / 255.f, px[1] = p.green / 255.f, px[2] = p.blue / 255.f, px[3] = p.alpha / 255.f;
            } else {
                const kv::PixelF& p = *image.pixel<kv::PixelF>(x, y);
                px[0] = p.red, px[1] = p.green, px[2] = p.blue, px[3] = p.alpha;
            }
            std::copy(px, px + (alpha ? 4 : 3), d);
            if (with_z) d[nch - 1] = (*depth)[size_t(y) * size_t(w) + size_t(x)];
        }

    PendingOutput pending(path);
    close(pending.Create());  // the library opens the temporary by its name
    const std::string& temp = pending.temp_path();
    // The argument is built before the body runs, so a caller can still use the writer's error
    // text although the writer is destroyed here.
    auto fail = [&](const std::string& problem) {
        out.reset();
        TakeError();
        return Error(path, problem);
    };
    // The writer was chosen from the target's name, so the temporary's name has no say in the
    // format.
    if (!out->open(temp, ispec)) throw fail("cannot write in folder " + dir.string());
    if (!out->write_image(OIIO::TypeDesc::FLOAT, buf.data())) throw fail("writing failed: " + out->geterror());
    // Closing can still write buffered data, so its result counts as much as that of the write.
    if (!out->close()) throw fail("writing failed: " + out->geterror());
    out.reset();
    // Comes last, after a successful close, so that only a complete file takes the target's name.
    pending.Commit();
}

}  // namespace dcli
