// A rendered picture in a display format (PNG, TIFF, JPEG, ...): one view's
// colour in the format's sample type, sRGB-encoded (or in the colour space
// asked for) when the picture's values are linear.
#pragma once

#include <string>

#include "cli/codecs/raster.h"
#include "cli/frames/frame.h"

namespace dcli {

// The space a display output of `pic` is written in: --ocio-display's
// "DISPLAY/VIEW", --output-colorspace, "linear" for a float output, else
// the input's own space for an integer input and sRGB for a float one.
std::string DisplaySpace(const Picture& pic, const std::string& format, const WriteOptions& options);

// "" when `format` holds samples of --output-bits `bits` (0: none given);
// else what it holds instead: "PNG holds 8 or 16 bits, not 32" (it would be
// written at the nearest without a word).
std::string OutputBitsProblem(const std::string& format, int bits);

// Whether an output of `format` holds more than 8 bits of an 8-bit input
// (OpenEXR, a 16-bit or float one): such an output takes the float path.
bool WideOutput(const std::string& format, int output_bits);

// The raster of `image`, rendered from `pic`, as `format` ("png", "jpeg",
// ...) holds it.
Raster DisplayRaster(const Picture& pic, const kvhost::Image& image, const std::string& format,
                     const WriteOptions& options);

// That raster written into `path` through a temporary renamed into place.
void WriteDisplay(const std::string& path, const std::string& format, const Picture& pic,
                  const kvhost::Image& image, const WriteOptions& options);

}  // namespace dcli
