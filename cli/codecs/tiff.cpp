// TIFF through libtiff: gray and RGB (with associated alpha) at 8 or 16
// bits, half or float; strips or tiles, contiguous or planar, any
// compression libtiff decodes but JPEG's. Other layouts (palettes, CMYK,
// YCbCr, straight alpha, odd bit depths) go to the image library plug-in,
// which reads them as it always has.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cli/codecs/codecs.h"
#include "cli/base/error.h"
#include "cli/base/files.h"

namespace dcli {
namespace {

// libtiff's complaints about one file, kept for its message; never printed.
struct Complaints {
    std::string first;
    int count = 0;
};

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* c = static_cast<Complaints*>(user);
    if (c->count++ == 0) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, ap);
        c->first = (module && *module ? std::string(module) + ": " : std::string()) + text;
    }
    return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

std::unique_ptr<TIFFOpenOptions, OptionsFree> OptionsFor(Complaints& c) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> o(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), OnError, &c);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), OnWarning, &c);
    return o;
}

std::optional<SampleType> TypeOf(uint16_t bits, uint16_t format) {
    if (format == SAMPLEFORMAT_UINT && bits == 8) return SampleType::U8;
    if (format == SAMPLEFORMAT_UINT && bits == 16) return SampleType::U16;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 16) return SampleType::Half;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 32) return SampleType::Float;
    return std::nullopt;
}

// Copies a block of `rows` rows of `cols` pixels, each `sample` bytes
// times `in_channels`, into the raster at (x0, y0): all channels when the
// block is contiguous, else into channel `plane`.
void Place(Raster& r, const unsigned char* block, size_t block_row_bytes, int x0, int y0, int cols, int rows,
           bool planar, int plane) {
    const size_t s = SampleBytes(r.type), px = s * size_t(r.channels);
    for (int y = 0; y < rows; ++y) {
        unsigned char* dst = r.pixels.data() + size_t(y0 + y) * r.RowBytes() + size_t(x0) * px;
        const unsigned char* src = block + size_t(y) * block_row_bytes;
        if (!planar) {
            std::memcpy(dst, src, size_t(cols) * px);
            continue;
        }
        dst += size_t(plane) * s;
        for (int x = 0; x < cols; ++x) std::memcpy(dst + size_t(x) * px, src + size_t(x) * s, s);
    }
}

}  // namespace

namespace {

// What a TIFF's header says of its pixels.
struct TiffLayout {
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0,
             compression = COMPRESSION_NONE, extra_count = 0;
    uint16_t* extra = nullptr;
    bool has_photometric = false;
};

TiffLayout LayoutOf(TIFF* t) {
    TiffLayout l;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &l.extra_count, &l.extra);
    l.has_photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric) != 0;
    return l;
}

// The raster for a layout our codec reads (gray, RGB, RGB with associated
// alpha; 8/16-bit integers, half or float; no JPEG), its pixels allocated
// once the size passed the limits; nullopt for any other layout.
std::optional<Raster> RasterFor(const TiffLayout& l, const std::string& path, const RasterLimits& limits) {
    const std::optional<SampleType> type = TypeOf(l.bits, l.format);
    const bool gray = l.photometric == PHOTOMETRIC_MINISBLACK && l.spp == 1 && l.extra_count == 0;
    const bool rgb = l.photometric == PHOTOMETRIC_RGB && l.spp == 3 && l.extra_count == 0;
    const bool rgba = l.photometric == PHOTOMETRIC_RGB && l.spp == 4 && l.extra_count == 1 && l.extra &&
                      l.extra[0] == EXTRASAMPLE_ASSOCALPHA;
    if (!type || !(gray || rgb || rgba) || l.compression == COMPRESSION_JPEG || l.compression == COMPRESSION_OJPEG ||
        !TIFFIsCODECConfigured(l.compression))
        return std::nullopt;
    Raster r;
    r.width = int(l.width);
    r.height = int(l.height);
    r.channels = l.spp;
    r.type = *type;
    r.names = gray ? std::vector<std::string>{"Y"} : rgb ? std::vector<std::string>{"R", "G", "B"}
                                                         : std::vector<std::string>{"R", "G", "B", "A"};
    r.alpha = rgba ? 3 : -1;
    CheckRasterSize(path, l.width, l.height, l.spp, r.type, limits);
    if (l.width > uint32_t(INT32_MAX) || l.height > uint32_t(INT32_MAX)) throw Error(path, "too large an image");
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    return r;
}

// Decoding one file's blocks into its raster; `damaged` makes the error a
// short or failed read throws.
struct BlockReader {
    TIFF* t;
    const TiffLayout& l;
    Raster& r;
    const Complaints& complaints;
    std::function<Error()> damaged;
    bool separate = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
    int planes = separate ? l.spp : 1;
    size_t pixel_in = SampleBytes(r.type) * (separate ? 1 : size_t(l.spp));

    void Tiles() {
        uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tile_bytes = TIFFTileSize(t);
        if (tw == 0 || th == 0 || tile_bytes <= 0 || uint64_t(tile_bytes) != uint64_t(tw) * th * pixel_in)
            throw damaged();
        std::vector<unsigned char> tile(static_cast<size_t>(tile_bytes));
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < l.height; y += th)
                for (uint32_t x = 0; x < l.width; x += tw) {
                    const uint32_t index = TIFFComputeTile(t, x, y, 0, uint16_t(p));
                    if (TIFFReadEncodedTile(t, index, tile.data(), tile_bytes) != tile_bytes || complaints.count)
                        throw damaged();
                    Place(r, tile.data(), size_t(tw) * pixel_in, int(x), int(y), int(std::min(tw, l.width - x)),
                          int(std::min(th, l.height - y)), separate, p);
                }
    }

    void Strips() {
        uint32_t rows_per_strip = l.height;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, l.height);
        const uint32_t strips = (l.height + rows_per_strip - 1) / rows_per_strip;
        if (TIFFNumberOfStrips(t) < strips * uint32_t(planes)) throw damaged();
        const size_t row_in = size_t(l.width) * pixel_in;
        std::vector<unsigned char> block(separate ? row_in * rows_per_strip : 0);
        for (int p = 0; p < planes; ++p)
            for (uint32_t s = 0; s < strips; ++s) {
                const uint32_t y = s * rows_per_strip, rows = std::min(rows_per_strip, l.height - y);
                const tmsize_t want = tmsize_t(row_in * rows);
                // A contiguous strip lands straight in the picture.
                unsigned char* dst = separate ? block.data() : r.pixels.data() + size_t(y) * r.RowBytes();
                if (TIFFReadEncodedStrip(t, s + uint32_t(p) * strips, dst, want) != want || complaints.count)
                    throw damaged();
                if (separate) Place(r, dst, row_in, 0, int(y), int(l.width), int(rows), true, p);
            }
    }
};

// What the file says of its colour: an ICC profile's curve, else EXIF's
// ColorSpace (1: sRGB). Read after the pixels: it moves the directory.
ColourTag ColourOf(TIFF* t) {
    uint32_t size = 0;
    void* profile = nullptr;
    ColourTag none;  // what was said and not taken, when nothing is
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &profile) && profile) {
        ColourTag tag = SpaceOfIccProfile(profile, size, "its ICC profile");
        if (tag.known()) return tag;
        none.unread = tag.unread;
    }
    toff_t exif = 0;
    uint16_t space = 0;
    if (TIFFGetField(t, TIFFTAG_EXIFIFD, &exif) && TIFFReadEXIFDirectory(t, exif) &&
        TIFFGetField(t, EXIFTAG_COLORSPACE, &space) && space == 1)
        return {"sRGB", "its EXIF ColorSpace"};
    return none;
}

}  // namespace

std::optional<Raster> ReadTiff(const std::string& path, const RasterLimits& limits) {
    Complaints complaints;
    auto options = OptionsFor(complaints);
    Tiff tif(TIFFOpenExt(path.c_str(), "r", options.get()));
    if (!tif) throw Error(path, "not an image file (or of a kind this program cannot read)");
    const TiffLayout layout = LayoutOf(tif.get());
    if (!layout.has_photometric) return std::nullopt;
    if (layout.width == 0 || layout.height == 0) throw Error(path, "an image with no pixels");
    std::optional<Raster> r = RasterFor(layout, path, limits);
    if (!r) return std::nullopt;
    BlockReader reader{tif.get(), layout, *r, complaints, [&] {
                           return Error(path, "truncated or damaged image data" +
                                                  (complaints.first.empty() ? std::string()
                                                                            : " (" + complaints.first + ")"));
                       }};
    if (TIFFIsTiled(tif.get())) reader.Tiles();
    else reader.Strips();
    r->colour = ColourOf(tif.get());
    r->format = "TIFF";
    return r;
}

namespace {

// The file's bytes go through the output's sink, every write checked.
FileSink& SinkOf(thandle_t h) { return *static_cast<FileSink*>(h); }
tmsize_t SinkRead(thandle_t, void*, tmsize_t) { return 0; }
tmsize_t SinkWrite(thandle_t h, void* data, tmsize_t size) {
    return SinkOf(h).Write(data, size_t(size)) ? size : tmsize_t(-1);
}
toff_t SinkSeek(thandle_t h, toff_t off, int whence) {
    FileSink& s = SinkOf(h);
    const uint64_t base = whence == SEEK_CUR ? s.position() : whence == SEEK_END ? s.Size() : 0;
    return s.Seek(base + off) ? toff_t(s.position()) : toff_t(-1);
}
int SinkClose(thandle_t) { return 0; }
toff_t SinkSize(thandle_t h) { return toff_t(SinkOf(h).Size()); }
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

}  // namespace

void WriteTiff(FileSink& sink, const std::string& shown_name, const Raster& r, const RasterWriteOptions&) {
    if (r.channels < 1 || r.channels > 4 || r.channels == 2)
        throw Error(shown_name, "TIFF output holds gray, RGB or RGBA");

    Complaints complaints;
    auto options = OptionsFor(complaints);
    const uint64_t bytes = uint64_t(r.RowBytes()) * uint64_t(r.height);
    // Past 4 GB a classic TIFF cannot point at its strips: BigTIFF then.
    const char* mode = bytes > (uint64_t(3) << 30) ? "w8" : "w";
    Tiff tif(TIFFClientOpenExt(shown_name.c_str(), mode, &sink, SinkRead, SinkWrite, SinkSeek, SinkClose, SinkSize,
                               NoMap, NoUnmap, options.get()));
    auto fail = [&] {
        if (sink.error()) return Error(shown_name, sink.Problem());
        return Error(shown_name, "writing failed: " + (complaints.first.empty() ? std::string("the TIFF library failed")
                                                                              : complaints.first));
    };
    if (!tif) throw fail();
    TIFF* t = tif.get();
    const bool floats = r.type == SampleType::Half || r.type == SampleType::Float;
    const size_t row = r.RowBytes();
    // Strips of about 256 KB: large enough to compress well, small enough
    // to stay in cache.
    const uint32_t rows_per_strip = uint32_t(std::clamp<size_t>((256u << 10) / std::max<size_t>(row, 1), 1, size_t(r.height)));
    // Deflate at level 2, as PNG output by default: measured on a 1080p
    // frame, float RGBA 130 ms against 221 ms at level 4 for 7 % more bytes.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(r.width)) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(r.height)) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(r.channels)) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(SampleBytes(r.type) * 8)) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT)) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(r.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE)) &&
              TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(floats ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL)) &&
              TIFFSetField(t, TIFFTAG_ZIPQUALITY, 2) && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (ok && r.channels == 4) {
        const uint16_t associated[] = {EXTRASAMPLE_ASSOCALPHA};
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), associated);
    }
    if (!ok) throw fail();
    // The predictor works in the buffer it is given: each strip is copied
    // into one of ours first, the picture is left as it is.
    std::vector<unsigned char> strip(row * rows_per_strip);
    for (uint32_t s = 0, y = 0; y < uint32_t(r.height); ++s, y += rows_per_strip) {
        const size_t n = row * std::min<uint32_t>(rows_per_strip, uint32_t(r.height) - y);
        std::memcpy(strip.data(), r.pixels.data() + size_t(y) * row, n);
        if (TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(n)) != tmsize_t(n)) throw fail();
    }
    if (!TIFFFlush(t) || sink.error() || complaints.count) throw fail();
    tif.reset();
    if (sink.error() || complaints.count) throw fail();
}

}  // namespace dcli
