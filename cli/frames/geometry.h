// Where a picture lies in a file's pixel coordinates: its data window inside
// its display window, the room a render may grow into, the window a render
// covers and the output's windows made of it, and the moves of depth
// between windows.
//
// The output's data window is decided here: a render hands back the window
// it covers (RenderedView::window: the view's data window, grown by a
// layered render's margins, which take at most the room RoomAround gives),
// and OutputWindowsOf makes the output part's data and display windows of
// it at the render's scale.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPixelType.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/exr/exr.h"
#include "cli/frames/frame.h"
#include "kvhost/kvhost.h"

namespace dcli {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    std::string Text() const;  // "WxH", "WxH at X,Y"
};

Box BoxOf(const Imath::Box2i& b);
Imath::Box2i Box2iOf(const Box& b);

// A picture's data and display windows and pixel aspect.
struct Geometry {
    Box data, display;
    float aspect = 1.f;
};

Geometry GeometryOf(const Imf::Header& h);

// Whether the effect can blur a picture of this size at all: its pyramid's
// first level is half the picture, made only when both halves are above 2
// pixels, so a side of 4 pixels or fewer leaves the picture as it is.
constexpr bool CanBlur(int width, int height) { return width > 4 && height > 4; }

// A view's data window in the file's pixel coordinates.
inline Box DataWindowOf(const Picture& pic) { return {pic.x, pic.y, pic.width, pic.height}; }

// How far something reaches beyond a box on each side.
struct Margins {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Margins&) const = default;
};
Box Grown(const Box& b, const Margins& m);

// How far a render of `pic` may reach beyond its data window: to the
// display window around it (an EXR part's; a flat picture, and a deep
// part, have none beyond their pixels).
Margins RoomAround(const Frame& frame, const Picture& pic);

// What the render of one view made: its picture, the window of the file's
// pixel coordinates it covers (at full scale: the view's data window, or
// that grown by a layered render's margins), and the scale it was rendered
// at (the picture is the window at that scale).
struct RenderedView {
    std::shared_ptr<kvhost::Image> image;
    Box window;
    kvhost::RenderScale scale;
    // The effect copied its input (its maximum radius not above 0 at the
    // frame): the writer looks whether the part's pixels are as they were.
    bool copy_of_input = false;
};

// The windows of an output part that holds a rendered view: the data window
// the render covers and the display window `display` (the input's), at the
// render's scale: a corner's coordinates divided by the scale's
// denominator, the data window the picture's size, the display window's
// rounded up.
struct OutputWindows {
    Box data, display;
};
OutputWindows OutputWindowsOf(const RenderedView& view, const Box& display);

// Values of `src` over `from` placed into `to` by their absolute position;
// what `from` does not cover is infinitely far. Returns how many of `to`
// it did not cover.
size_t PlaceByWindow(const Plane& src, const Box& from, Plane& dst, const Box& to);

// A channel as stored (`type`'s samples, rows of `from`), placed on `to`
// around it: zeros outside, or for a depth the infinitely far.
std::vector<char> Padded(const std::vector<char>& in, Imf::PixelType type, bool depth, const Box& from, const Box& to);

// Nearest-sample resampling: depth is never averaged across an edge.
Plane ResampleNearest(const Plane& src, int sw, int sh, int dw, int dh);

}  // namespace dcli
