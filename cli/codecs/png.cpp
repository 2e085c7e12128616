// PNG through libspng. Values are read and written as the image library
// reads and writes them, so a file gives the same pixels whichever reads it:
// gray, gray+alpha, RGB and RGBA at 8 or 16 bits as stored, palettes
// expanded to RGB (RGBA with a transparency chunk), and colour with alpha
// associated with it (PNG stores it straight) by the library's integer rule.
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "cli/codecs/codecs.h"
#include "cli/base/error.h"
#include "cli/base/files.h"

namespace dcli {
namespace {

struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// PNG keeps colour apart from alpha; the command's pictures carry it
// multiplied in. Integer rounding down, as the image library does it.
template <class T>
void Associate(T* p, size_t pixels, int channels, int alpha) {
    constexpr unsigned max = std::numeric_limits<T>::max();
    for (size_t i = 0; i < pixels; ++i, p += channels)
        for (int c = 0; c < channels; ++c)
            if (c != alpha) p[c] = T((unsigned(p[c]) * p[alpha]) / max);
}

template <class T>
void Deassociate(T* p, size_t pixels, int channels, int alpha) {
    constexpr unsigned max = std::numeric_limits<T>::max();
    for (size_t i = 0; i < pixels; ++i, p += channels)
        if (p[alpha])
            for (int c = 0; c < channels; ++c)
                if (c != alpha) p[c] = T(std::min(max, (unsigned(p[c]) * max) / p[alpha]));
}

// What the file says of its colour: an sRGB chunk, else an ICC profile's
// curve (or, when the profile does not read, its name), else a gAMA chunk.
ColourTag ColourOf(spng_ctx* ctx, bool srgb, bool has_gamma, double gamma) {
    if (srgb) return {"sRGB", "its sRGB chunk"};
    ColourTag none;  // what was said and not taken, when nothing is
    spng_iccp iccp{};
    if (spng_get_iccp(ctx, &iccp) == 0) {
        const std::string name(iccp.profile_name, strnlen(iccp.profile_name, sizeof iccp.profile_name));
        ColourTag t = SpaceOfIccProfile(iccp.profile, iccp.profile_len, "its ICC profile");
        if (t.known()) return t;
        none.unread = t.unread;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (lower.find("srgb") != std::string::npos) return {"sRGB", "its ICC profile's name \"" + name + "\""};
    }
    if (has_gamma) {
        char why[64];
        std::snprintf(why, sizeof why, "its gAMA chunk (%.5g)", gamma);
        if (const std::string space = SpaceOfFileGamma(gamma); !space.empty()) return {space, why};
        if (gamma > 0 && none.unread.empty()) none.unread = UnreadGamma(why, 1.0 / gamma);
    }
    return none;
}

}  // namespace

std::optional<Raster> ReadPng(const std::string& path, const RasterLimits& limits) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
    Ctx ctx(spng_ctx_new(0));
    if (!ctx) throw Error(path, "out of memory");
    // Text and profile chunks are read into memory: bound them.
    spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
    spng_set_png_file(ctx.get(), file.get());

    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
        throw Error(path, "not an image file (or of a kind this program cannot read)");
    spng_trns trns{};
    const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
    int channels = 0, fmt = SPNG_FMT_PNG, flags = 0;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    case SPNG_COLOR_TYPE_INDEXED:
        channels = has_trns ? 4 : 3;
        fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
        flags = has_trns ? SPNG_DECODE_TRNS : 0;
        break;
    default: throw Error(path, "not an image file (or of a kind this program cannot read)");
    }
    // Gray below 8 bits and a transparent colour key are expanded by the
    // image library's own rules: those files go to it.
    if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && (ihdr.bit_depth < 8 || has_trns)) return std::nullopt;

    Raster r;
    r.width = int(ihdr.width);
    r.height = int(ihdr.height);
    r.channels = channels;
    r.type = ihdr.bit_depth == 16 ? SampleType::U16 : SampleType::U8;
    static const std::vector<std::string> kNames[] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    r.names = kNames[channels - 1];
    r.alpha = channels == 2 ? 1 : channels == 4 ? 3 : -1;

    uint8_t intent = 0;
    double gamma = 0;
    const bool srgb = spng_get_srgb(ctx.get(), &intent) == 0;
    const bool has_gamma = spng_get_gama(ctx.get(), &gamma) == 0;
    r.colour = ColourOf(ctx.get(), srgb, has_gamma, gamma);
    r.format = "PNG";
    // With a gamma chunk, the library associates alpha through that curve
    // (a gamma taken as none is none there too: its curve blanks the frame).
    if (r.alpha >= 0 && !srgb && has_gamma && gamma != 1.0 && !SpaceOfFileGamma(gamma).empty()) return std::nullopt;

    CheckRasterSize(path, ihdr.width, ihdr.height, uint64_t(channels), r.type, limits);
    size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), fmt, &size) != 0 || size != r.RowBytes() * size_t(r.height))
        throw Error(path, "truncated or damaged image data");
    r.pixels.resize(size);
    if (const int e = spng_decode_image(ctx.get(), r.pixels.data(), size, fmt, flags); e != 0)
        throw Error(path, "truncated or damaged image data (" + std::string(spng_strerror(e)) + ")");
    if (r.alpha >= 0) {
        const size_t n = size_t(r.width) * size_t(r.height);
        if (r.type == SampleType::U16)
            Associate(reinterpret_cast<uint16_t*>(r.pixels.data()), n, channels, r.alpha);
        else
            Associate(r.pixels.data(), n, channels, r.alpha);
    }
    return r;
}

namespace {

// The PNG of `r` into `file` (a file or a stream in memory); every write checked.
void EncodePng(std::FILE* file, const std::string& shown_name, const Raster& r, const RasterWriteOptions& options) {
    if (r.type != SampleType::U8 && r.type != SampleType::U16)
        throw Error(shown_name, "PNG holds 8- or 16-bit samples only");
    if (r.channels < 1 || r.channels > 4) throw Error(shown_name, "PNG holds 1 to 4 channels");
    Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw Error(shown_name, "out of memory");
    auto check = [&](int e) {
        if (e == 0) return;
        const int saved = errno;
        if (e == SPNG_IO_ERROR && saved) throw Error(shown_name, WriteProblem(saved));
        throw Error(shown_name, std::string("writing failed: ") + spng_strerror(e));
    };
    const uint8_t color_types[] = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                   SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(r.width);
    ihdr.height = uint32_t(r.height);
    ihdr.bit_depth = r.type == SampleType::U16 ? 16 : 8;
    ihdr.color_type = color_types[r.channels - 1];
    check(spng_set_ihdr(ctx.get(), &ihdr));
    if (CurveOf(options.colour_space) == Curve::Srgb && !options.colour_space.empty()) check(spng_set_srgb(ctx.get(), 0));
    if (CurveOf(options.colour_space) == Curve::Linear) check(spng_set_gama(ctx.get(), 1.0));
    const int level = options.png_compression >= 0 ? std::min(options.png_compression, 9) : kDefaultPngCompression;
    check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level));
    // At the fast levels one filter for every row compresses about as well
    // as trying all five per row, in a fraction of the time.
    if (level <= 3) check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, level == 0 ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_UP));
    check(spng_set_png_file(ctx.get(), file));
    check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

    // Rows go to the encoder as they are, but for alpha: PNG stores colour
    // straight, so a row with alpha is divided out in a row of its own.
    const size_t row_bytes = r.RowBytes();
    const int alpha = r.channels == 2 ? 1 : r.channels == 4 ? 3 : -1;
    std::vector<unsigned char> row(alpha >= 0 ? row_bytes : 0);
    for (int y = 0; y < r.height; ++y) {
        const unsigned char* src = r.pixels.data() + size_t(y) * row_bytes;
        if (alpha >= 0) {
            std::memcpy(row.data(), src, row_bytes);
            if (r.type == SampleType::U16)
                Deassociate(reinterpret_cast<uint16_t*>(row.data()), size_t(r.width), r.channels, alpha);
            else
                Deassociate(row.data(), size_t(r.width), r.channels, alpha);
            src = row.data();
        }
        errno = 0;
        const int e = spng_encode_row(ctx.get(), src, row_bytes);
        if (e != 0 && !(e == SPNG_EOI && y == r.height - 1)) check(e);
    }
}

}  // namespace

void WritePng(FileSink& sink, const std::string& shown_name, const Raster& r, const RasterWriteOptions& options) {
    std::vector<char> buffer(1 << 20);  // outlives the file
    // A stream of our own over the sink's descriptor (the encoder writes
    // small pieces, which the stream's buffer gathers).
    const int fd = dup(sink.fd());
    std::unique_ptr<std::FILE, FileClose> file(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!file) {
        const int e = errno;
        if (fd >= 0) close(fd);
        throw Error(shown_name, WriteProblem(e));
    }
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    EncodePng(file.get(), shown_name, r, options);
    errno = 0;
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) throw Error(shown_name, WriteProblem(errno ? errno : EIO));
    if (std::fclose(file.release()) != 0) throw Error(shown_name, WriteProblem(errno));
}

std::string PngInMemory(const Raster& r, int compression) {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    if (!stream) throw std::bad_alloc();
    struct Free {
        char** data;
        ~Free() { std::free(*data); }
    } free_data{&data};
    {
        std::unique_ptr<std::FILE, FileClose> file(stream);
        RasterWriteOptions options;
        options.png_compression = compression;
        // Pictures sent are said sRGB when they are; nothing else is tagged.
        if (CurveOf(r.colour.name) == Curve::Srgb) options.colour_space = r.colour.name;
        EncodePng(file.get(), "a picture", r, options);
        if (std::fclose(file.release()) != 0) throw std::bad_alloc();
    }
    return std::string(data, size);
}

}  // namespace dcli
