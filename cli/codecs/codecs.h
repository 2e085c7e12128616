// The command's own codecs for the display formats it meets most (PNG with
// libspng, TIFF with libtiff), behind raster.h. A reader hands back nullopt
// for a variant of its format it leaves to the image library plug-in (a
// TIFF in CMYK, say), so that every file reads as the library reads it.
#pragma once

#include <optional>
#include <string>

#include "cli/base/file_sink.h"
#include "cli/codecs/raster.h"

namespace dcli {

// Throws Error(path, ...) when a picture of this size would pass the limit;
// called with a header's size before anything is allocated.
void CheckRasterSize(const std::string& path, uint64_t width, uint64_t height, uint64_t channels,
                     SampleType type, const RasterLimits& limits);

std::optional<Raster> ReadPng(const std::string& path, const RasterLimits& limits);
void WritePng(FileSink& sink, const std::string& shown_name, const Raster& r, const RasterWriteOptions& options);

// The PNG of `r` in memory (for pictures sent, not stored), at a zlib level.
std::string PngInMemory(const Raster& r, int compression);

std::optional<Raster> ReadTiff(const std::string& path, const RasterLimits& limits);
void WriteTiff(FileSink& sink, const std::string& shown_name, const Raster& r, const RasterWriteOptions& options);

// The default zlib level of PNG output: fast, a little larger than level 6.
constexpr int kDefaultPngCompression = 2;

}  // namespace dcli
