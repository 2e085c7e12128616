#include "cli/lens/lens.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include "cli/layered/deep.h"
#include "cli/lens/highlights.h"
#include "cli/lens/layer.h"
#include "cli/lens/levels.h"
#include "cli/lens/slices.h"
#include "threads/pool.h"

namespace dcli::lens {

namespace {

// How far beyond the margins the canvas reaches for a largest CoC.
int Extent(float widest, double reach) { return int(std::ceil(widest * reach)) + 2; }

double ReachOf(const LensOptions& o) {
    if (o.image_aperture) return o.image_aperture->reach();
    return o.aperture ? o.aperture->reach() : Aperture().reach();
}

}  // namespace

int64_t CanvasPixels(int width, int height, float widest, const LensOptions& o) {
    const int ext = Extent(widest, ReachOf(o));
    const layered::Margins& m = o.margin;
    return (int64_t(width) + m.left + m.right + 2 * ext) * (int64_t(height) + m.top + m.bottom + 2 * ext);
}

uint64_t LensBytes(int64_t canvas_pixels, int layers_at_once) {
    // The canvas's light, CoC, slices and cover, the result and the frame
    // cut from it, the highlights: 120 bytes a pixel; a layer: 64 (its light,
    // CoC, masks, levels and lay-up, on its box).
    return canvas_pixels > 0 ? uint64_t(canvas_pixels) * (120u + 64u * uint64_t(std::max(1, layers_at_once))) : 0;
}

LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& o) {
    const Aperture disc;
    const Aperture& ap = o.aperture ? *o.aperture : disc;
    const SpanTable spans(ap, o.image_aperture ? 1.0 : SpreadRadius(ap.narrow()));
    const Shape shape = o.image_aperture ? ShapeOf(*o.image_aperture) : ShapeOf(ap, spans);
    const int fw = frame.width(), fh = frame.height();
    if (frame.bits() != 32 || coc.size() != size_t(fw) * size_t(fh))
        throw std::invalid_argument("the lens takes a float frame and a CoC for every pixel");
    const layered::Margins& m = o.margin;
    if (o.deep && (o.deep->first.size() != size_t(fw) * size_t(fh) + 1 || o.deep->light.size() != o.deep->coc.size() ||
                   o.deep->first.back() != o.deep->coc.size()))
        throw std::invalid_argument("the lens's deep samples do not fit the frame");
    float max_c = 0.f;
    for (float c : coc)
        if (std::isfinite(c)) max_c = std::max(max_c, std::fabs(c));
    if (o.deep)
        for (float c : o.deep->coc)
            if (std::isfinite(c)) max_c = std::max(max_c, std::fabs(c));
    const int ext = Extent(max_c, shape.reach);
    const int cw = fw + m.left + m.right, ch = fh + m.top + m.bottom;
    const int ww = cw + 2 * ext, wh = ch + 2 * ext;
    const size_t n = size_t(ww) * size_t(wh);
    const int threads = o.threads;
    // The frame's pixel a canvas pixel shows: the scene goes on beyond the
    // canvas as its edge pixels; the room around the frame is empty (-1).
    auto frame_pixel = [&](int wx, int wy) -> int64_t {
        const int fy = std::clamp(wy - ext, 0, ch - 1) - m.top, fx = std::clamp(wx - ext, 0, cw - 1) - m.left;
        return fy < 0 || fy >= fh || fx < 0 || fx >= fw ? -1 : int64_t(fy) * fw + fx;
    };
    auto finite = [&](float c) { return std::isfinite(c) ? c : std::isnan(c) ? max_c : std::copysign(max_c, c); };

    CanvasLight canvas;
    canvas.width = ww, canvas.height = wh;
    canvas.light.Fit(n), canvas.coc.Fit(n);
    threads::ParallelFor(
        wh,
        [&](int64_t wy) {
            for (int wx = 0; wx < ww; ++wx) {
                const size_t i = size_t(wy) * size_t(ww) + size_t(wx);
                const int64_t f = frame_pixel(wx, int(wy));
                if (f < 0) {
                    canvas.light[i] = Float4{0, 0, 0, 0}, canvas.coc[i] = 0.f;
                    continue;
                }
                const kv::PixelF p = *frame.pixel<kv::PixelF>(int(f % fw), int(f / fw));
                canvas.light[i] = Float4{p.alpha, p.red, p.green, p.blue};
                canvas.coc[i] = finite(coc[size_t(f)]);
            }
        },
        threads::ForPixels(threads, int64_t(n)));
    // A deep frame's samples, laid on the canvas alike.
    DeepCanvas deep;
    if (o.deep) {
        const DeepLight& d = *o.deep;
        deep.first.assign(n + 1, 0);
        std::vector<size_t> row_samples(size_t(wh) + 1, 0);
        threads::ParallelFor(
            wh,
            [&](int64_t wy) {
                size_t count = 0;
                for (int wx = 0; wx < ww; ++wx) {
                    const int64_t f = frame_pixel(wx, int(wy));
                    const size_t here = f < 0 ? 0 : d.first[size_t(f) + 1] - d.first[size_t(f)];
                    deep.first[size_t(wy) * size_t(ww) + size_t(wx) + 1] = here;
                    count += here;
                }
                row_samples[size_t(wy) + 1] = count;
            },
            threads::ForPixels(threads, int64_t(n)));
        for (int wy = 0; wy < wh; ++wy) row_samples[size_t(wy) + 1] += row_samples[size_t(wy)];
        const size_t samples = row_samples.back();
        deep.light.resize(samples), deep.coc.resize(samples), deep.octave.resize(samples);
        threads::ParallelFor(
            wh,
            [&](int64_t wy) {
                size_t at = row_samples[size_t(wy)];
                for (int wx = 0; wx < ww; ++wx) {
                    const size_t i = size_t(wy) * size_t(ww) + size_t(wx);
                    const size_t here = deep.first[i + 1];
                    deep.first[i + 1] = at + here;
                    if (!here) continue;
                    const size_t from = d.first[size_t(frame_pixel(wx, int(wy)))];
                    for (size_t s = 0; s < here; ++s, ++at) {
                        const kv::PixelF& p = d.light[from + s];
                        deep.light[at] = Float4{p.alpha, p.red, p.green, p.blue};
                        deep.coc[at] = finite(d.coc[from + s]);
                        deep.octave[at] = int8_t(std::clamp(SignedOctave(deep.coc[at]), -63, 63));
                    }
                }
            },
            threads::ForPixels(threads, int64_t(n)));
        canvas.deep = &deep;
    }
    canvas.slicing = o.deep ? SliceDeepByCoc(deep, canvas.coc.data(), ww, wh, threads)
                            : SliceByCoc(canvas.light.data(), canvas.coc.data(), ww, wh, threads);
    const std::vector<Highlight> highlights = o.trace_highlights ? TakeHighlights(canvas, shape, threads)
                                                                 : std::vector<Highlight>{};
    // What each 4 x 4 block of the canvas is wholly covered by (its farthest
    // slice, where every pixel is opaque; a deep pixel at the sample where
    // its samples become opaque).
    auto opaque_at = [&](size_t i) -> int8_t {
        if (!canvas.deep) return canvas.light[i][0] >= 1.f ? canvas.slicing.octave[i] : CanvasLight::kNotCovered;
        float front = 0.f;
        for (size_t s = deep.first[i]; s < deep.first[i + 1]; ++s) {
            front += (1.f - front) * deep.light[s][0];
            if (front >= layered::kDeepOpaque) return deep.octave[s];
        }
        return CanvasLight::kNotCovered;
    };
    canvas.cover_width = (ww + 3) / 4, canvas.cover_height = (wh + 3) / 4;
    canvas.cover.Fit(size_t(canvas.cover_width) * size_t(canvas.cover_height));
    threads::ParallelFor(
        canvas.cover_height,
        [&](int64_t Y) {
            for (int X = 0; X < canvas.cover_width; ++X) {
                int8_t farthest = -128;
                for (int y = int(Y) * 4; y < std::min(wh, int(Y) * 4 + 4) && farthest != CanvasLight::kNotCovered; ++y)
                    for (int x = X * 4; x < std::min(ww, X * 4 + 4); ++x) {
                        const int8_t at = opaque_at(size_t(y) * size_t(ww) + size_t(x));
                        farthest = std::max(farthest, at);
                        if (at == CanvasLight::kNotCovered) break;
                    }
                canvas.cover[size_t(Y) * size_t(canvas.cover_width) + size_t(X)] = farthest;
            }
        },
        threads::ForPixels(threads, int64_t(n)));

    // Front to back, each layer laid while the next is made (on another
    // thread, of the caller's share): the spread is bound by arithmetic, the
    // making by memory. Where two layers do not fit in the memory given,
    // one at a time.
    auto result = std::make_shared<kvhost::Image>(ww, wh, 32);
    const std::vector<LensSlice>& slices = canvas.slicing.slices;
    std::vector<int> front_reach(slices.size() + 1, 0);  // [i]: the largest reach of the layers before i
    for (size_t i = 0; i < slices.size(); ++i)
        front_reach[i + 1] = std::max(front_reach[i], int(std::ceil(slices[i].radius_max * shape.reach)) + 1);
    const int64_t canvas_pixels = int64_t(n);
    const bool at_once = o.memory == 0 || LensBytes(canvas_pixels, 2) <= o.memory;
    Layer layer[2];
    for (int k = 0; k < (at_once ? 2 : 1); ++k) layer[k].Reserve(n, wh);
    if (at_once) {
        const int share = threads::Share::Current();
        auto make = [&](size_t i) {
            return std::async(std::launch::async, [&, i, share] {
                const threads::Share on(share);
                layer[i & 1].Make(canvas, i, front_reach[i], shape, threads);
            });
        };
        std::future<void> next;
        if (!slices.empty()) next = make(0);
        for (size_t i = 0; i < slices.size(); ++i) {
            next.get();
            if (i + 1 < slices.size()) next = make(i + 1);
            layer[i & 1].Lay(shape, *result, i == 0, threads);
        }
    } else {
        for (size_t i = 0; i < slices.size(); ++i) {
            layer[0].Make(canvas, i, front_reach[i], shape, threads);
            layer[0].Lay(shape, *result, i == 0, threads);
        }
    }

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
    out.one_layer_at_a_time = !at_once;
    return out;
}

}  // namespace dcli::lens
