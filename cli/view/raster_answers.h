// The rasters the viewer answers with: the part of a view the window shows
// (RasterAsk), at the size it shows it (never larger than the view's own
// pixels), 8-bit sRGB as `render` writes a PNG of it, and encoded.
// Interactive ones travel as JPEG; "exact" ones as PNG, whose pixels at 1:1
// are those `render` writes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/codecs/raster.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"

namespace dcli {

// What part of a view is asked for, in the data window's pixels at full
// resolution, and at what size.
struct RasterAsk {
    int x = 0, y = 0, w = 0, h = 0;  // the region, within the data window
    int out_w = 0, out_h = 0;        // 1..w, 1..h: each output pixel averages its share of the region
    bool exact = false;              // PNG; else JPEG
};

// The ask in a request: "region": [x, y, w, h] (default: all of it),
// "out": [w, h] (default: the region's size; larger is the region's size),
// "format": "jpeg" (default) or "png". A region outside the view is a
// usage Error.
RasterAsk ReadRasterAsk(const nlohmann::json& j, int width, int height);

// The colour of a render of `pic` over the ask (a region of pic's data
// window, wherever that lies on the render): RGB (and alpha for an exact
// answer of a source with alpha), 8 bits, each output pixel the mean of
// its share of the region, converted as `render` converts the whole picture
// for an 8-bit PNG.
Raster ColourRaster(const RenderedView& view, const Picture& pic, const RasterAsk& ask);

// The depth over the ask as grey, near light and far dark over [near, far],
// in 1/depth for depths in front of the camera (linearly when they reach 0);
// each output pixel the depth at its share's centre; black where there is
// no finite depth.
Raster DepthRaster(const Picture& pic, float near, float far, const RasterAsk& ask);

// The raster as the ask's format: its bytes and content type.
struct Encoded {
    std::string bytes, type;
};
Encoded EncodeRaster(const Raster& r, bool exact);

// The nearest sample of the region's pixel under output pixel (ox, oy),
// in the data window's pixels.
inline int SourceX(const RasterAsk& a, int ox) { return a.x + int((int64_t(ox) * 2 + 1) * a.w / (int64_t(a.out_w) * 2)); }
inline int SourceY(const RasterAsk& a, int oy) { return a.y + int((int64_t(oy) * 2 + 1) * a.h / (int64_t(a.out_h) * 2)); }

}  // namespace dcli
