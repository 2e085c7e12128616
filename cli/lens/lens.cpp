/*
 * Renders a whole frame's defocus by preparing one widened canvas and running the layers over it.
 * The frame is copied with a border as wide as its largest blur can reach, sliced by CoC, and
 * relieved of its traced highlights before the cover is marked. The layers read what these steps
 * leave in the canvas, so all of them come before the first Make. Two Layer objects then take
 * turns, and at the end the highlights are added and the border is cut off.
 */
#include "cli/lens/lens.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include "cli/lens/highlights.h"
#include "cli/lens/layer.h"
#include "cli/lens/levels.h"
#include "cli/lens/slices.h"
#include "threads/pool.h"

namespace dcli::lens {

LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& o) {
    const Aperture disc;
    const Aperture& ap = o.aperture ? *o.aperture : disc;
    const SpanTable spans(ap, o.image_aperture ? 1.0 : SpreadRadius(ap.narrow()));
    const Shape shape = o.image_aperture ? ShapeOf(*o.image_aperture) : ShapeOf(ap, spans);
    const int fw = frame.width(), fh = frame.height();
    if (frame.bits() != 32 || coc.size() != size_t(fw) * size_t(fh))
        throw std::invalid_argument("the lens takes a float frame and a CoC for every pixel");
    const layered::Margins& m = o.margin;
    // Only finite CoCs count, as an infinite one would give the border no usable width. A largest
    // CoC of 10 with a shape reach of 1 makes the border 12 pixels wide.
    float max_c = 0.f;
    for (float c : coc)
        if (std::isfinite(c)) max_c = std::max(max_c, std::fabs(c));
    const int ext = int(std::ceil(max_c * shape.reach)) + 2;
    const int cw = fw + m.left + m.right, ch = fh + m.top + m.bottom;
    const int ww = cw + 2 * ext, wh = ch + 2 * ext;
    const size_t n = size_t(ww) * size_t(wh);
    const int threads = o.threads;

    CanvasLight canvas;
    canvas.width = ww, canvas.height = wh;
    canvas.light.Fit(n), canvas.coc.Fit(n);
    // The canvas with the scene going on beyond it as its edge pixels; the
    // room around the frame is empty.
    threads::ParallelFor(
        wh,
        [&](int64_t wy) {
            // Clamped to the canvas, not to the frame: without a margin the border repeats the
            // frame's edge, while with a left margin of 5 it repeats canvas column 0, which is
            // empty.
            const int cy = std::clamp(int(wy) - ext, 0, ch - 1);
            const int fy = cy - m.top;
            for (int wx = 0; wx < ww; ++wx) {
                const int cx = std::clamp(wx - ext, 0, cw - 1);
                const int fx = cx - m.left;
                const size_t i = size_t(wy) * size_t(ww) + size_t(wx);
                if (fy < 0 || fy >= fh || fx < 0 || fx >= fw) {
                    canvas.light[i] = Float4{0, 0, 0, 0}, canvas.coc[i] = 0.f;
                    continue;
                }
                const kv::PixelF p = *frame.pixel<kv::PixelF>(fx, fy);
                float c = coc[size_t(fy) * size_t(fw) + size_t(fx)];
                // The canvas holds finite CoCs only. A NaN becomes the largest blur behind the
                // focus, an infinity the largest on its own side.
                if (!std::isfinite(c)) c = std::isnan(c) ? max_c : std::copysign(max_c, c);
                canvas.light[i] = Float4{p.alpha, p.red, p.green, p.blue};
                canvas.coc[i] = c;
            }
        },
        threads::ForPixels(threads, int64_t(n)));
    canvas.slicing = SliceByCoc(canvas.light.data(), canvas.coc.data(), ww, wh, threads);
    const std::vector<Highlight> highlights = o.trace_highlights ? TakeHighlights(canvas, shape, threads)
                                                                 : std::vector<Highlight>{};
    // What each 4 x 4 block of the canvas is wholly covered by (its farthest
    // slice, where every pixel is opaque).
    canvas.cover_width = (ww + 3) / 4, canvas.cover_height = (wh + 3) / 4;
    canvas.cover.Fit(size_t(canvas.cover_width) * size_t(canvas.cover_height));
    threads::ParallelFor(
        canvas.cover_height,
        [&](int64_t Y) {
            for (int X = 0; X < canvas.cover_width; ++X) {
                // The lowest int8_t, so any slice replaces it. An opaque block of slices 2 and 5
                // ends at 5 and covers only layers of a larger index.
                int8_t farthest = -128;
                for (int y = int(Y) * 4; y < std::min(wh, int(Y) * 4 + 4) && farthest != CanvasLight::kNotCovered; ++y)
                    for (int x = X * 4; x < std::min(ww, X * 4 + 4); ++x) {
                        const size_t i = size_t(y) * size_t(ww) + size_t(x);
                        // Negated so that a NaN alpha counts as not opaque. The break leaves the
                        // inner loop only; the outer one stops on kNotCovered.
                        if (!(canvas.light[i][0] >= 1.f)) {
                            farthest = CanvasLight::kNotCovered;
                            break;
                        }
                        farthest = std::max(farthest, canvas.slicing.octave[i]);
                    }
                canvas.cover[size_t(Y) * size_t(canvas.cover_width) + size_t(X)] = farthest;
            }
        },
        threads::ForPixels(threads, int64_t(n)));

    // Front to back, each layer laid while the next is made (on another
    // thread, of the caller's share): the spread is bound by arithmetic, the
    // making by memory.
    auto result = std::make_shared<kvhost::Image>(ww, wh, 32);
    const std::vector<LensSlice>& slices = canvas.slicing.slices;
    // Reaches of 5, 3 and 9 give 0, 5, 5, 9. The leading 0 makes the first layer keep all its
    // light.
    std::vector<int> front_reach(slices.size() + 1, 0);  // [i]: the largest reach of the layers before i
    for (size_t i = 0; i < slices.size(); ++i)
        front_reach[i + 1] = std::max(front_reach[i], int(std::ceil(slices[i].radius_max * shape.reach)) + 1);
    Layer layer[2];
    for (Layer& l : layer) l.Reserve(n, wh);
    const int share = threads::Share::Current();
    auto make = [&](size_t i) {
        return std::async(std::launch::async, [&, i, share] {
            const threads::Share on(share);
            layer[i & 1].Make(canvas, i, front_reach[i], shape, threads);
        });
    };
    // Declared after the layers and lists its task refers to, so that if laying throws, its
    // destructor waits for the task while they still exist.
    std::future<void> next;
    if (!slices.empty()) next = make(0);
    for (size_t i = 0; i < slices.size(); ++i) {
        // Rethrows what the making threw. Layer i + 1 then goes into the object that layer i - 1
        // was laid from, which is free by now.
        next.get();
        if (i + 1 < slices.size()) next = make(i + 1);
        layer[i & 1].Lay(shape, *result, i == 0, threads);
    }

    // Comes after the last layer, because laying reads the result back and rescales pixels that
    // are nearly opaque.
    LayHighlights(highlights, canvas, shape, *result, threads);

    // The canvas, without the scene beyond it.
    LensFrame out;
    out.image = std::make_shared<kvhost::Image>(cw, ch, 32);
    threads::ParallelFor(
        ch,
        [&](int64_t y) {
            std::copy_n(result->pixel<kv::PixelF>(ext, int(y) + ext), cw, out.image->pixel<kv::PixelF>(0, int(y)));
        },
        threads::ForPixels(threads, int64_t(cw) * ch));
    out.origin_x = m.left, out.origin_y = m.top;
    out.layers = int(slices.size());
    return out;
}

}  // namespace dcli::lens
