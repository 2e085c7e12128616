// Flat pictures through the image library: every format but OpenEXR read
// and written whole, and its colour conversion. The only file that talks to
// the library.
#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "cli/error.h"
#include "cli/raster.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// The library keeps its last error per thread; it is taken (and so never
// printed at exit) after every failed call.
std::string TakeError(OIIO::ImageInput* in = nullptr) {
    // Both stores are read before one is chosen, because a fetch also clears: returning early with
    // the reader's message would leave the thread's own one pending. The reader's text wins when
    // there is any.
    std::string e = in ? in->geterror() : std::string();
    std::string g = OIIO::geterror();
    return e.empty() ? g : e;
}

// Missing, folder and unreadable paths each get a message of their own here, before the library
// would answer them with one general failure. The error_code overload keeps a failed lookup from
// throwing a filesystem exception instead of an Error.
void CheckReadable(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw Error(path, "no such file");
    if (fs::is_directory(st)) throw Error(path, "is a folder, not an image");
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
}

// Formats beyond the three named, such as 32-bit integers or doubles, are held as float.
// ReadRaster asks for its pixels in DescOf of this result, so the library converts them while
// reading.
SampleType TypeOf(OIIO::TypeDesc t) {
    if (t == OIIO::TypeDesc::UINT8) return SampleType::U8;
    if (t == OIIO::TypeDesc::UINT16) return SampleType::U16;
    if (t == OIIO::TypeDesc::HALF) return SampleType::Half;
    return SampleType::Float;
}

OIIO::TypeDesc DescOf(SampleType t) {
    switch (t) {
    case SampleType::U8: return OIIO::TypeDesc::UINT8;
    case SampleType::U16: return OIIO::TypeDesc::UINT16;
    case SampleType::Half: return OIIO::TypeDesc::HALF;
    case SampleType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

// The file's own tag decides first, then the sample type. An untagged half or float picture counts
// as linear, while an untagged 8- or 16-bit one stays Unknown rather than being taken for sRGB.
Encoding EncodingOf(const OIIO::ImageSpec& ispec, SampleType type) {
    const std::string cs = ispec.get_string_attribute("oiio:ColorSpace");
    if (OIIO::Strutil::iequals(cs, "sRGB")) return Encoding::Srgb;
    if (OIIO::Strutil::iequals(cs, "Linear") || OIIO::Strutil::iequals(cs, "scene_linear") ||
        OIIO::Strutil::iequals(cs, "lin_srgb"))
        return Encoding::Linear;
    if (type == SampleType::Float || type == SampleType::Half) return Encoding::Linear;
    return Encoding::Unknown;
}

// Some codecs under the image library print their own complaints about a
// damaged file to standard error; while any read runs, that descriptor goes
// to /dev/null, and the command says what went wrong in its own words.
class QuietStderr {
public:
    QuietStderr() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor belongs to the whole process, so overlapping readers are counted: with
        // two of them the first redirects, the second only raises the count to 2, and whichever
        // ends last restores.
        if (users_++ > 0) return;
        // Text buffered before the switch still has to reach the real standard error.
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
        // Flushed while the descriptor still points at /dev/null, so that complaints held in the
        // buffer do not surface after the restore.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    // Shared by every instance; the mutex guards the count and the saved descriptor together.
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline int saved_ = -1;
};

}  // namespace

size_t SampleBytes(SampleType t) {
    switch (t) {
    case SampleType::U8: return 1;
    case SampleType::U16: return 2;
    case SampleType::Half: return 2;
    case SampleType::Float: return 4;
    }
    return 4;
}

// Judged by content, so a misleading extension does not matter. A file that cannot be opened or
// has fewer than four bytes fails the read and gives false.
bool IsOpenExrFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char magic[4] = {};
    if (!f.read(reinterpret_cast<char*>(magic), 4)) return false;
    return magic[0] == 0x76 && magic[1] == 0x2f && magic[2] == 0x31 && magic[3] == 0x01;
}

// Works from the header to the pixels: size, type and limits are settled before any memory is
// taken for the picture, so an oversized one is refused cheaply.
Raster ReadRaster(const std::string& path, const RasterLimits& limits) {
    CheckReadable(path);
    const QuietStderr quiet;
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        TakeError();
        throw Error(path, "not an image file (or of a kind this program cannot read)");
    }
    const OIIO::ImageSpec& ispec = in->spec();
    // Must come before the size is computed: a negative dimension cast to unsigned would become an
    // enormous one.
    if (ispec.width <= 0 || ispec.height <= 0 || ispec.nchannels <= 0) throw Error(path, "an image with no pixels");
    Raster r;
    r.width = ispec.width;
    r.height = ispec.height;
    r.channels = ispec.nchannels;
    r.type = TypeOf(ispec.format);
    r.names = ispec.channelnames;
    r.alpha = ispec.alpha_channel;
    r.encoding = EncodingOf(ispec, r.type);
    // The caller's own check may throw here, while only the header has been read.
    if (limits.check_header) limits.check_header(r.width, r.height, r.channels, r.type);
    // Each factor is widened first, since the product can pass 32 bits: 32768 x 32768 pixels of
    // four float channels are 17179869184 bytes, shown as 16384 MB. A max_bytes of 0 means no
    // limit.
    const uint64_t bytes = uint64_t(r.width) * uint64_t(r.height) * uint64_t(r.channels) * SampleBytes(r.type);
    if (limits.max_bytes && bytes > limits.max_bytes)
        throw Error(path, "the picture would take " + std::to_string(bytes >> 20) + " MB, more than the limit of " +
                              std::to_string(limits.max_bytes >> 20) + " MB");
    r.pixels.resize(size_t(bytes));
    // Subimage 0 at mip level 0, its channels interleaved. The buffer was sized for exactly this
    // type, so the two must change together.
    if (!in->read_image(0, 0, 0, r.channels, DescOf(r.type), r.pixels.data())) {
        TakeError(in.get());
        throw Error(path, "truncated or damaged image data");
    }
    // Taken after a success too, in case the reader left a message behind.
    TakeError(in.get());
    return r;
}

// Creates a writer for the name without opening it, so no file is touched. An empty result means
// the library has no writer for it.
std::string OutputFormatOf(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        TakeError();
        return "";
    }
    return out->format_name();
}

// The format is passed apart from the path, so the file written need not carry the matching
// extension; errors name shown_name instead of the path.
void WriteRaster(const std::string& path, const std::string& shown_name, const std::string& format,
                 const Raster& r, const RasterWriteOptions& options) {
    auto out = OIIO::ImageOutput::create(format);
    if (!out) {
        TakeError();
        throw Error(shown_name, "cannot write this kind of file (use .exr, .png or .tif)");
    }
    OIIO::ImageSpec ispec(r.width, r.height, r.channels, DescOf(r.type));
    ispec.channelnames = r.names;
    ispec.alpha_channel = r.alpha;
    // No time stamp: the same frame gives the same bytes whenever and wherever it is written
    // (the library stamps TIFF files with the time unless told a DateTime).
    ispec.attribute("DateTime", "");
    if (options.tag_srgb) ispec.attribute("oiio:ColorSpace", "sRGB");
    // A negative level sets nothing and leaves the choice to the library.
    if (options.png_compression >= 0) ispec.attribute("png:compressionLevel", options.png_compression);
    auto fail = [&](const std::string& problem) {
        // Fetched before the reset below, because the message lives in the writer and goes with
        // it.
        std::string detail = out->geterror();
        TakeError();
        out.reset();
        return Error(shown_name, detail.empty() ? problem : problem + ": " + WithoutSubject(detail, path));
    };
    if (!out->open(path, ispec)) throw fail("cannot write in folder " + fs::path(path).parent_path().string());
    if (!out->write_image(DescOf(r.type), r.pixels.data())) throw fail("writing failed");
    // Checked like the writes: a codec may hold data back until it closes, so a full disk can show
    // only here.
    if (!out->close()) throw fail("writing failed");
}

void ConvertColour(float* pixels, size_t count, int channels, int alpha, const std::string& from,
                   const std::string& to, const std::string& ocio_config) {
    if (count == 0) return;
    // One configuration per file named, built once: they are heavy.
    static std::mutex mutex;
    // Only the configuration used last is kept, and this name tells which; a call naming another
    // file replaces it.
    static std::string config_name;
    static std::unique_ptr<OIIO::ColorConfig> config;
    OIIO::ColorConfig* cc = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!config || config_name != ocio_config) {
            config = std::make_unique<OIIO::ColorConfig>(ocio_config);
            config_name = ocio_config;
            if (!ocio_config.empty() && config->error()) {
                const std::string e = config->geterror();
                // config_name already holds the failed name, so without the reset the next call
                // would take the broken configuration as ready.
                config.reset();
                throw Error(ocio_config, "not a colour configuration: " + e);
            }
        }
        cc = config.get();
    }
    // A configuration without a colour space called "linear" knows the
    // scene-linear one by its role.
    auto known = [&](const std::string& name) {
        // Without a configuration file the names go to the library as given. Otherwise an exact
        // colour space name is tried first, then a role, then the fallback for "linear", and an
        // unknown name is an Error.
        if (ocio_config.empty()) return name;
        const std::vector<std::string> spaces = cc->getColorSpaceNames();
        if (std::find(spaces.begin(), spaces.end(), name) != spaces.end()) return name;
        if (const char* role = cc->getColorSpaceNameByRole(name)) return std::string(role);
        if (name == "linear")
            if (const char* role = cc->getColorSpaceNameByRole("scene_linear")) return std::string(role);
        throw Error(ocio_config, "no colour space \"" + name + "\"");
    };
    const std::string src_name = known(from), dst_name = known(to);
    // The pixels are described as one row, because the conversion treats each by itself and needs
    // no picture shape.
    OIIO::ImageSpec ispec(int(count), 1, channels, OIIO::TypeDesc::FLOAT);
    ispec.alpha_channel = alpha;
    // Wraps the caller's buffer without copying it. The result goes to a separate image, so the
    // caller's pixels change only in the final copy back.
    OIIO::ImageBuf src(ispec, pixels);
    OIIO::ImageBuf dst;
    // The true asks for colours to be divided by alpha before the conversion and multiplied after
    // it: 0.25 at alpha 0.5 is converted as 0.5, then halved.
    if (!OIIO::ImageBufAlgo::colorconvert(dst, src, src_name, dst_name, true, "", "", cc)) {
        const std::string e = dst.geterror();
        TakeError();
        throw Error("", "cannot convert colours from " + from + " to " + to + ": " + e);
    }
    if (!dst.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, pixels)) {
        TakeError();
        throw Error("", "cannot convert colours from " + from + " to " + to);
    }
}

}  // namespace dcli
