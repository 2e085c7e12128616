// JPEG in memory through libjpeg-turbo, for the viewer's interactive
// pictures: fast to make and to decode, small on the wire.
#pragma once

#include <string>

#include "cli/codecs/raster.h"

namespace dcli {

// An 8-bit grey (1 channel) or RGB (3 channels) raster as a baseline JPEG
// of `quality` (1..100). Throws Error when the library fails.
std::string JpegInMemory(const Raster& r, int quality);

}  // namespace dcli
