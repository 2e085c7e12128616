// Display formats by their content: PNG and TIFF through the command's own
// codecs, every other kind (and the few PNG and TIFF variants the codecs
// leave to it) through the image library plug-in, opened only then.
#include "cli/codecs/raster.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/codecs/codecs.h"
#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/memory.h"
#include "cli/codecs/library/image_library.h"

namespace fs = std::filesystem;

namespace dcli {

namespace {

// Decides the route in ReadRaster. Other also takes in empty, short and unrecognised files, so the
// library has the last word on them.
enum class Kind { Png, Tiff, OpenExr, Other };

// The first bytes of a file, empty when it cannot be read.
std::string Head(const std::string& path) {
    // A file that fails to open leaves gcount at 0, and a shorter one yields just the bytes it
    // has: a 3-byte file gives a 3-byte string, not one padded with zeros to 8. Eight bytes are
    // enough for the longest signature tested, PNG's.
    std::ifstream f(path, std::ios::binary);
    char b[8] = {};
    f.read(b, sizeof b);
    return std::string(b, size_t(f.gcount()));
}

Kind KindOf(const std::string& head) {
    static const std::string png("\x89PNG\r\n\x1a\n", 8), exr("\x76\x2f\x31\x01", 4);
    // compare takes at most what the head holds, so a short or empty head simply differs and falls
    // through.
    if (head.compare(0, 8, png) == 0) return Kind::Png;
    if (head.compare(0, 4, exr) == 0) return Kind::OpenExr;
    // The size test guards the indexing below. The byte-order mark decides which side the version
    // number's zero byte is on: "II" is followed by 42 0, "MM" by 0 42. 43 in place of 42 marks
    // BigTIFF.
    if (head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                             (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        return Kind::Tiff;
    return Kind::Other;
}

void CheckReadable(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw Error(path, "no such file");
    // Has to be tested apart from the probe below, since opening a folder for reading can succeed
    // on POSIX systems.
    if (fs::is_directory(st)) throw Error(path, "is a folder, not an image");
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
}

// Takes the first part of the file and no other. The format field stays empty, which is how a
// Raster says the library read it.
Raster ReadThroughLibrary(const std::string& path, const RasterLimits& limits) {
    LibraryInput in(path);
    if (in.parts().empty()) throw Error(path, "not an image file (or of a kind this program cannot read)");
    const LibraryPart& p = in.parts().front();
    // Signs are tested while the sizes are still signed: a negative width cast to uint64_t for the
    // size check would turn into a huge one.
    if (p.width <= 0 || p.height <= 0 || p.channels.empty()) throw Error(path, "an image with no pixels");
    Raster r;
    r.width = p.width;
    r.height = p.height;
    r.channels = int(p.channels.size());
    // A Raster has one sample type, so the first channel's type is asked for on behalf of all of
    // them.
    r.type = p.channels.front().type;
    for (const LibraryChannel& c : p.channels) r.names.push_back(c.name);
    r.alpha = p.alpha;
    r.colour = p.colour;
    // Must come before the resize, so that a header asking for too much is refused before the
    // memory is taken.
    CheckRasterSize(path, uint64_t(r.width), uint64_t(r.height), uint64_t(r.channels), r.type, limits);
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    std::string error;
    if (!in.Read(0, 0, r.channels, r.type, r.pixels.data(), &error))
        throw Error(path, "truncated or damaged image data");
    return r;
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
    // 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

void CheckRasterSize(const std::string& path, uint64_t width, uint64_t height, uint64_t channels, SampleType type,
                     const RasterLimits& limits) {
    if (width == 0 || height == 0 || channels == 0) throw Error(path, "an image with no pixels");
    // The caller's own check runs ahead of the limits below, so its refusal is the one reported
    // when both would refuse.
    if (limits.check_header) limits.check_header(int64_t(std::min<uint64_t>(width, INT64_MAX)),
                                                 int64_t(std::min<uint64_t>(height, INT64_MAX)), int(channels), type);
    // Each factor is below 2^32 and a sample at most 4 bytes: no overflow
    // while the product is checked step by step.
    const long double bytes = (long double)width * (long double)height * (long double)channels * SampleBytes(type);
    // The cap of 2^30 a side holds even when max_bytes is 0, and keeps both sides within an int.
    // For the message, 8000x6000 with 4 channels of U16 is 384,000,000 bytes, shown as 366 MB.
    if (width > (1u << 30) || height > (1u << 30) || (limits.max_bytes && bytes > (long double)limits.max_bytes))
        throw Error(path, "the header asks for " + std::to_string(width) + "x" + std::to_string(height) + " (" +
                              std::to_string(uint64_t(bytes / (1 << 20))) +
                              " MB decoded), more than this machine's memory limit allows");
}

// `out` needs room for width * height * (end - begin) floats. Rows have no padding, so the picture
// is walked as one run of pixels: in 4-channel U16, channel 2 of pixel 1 lies at byte (1 * 4 + 2)
// * 2 = 12.
void RasterToFloat(const Raster& r, int begin, int end, float* out) {
    const size_t n = size_t(r.width) * size_t(r.height), nch = size_t(r.channels), s = SampleBytes(r.type);
    const unsigned char* base = r.pixels.data();
    for (size_t i = 0; i < n; ++i)
        for (int c = begin; c < end; ++c) *out++ = DecodeSample(r.type, base + (i * nch + size_t(c)) * s);
}

bool IsOpenExrFile(const std::string& path) { return KindOf(Head(path)) == Kind::OpenExr; }

Raster ReadRaster(const std::string& path, const RasterLimits& limits) {
    // Goes first because Head hides a failed open: a missing file would otherwise look like
    // Kind::Other and be handed to the library.
    CheckReadable(path);
    std::optional<Raster> r;
    switch (KindOf(Head(path))) {
    case Kind::Png: r = ReadPng(path, limits); break;
    case Kind::Tiff: r = ReadTiff(path, limits); break;
    case Kind::OpenExr: throw Error(path, "an OpenEXR file, read as such elsewhere");
    case Kind::Other: break;
    }
    // An empty result is not a failure but a codec declining a variant, as ReadPng does for gray
    // below 8 bits. The library then starts afresh from the path. Real failures have already
    // thrown.
    return r ? std::move(*r) : ReadThroughLibrary(path, limits);
}

std::string OutputFormatOf(const std::string& path) {
    // The extension is the last one, with its dot: "a.b.PNG" gives ".png". A name that is nothing
    // but ".png" has no extension to std::filesystem and ends as "".
    const std::string ext = Lower(fs::path(path).extension().string());
    if (ext == ".exr") return "openexr";
    if (ext == ".png") return "png";
    if (ext == ".tif" || ext == ".tiff") return "tiff";
    if (ext.empty()) return "";
    char format[64] = "";
    try {
        // Reached after our own extensions, so those work without the plug-in. A plug-in that
        // cannot be had gives the same "" as an unknown extension, and CheckOutputKind tells the
        // two apart.
        if (!ImageLibrary(path).output_format(path.c_str(), format, sizeof format)) return "";
    } catch (const Error&) {
        return "";
    }
    return format;
}

std::string CheckOutputKind(const std::string& path) {
    const std::string format = OutputFormatOf(path);
    if (format.empty()) {
        // OutputFormatOf swallowed the Error, so the library is asked for once more, this time
        // with nothing to catch it. If it loads, the extension itself is the problem.
        if (!fs::path(path).extension().empty()) ImageLibrary(path);  // a missing plug-in says so itself
        throw UsageError(path, "cannot write this kind of file (it writes " + Join(OutputExtensions(), " ") + ")");
    }
    return format;
}

void WriteRaster(FileSink& sink, const std::string& shown_name, const std::string& format, const Raster& r,
                 const RasterWriteOptions& options) {
    if (format == "png") return WritePng(sink, shown_name, r, options);
    if (format == "tiff") return WriteTiff(sink, shown_name, r, options);
    // Any other kind through the library, which takes float values.
    const dfo_imagelib_api& api = ImageLibrary(shown_name);
    // Four bytes a sample whatever the source: a 4000x3000 RGB picture of U8 takes 36 MB as pixels
    // and another 144 MB here.
    std::vector<float> values(size_t(r.width) * size_t(r.height) * size_t(r.channels));
    RasterToFloat(r, 0, r.channels, values.data());
    // These point into r.names, which must stay unchanged until the write returns.
    std::vector<const char*> names;
    for (const std::string& s : r.names) names.push_back(s.c_str());
    while (int(names.size()) < r.channels) names.push_back("");
    // Half samples the library writes as float where the format has no half.
    const std::vector<int> types(size_t(r.channels), int(r.type));
    // The library opens files by name only: the name it is given reaches
    // the sink's file through its descriptor, never through the folder.
    const std::string path = sink.ProcessPath();
    char err[512] = "";
    if (!api.write(path.c_str(), format.c_str(), r.width, r.height, r.channels, names.data(), types.data(), r.alpha,
                   -1, values.data(), err, sizeof err)) {
        // The library knows the file by its descriptor path, which means nothing to the user, so
        // the shown name takes its place in the message.
        std::string what = err;
        for (size_t at; (at = what.find(path)) != std::string::npos;) what.replace(at, path.size(), shown_name);
        throw Error(shown_name, what);
    }
}

void ConvertColour(float* pixels, size_t count, int channels, int alpha, const std::string& from, const std::string& to,
                   const std::string& ocio_config) {
    // The name is empty because a failure here belongs to no particular file.
    const dfo_imagelib_api& api = ImageLibrary("");
    char err[512] = "";
    // Works in place. `count` is pixels, not floats: a 1920x1080 RGBA frame passes 2,073,600 for a
    // buffer of 8,294,400 floats.
    if (!api.convert_colour(pixels, count, channels, alpha, from.c_str(), to.c_str(), ocio_config.c_str(),
                            MemoryLimit(), err, sizeof err))
        throw Error("", err);  // the text names the configuration when one is given
}

void DisplayTransform(float* pixels, size_t count, int channels, int alpha, const std::string& from,
                      const std::string& display, const std::string& view, const std::string& looks,
                      const std::string& ocio_config) {
    const dfo_imagelib_api& api = ImageLibrary("");
    char err[512] = "";
    // Shares ConvertColour's conventions: pixels changed in place, zero returned on failure, and
    // the text left in `err`.
    if (!api.display_transform(pixels, count, channels, alpha, from.c_str(), display.c_str(), view.c_str(),
                               looks.c_str(), ocio_config.c_str(), MemoryLimit(), err, sizeof err))
        throw Error("", err);
}

bool FormatHoldsAlpha(const std::string& format) {
    if (format == "openexr" || format == "png" || format == "tiff") return true;
    // Unlike OutputExtensions, this lets the Error out when the library cannot be loaded, as there
    // is no answer to fall back on.
    return ImageLibrary("").format_holds_alpha(format.c_str()) != 0;
}

std::vector<std::string> OutputExtensions() {
    std::vector<std::string> all = {".exr", ".png", ".tif", ".tiff"};
    char list[4096] = "";
    try {
        if (!ImageLibrary("").output_extensions(list, sizeof list)) return all;
    } catch (const Error&) {
        return all;  // without the plug-in: ours alone
    }
    // Splits the comma-separated list. ".jpg,.PNG,.dpx" adds ".jpg" and ".dpx" after our four,
    // ".PNG" being dropped as a duplicate once lowered. A trailing comma leaves p on the final
    // zero, which ends the loop without an empty entry.
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ',');
        const std::string ext = Lower(end ? std::string(p, size_t(end - p)) : std::string(p));
        if (std::find(all.begin(), all.end(), ext) == all.end()) all.push_back(ext);
        if (!end) break;
        p = end + 1;
    }
    return all;
}

}  // namespace dcli
