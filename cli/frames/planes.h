// A frame's samples between the forms they take: a flat picture's
// interleaved channels, float planes, and the host's ARGB images.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "cli/codecs/raster.h"
#include "cli/exr/exr.h"
#include "kvhost/image.h"

namespace dcli {

// Channel `c` of a flat picture as a float plane.
Plane ChannelOf(const Raster& r, int c);

// The host's image from colour planes (a missing alpha is opaque), at 8 or
// 32 bits.
std::shared_ptr<kvhost::Image> MakeImage(int w, int h, int bits, const Plane& r, const Plane& g, const Plane& b,
                                         const Plane* a);

// A rendered image back as four planes R, G, B, A.
std::vector<Plane> PlanesOf(const kvhost::Image& image);

// The rendered colour as the EXR writer reads it, R, G, B, A: a float
// picture's channels where they lie; an 8-bit one's converted into planes
// that `part` keeps.
std::array<FloatSamples, 4> ColourSamples(const kvhost::Image& image, ExrPartOut& part);

}  // namespace dcli
