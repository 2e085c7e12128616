// Flat pictures as the display formats hold them (PNG, TIFF, JPEG, ...):
// one image, its channels interleaved, one sample type. OpenEXR files do
// not come through here: their parts, views and headers are read and
// written natively (cli/exr/).
//
// PNG and TIFF have codecs of their own (cli/codecs/png.cpp, tiff.cpp);
// every other kind, and the colour conversion, go through the image
// library plug-in, opened only when needed (cli/codecs/library/image_library.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/base/file_sink.h"
#include "cli/codecs/colour_space.h"
#include "cli/codecs/samples.h"

namespace dcli {

struct Raster {
    int width = 0, height = 0, channels = 0;
    SampleType type = SampleType::U8;
    std::vector<std::string> names;  // one per channel: "R","G","B","A"; "Y","A"; ...
    int alpha = -1;                  // the alpha channel's index; -1: none
    // The colour space as the file's metadata says it (an sRGB chunk, an ICC
    // profile, a gAMA, EXIF's ColorSpace, the image library's reading); no
    // name when the file says nothing (the frame's reader applies the
    // format's convention).
    ColourTag colour;
    std::string format;  // "PNG", "TIFF", ...: the kind of file, for messages ("" : the image library's)
    // height rows, top to bottom, of width * channels samples, native byte
    // order; colour with alpha associated (multiplied in), as the image
    // library hands it over whatever the file stores
    std::vector<unsigned char> pixels;
    size_t RowBytes() const { return size_t(width) * size_t(channels) * SampleBytes(type); }
};

struct RasterLimits {
    uint64_t max_bytes = 0;  // the decoded picture may not take more; 0: no limit
    // Called with the header's size before anything it asks for is
    // allocated; throws to refuse (the caller knows what the frame needs
    // beyond the decoded picture).
    std::function<void(int64_t width, int64_t height, int channels, SampleType type)> check_header;
};

// Whether a file's content starts as an OpenEXR file's does (false for a
// missing or unreadable file: ReadRaster then names the problem).
bool IsOpenExrFile(const std::string& path);

// Channels [begin, end) of every pixel as float, interleaved into `out`, the
// integers scaled to 0..1 as the image library scales them.
void RasterToFloat(const Raster& r, int begin, int end, float* out);

// Reads the whole picture of a file of any kind but OpenEXR (found by its
// content, not its name). Throws Error(path, problem) for a missing file, a
// file that is not an image, one whose header asks for more than the limit
// (before allocating), and any read that did not deliver every pixel.
Raster ReadRaster(const std::string& path, const RasterLimits& limits = {});

// The kind of file an output name asks for, by its extension: "openexr",
// "png", "tiff", "jpeg", ...; "" when none we can write.
std::string OutputFormatOf(const std::string& path);
// The same, or a usage Error(path, ...) when it is none the command writes
// (or the image library plug-in it needs is missing).
std::string CheckOutputKind(const std::string& path);

struct RasterWriteOptions {
    int png_compression = -1;  // zlib level 0..9; -1: our default
    // The values' colour space, said in the file where the format has a
    // way: a PNG's sRGB chunk for "sRGB", gAMA 1.0 for "linear"; "" : nothing.
    std::string colour_space;
};

// Writes `r` as `format` into `sink` (a fresh temporary file; the caller
// renames it into place). Every write is checked; a failure throws
// Error(shown_name, problem).
void WriteRaster(FileSink& sink, const std::string& shown_name, const std::string& format, const Raster& r,
                 const RasterWriteOptions& options);

// Converts interleaved float pixels (`channels` per pixel, `count` pixels;
// the channel at `alpha`, if any, left as it is) from colour space `from` to
// `to` ("linear" -> "sRGB" for a display format from scene-linear input),
// with the image library's own colour conversion, or with OpenColorIO's
// `ocio_config` when one is given. Throws Error("", problem) for unknown names.
void ConvertColour(float* pixels, size_t count, int channels, int alpha, const std::string& from,
                   const std::string& to, const std::string& ocio_config);

// The same through a display and view of OpenColorIO's `ocio_config`
// (with `looks`, a comma-separated list, when not empty), from `from`.
void DisplayTransform(float* pixels, size_t count, int channels, int alpha, const std::string& from,
                      const std::string& display, const std::string& view, const std::string& looks,
                      const std::string& ocio_config);

// Whether a format the image library writes ("hdr", "jpeg") holds alpha.
bool FormatHoldsAlpha(const std::string& format);

// The extensions of every kind of file an output may be: ours, then the
// image library's (".jpg", ".dpx" ...) when its plug-in is there.
std::vector<std::string> OutputExtensions();

}  // namespace dcli
