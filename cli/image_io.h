// Reading frames (colour and depth) from image files and writing results,
// through the image library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/raster.h"
#include "kvhost/image.h"

namespace dcli {


struct DepthOptions {
    std::string file;     // a separate depth image; empty: a channel of the input
    std::string channel;  // the channel to use; empty: the usual names
    std::optional<std::pair<double, double>> range;  // NEAR,FAR for stored 0..1
    bool invert = false;   // stored near as 1 (white)
    bool resample = false;  // a depth image of another size is resampled
};

struct Picture {
    std::shared_ptr<kvhost::Image> image;  // ARGB, 8 or 32 bits
    bool has_alpha = false;
    SampleType type = SampleType::Float;  // of the colour as stored
    std::vector<float> depth;             // width * height; empty: no depth
    std::string depth_source;             // "FILE: CHANNEL" when depth was found
};

// The channel names renderers give depth, in the order they are tried.
const std::vector<std::string>& UsualDepthNames();

// Reads a frame; bits 0 follows the file (8-bit files take 8 bits, anything
// else 32), 8 or 32 force one. Throws Error naming the file.
Picture ReadPicture(const std::string& path, const DepthOptions& depth, int bits);

// Writes an image by the path's extension (PNG and TIFF with `options`), through a temporary file in the
// same folder renamed into place, so the path never holds a partial image.
// `type` is the sample type wanted (the format's nearest is used); depth,
// when given, is written as a "Z" channel where the format has room for it.
void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha,
                  SampleType type, const std::vector<float>* depth = nullptr,
                  const RasterWriteOptions& options = {});

// The format an output name asks for; throws Error(path, ...) when it is
// none the command writes (or the image library's module it needs is missing).
std::string CheckOutputKind(const std::string& path);

// The canonical form of a path, for telling whether two paths are one file.
std::string CanonicalPath(const std::string& path);

}  // namespace dcli
