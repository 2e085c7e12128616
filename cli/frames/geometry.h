// Where a picture lies in a file's pixel coordinates: its data window inside
// its display window, and the moves of depth between windows.
#pragma once

#include <OpenEXR/ImfHeader.h>

#include <string>

#include "cli/exr/exr.h"

namespace dcli {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    std::string Text() const;  // "WxH", "WxH at X,Y"
};

Box BoxOf(const Imath::Box2i& b);

// A picture's data and display windows and pixel aspect.
struct Geometry {
    Box data, display;
    float aspect = 1.f;
};

Geometry GeometryOf(const Imf::Header& h);

// Values of `src` over `from` placed into `to` by their absolute position;
// what `from` does not cover is infinitely far. Returns how many of `to`
// it did not cover.
size_t PlaceByWindow(const Plane& src, const Box& from, Plane& dst, const Box& to);

// Nearest-sample resampling: depth is never averaged across an edge.
Plane ResampleNearest(const Plane& src, int sw, int sh, int dw, int dh);

}  // namespace dcli
