/*
 * Arithmetic on pixel windows, and the copies that move samples from one window to another. Boxes
 * hold a corner and a size in the file's pixel coordinates, and the copying functions turn the
 * difference of two corners into row and column offsets. PlaceByWindow clips to the overlap, while
 * Padded and CutTo rely on one box lying inside the other.
 */
#include "cli/frames/geometry.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kvhost/image.h"
#include "cli/exr/exr.h"

namespace dcli {

std::string Box::Text() const {
    return std::to_string(w) + "x" + std::to_string(h) +
           (x || y ? " at " + std::to_string(x) + "," + std::to_string(y) : std::string());
}

// OpenEXR boxes include their maximum corner, hence the 1: min 0 and max 1919 give a width of
// 1920. Box2iOf takes it off again.
Box BoxOf(const Imath::Box2i& b) { return {b.min.x, b.min.y, b.max.x - b.min.x + 1, b.max.y - b.min.y + 1}; }
Imath::Box2i Box2iOf(const Box& b) { return Imath::Box2i(Imath::V2i(b.x, b.y), Imath::V2i(b.x + b.w - 1, b.y + b.h - 1)); }

Geometry GeometryOf(const Imf::Header& h) {
    return {BoxOf(h.dataWindow()), BoxOf(h.displayWindow()), h.pixelAspectRatio()};
}

Box Grown(const Box& b, const Margins& m) { return {b.x - m.left, b.y - m.top, b.w + m.left + m.right, b.h + m.top + m.bottom}; }

// Sides where the picture reaches past the display window give 0, not a negative margin. A picture
// at x 100, 1700 wide, in a display window 1920 wide from 0 has 100 on the left and 1920 - 1800 =
// 120 on the right.
Margins RoomAround(const Frame& frame, const Picture& pic) {
    if (!frame.exr || frame.exr->deep(pic.part)) return {};
    const Box d = BoxOf(frame.exr->headers[size_t(pic.part)].displayWindow());
    return {std::max(0, pic.x - d.x), std::max(0, pic.y - d.y), std::max(0, d.x + d.w - (pic.x + pic.width)),
            std::max(0, d.y + d.h - (pic.y + pic.height))};
}

// The data size comes from the rendered image itself, not from dividing the window. The display
// size rounds up: 1921 at a denominator of 2 gives 961.
OutputWindows OutputWindowsOf(const RenderedView& view, const Box& display) {
    const int xd = int(view.scale.x_den), yd = int(view.scale.y_den);
    return {{view.window.x / xd, view.window.y / yd, view.image->width(), view.image->height()},
            {display.x / xd, display.y / yd, (display.w + xd - 1) / xd, (display.h + yd - 1) / yd}};
}

// Loops over the overlap of the boxes only; if they are disjoint, everything stays infinite and
// the full size of `to` is returned. `dst` is refilled first, so it must not be the same plane as
// `src`.
size_t PlaceByWindow(const Plane& src, const Box& from, Plane& dst, const Box& to) {
    dst.assign(size_t(to.w) * size_t(to.h), std::numeric_limits<float>::infinity());
    size_t covered = 0;
    for (int y = std::max(from.y, to.y); y < std::min(from.y + from.h, to.y + to.h); ++y)
        for (int x = std::max(from.x, to.x); x < std::min(from.x + from.w, to.x + to.w); ++x, ++covered)
            dst[size_t(y - to.y) * size_t(to.w) + size_t(x - to.x)] =
                src[size_t(y - from.y) * size_t(from.w) + size_t(x - from.x)];
    return dst.size() - covered;
}

std::vector<char> Padded(const std::vector<char>& in, Imf::PixelType type, bool depth, const Box& from, const Box& to) {
    const size_t bytes = type == Imf::HALF ? 2 : 4;
    std::vector<char> out(size_t(to.w) * size_t(to.h) * bytes, 0);
    if (depth) {  // the farthest each type holds
        // Infinity as float and half bit patterns; UINT has no infinity and takes its largest
        // value.
        const uint32_t far32 = type == Imf::UINT ? 0xffffffffu : 0x7f800000u;
        const uint16_t far16 = 0x7c00u;
        for (size_t i = 0; i < out.size(); i += bytes) std::memcpy(&out[i], bytes == 2 ? (const void*)&far16 : &far32, bytes);
    }
    // Whole rows are copied without clipping, so `from` must lie entirely inside `to`.
    for (int y = 0; y < from.h; ++y)
        std::memcpy(&out[(size_t(y + from.y - to.y) * size_t(to.w) + size_t(from.x - to.x)) * bytes],
                    &in[size_t(y) * size_t(from.w) * bytes], size_t(from.w) * bytes);
    return out;
}

// `window` must lie inside the view's window, and its offsets are used directly as image pixels,
// which holds for a full-scale render. An equal window returns the view sharing its image; a real
// cut leaves copy_of_input false.
RenderedView CutTo(const RenderedView& view, const Box& window) {
    if (window == view.window) return view;
    const int dx = window.x - view.window.x, dy = window.y - view.window.y;
    // Can start unfilled because the loop below writes the pixels of each row.
    auto cut = std::make_shared<kvhost::Image>(window.w, window.h, view.image->bits(), kvhost::Image::Unfilled{});
    const size_t row = size_t(window.w) * size_t(kvhost::PixelBytes(view.image->bits()));
    for (int y = 0; y < window.h; ++y)
        std::memcpy(cut->row(y), view.image->row(dy + y) + size_t(dx) * size_t(kvhost::PixelBytes(view.image->bits())), row);
    return {std::move(cut), window, view.scale};
}

// Each output pixel copies one stored value, with row and column chosen independently, so an
// infinite background stays infinite and does not mix with its neighbours.
Plane ResampleNearest(const Plane& src, int sw, int sh, int dw, int dh) {
    Plane dst(size_t(dw) * size_t(dh));
    for (int y = 0; y < dh; ++y) {
        const int sy = kvhost::NearestIndex(y, sh, dh);
        for (int x = 0; x < dw; ++x)
            dst[size_t(y) * size_t(dw) + size_t(x)] = src[size_t(sy) * size_t(sw) + size_t(kvhost::NearestIndex(x, sw, dw))];
    }
    return dst;
}

}  // namespace dcli
