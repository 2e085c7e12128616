#include "cli/layered/layered.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>

#include "cli/layered/composite.h"
#include "cli/layered/float4.h"
#include "cli/layered/pull_push.h"
#include "threads/pool.h"

namespace dcli::layered {
namespace {

// The canvas and where the frame lies on it.
struct Canvas {
    int width, height;
    int left, top;
    int frame_width, frame_height;
    size_t pixels() const { return size_t(width) * size_t(height); }
};

// A depth the pyramid can average: an infinite or NaN depth stands in for
// a finite one on the same side that the effect blurs just as much (beyond
// twice the thickness every depth gets the full radius).
struct FiniteDepths {
    float near, far;
    explicit FiniteDepths(const Sliders& s) {
        const double reach = 4.0 * std::fabs(double(s.thickness)) + 1.0;
        near = float(double(s.focal_plane) - reach);
        far = float(double(s.focal_plane) + reach);
    }
    float operator()(float z) const { return z - z == 0.f ? z : (z < 0.f ? near : far); }
};

void AtomicMin(std::atomic<int>& a, int v) {
    for (int cur = a.load(); v < cur && !a.compare_exchange_weak(cur, v);) {
    }
}
void AtomicMax(std::atomic<int>& a, int v) {
    for (int cur = a.load(); v > cur && !a.compare_exchange_weak(cur, v);) {
    }
}

// The box of the canvas a layer's colour lies in, found row by row.
struct Box {
    std::atomic<int> x0{INT_MAX}, y0{INT_MAX}, x1{-1}, y1{-1};  // x1, y1 exclusive
    void Add(int y, int first, int end) {
        if (first >= end) return;
        AtomicMin(x0, first), AtomicMax(x1, end), AtomicMin(y0, y), AtomicMax(y1, y + 1);
    }
    bool Empty() const { return x1.load() < 0; }
};

}  // namespace

// What a frame's layers are made in, kept for the next frame: two masks of
// what is known, the fill's levels, and the canvas pictures handed to the
// renderer (one rendered while the next is made; a picture is reused once
// the renderer has let go of it, so a layer's pixels are written once).
struct LayeredRenderer::Work {
    kvhost::Block colour_known, depth_known;
    PullPush fill;
    std::vector<std::shared_ptr<kvhost::Image>> canvases;

    void Fit(size_t pixels) {
        if (colour_known.size() != pixels) colour_known = kvhost::Block(pixels);
        if (depth_known.size() != pixels) depth_known = kvhost::Block(pixels);
    }
    std::shared_ptr<kvhost::Image> Canvas(int w, int h) {
        for (auto& c : canvases)
            if (c.use_count() == 1 && c->width() == w && c->height() == h) return c;
        if (canvases.size() >= 2) canvases.erase(canvases.begin());  // another size: the old go
        canvases.push_back(std::make_shared<kvhost::Image>(w, h, 32));
        return canvases.back();
    }
};

namespace {

// Makes the layers of one frame, one at a time: the colour and depth go
// straight into the layer handed to the renderer, what is known of them into
// the work space's masks.
class LayerBuilder {
public:
    LayerBuilder(const kvhost::Image& frame, std::span<const float> depth, const Slicing& slicing,
                 const Canvas& canvas, const FiniteDepths& finite, int threads, LayeredRenderer::Work& work)
        : frame_(frame), depth_(depth), slicing_(slicing), canvas_(canvas), finite_(finite),
          threads_(threads), row_threads_(threads::ForPixels(threads, int64_t(canvas.pixels()))),
          work_(work), colour_known_(work.colour_known), depth_known_(work.depth_known), fill_(work.fill) {
        work.Fit(canvas.pixels());
    }

    LayerToRender Build(int slice) {
        const Slice& info = slicing_.slices[size_t(slice)];
        LayerToRender layer;
        layer.slice = slice;
        layer.image = work_.Canvas(canvas_.width, canvas_.height);
        layer.depth.resize(canvas_.pixels());
        // The layer's own pixels and depths, what is known to be empty of it
        // and what a nearer layer hid. A layer of one depth has it in every hole.
        const float* flat = info.one_depth ? &info.depth_min : nullptr;
        std::atomic<int64_t> hidden{0}, stand_ins{0};
        Box box;
        threads::ParallelFor(
            canvas_.height,
            [&](int64_t y) {
                const RowCount n = BuildRow(uint8_t(slice), int(y), flat, layer);
                hidden += n.hidden;
                stand_ins += n.stand_ins;
                box.Add(int(y), n.first, n.end);
            },
            row_threads_);

        // What nearer layers hid, filled from what is known around it.
        if (hidden.load() > 0) {
            kvhost::Image& img = *layer.image;
            fill_.Fill({reinterpret_cast<float*>(img.data()), img.row_bytes() / sizeof(float), 4,
                        colour_known_.as<uint8_t>(), canvas_.width, canvas_.height},
                       threads_);
        }
        if (!flat) {
            // The depth of every hole from the layer's own, which then get
            // back the infinities they stood in for.
            fill_.FillFromQuarter({layer.depth.data(), size_t(canvas_.width), 1, depth_known_.as<uint8_t>(),
                                   canvas_.width, canvas_.height},
                                  threads_);
            if (stand_ins.load() > 0)
                threads::ParallelFor(
                    canvas_.height, [&](int64_t y) { RestoreRow(uint8_t(slice), int(y), layer); },
                    row_threads_);
        }
        // Sharp, the layer renders the same over the box its colour is in.
        if (info.kind == SliceKind::InFocus && !box.Empty()) return Crop(std::move(layer), box);
        return layer;
    }

private:
    struct RowCount {
        int64_t hidden = 0, stand_ins = 0;
        int first = INT_MAX, end = -1;  // the columns that hold colour, or will when filled
    };
    // The frame's row under canvas row y (indexed from the frame's column 0),
    // null off the frame.
    struct FrameRow {
        const kv::PixelF* pixels = nullptr;
        const float* depth = nullptr;
        const uint8_t* slice_of = nullptr;
        const uint8_t* occupied = nullptr;
        int begin = 0, end = 0;  // the canvas columns it covers
    };
    FrameRow RowAt(int y) const {
        const int fy = y - canvas_.top;
        if (fy < 0 || fy >= canvas_.frame_height) return {};
        const size_t base = size_t(fy) * size_t(canvas_.frame_width);
        return {frame_.pixel<kv::PixelF>(0, fy), depth_.data() + base, slicing_.slice_of.data() + base,
                slicing_.occupied.data() + base, canvas_.left, canvas_.left + canvas_.frame_width};
    }

    RowCount BuildRow(uint8_t k, int y, const float* flat, LayerToRender& layer) {
        RowCount n;
        const size_t base = size_t(y) * size_t(canvas_.width);
        kv::PixelF* out = layer.image->pixel<kv::PixelF>(0, y);
        float* z = layer.depth.data() + base;
        uint8_t* colour_known = colour_known_.as<uint8_t>() + base;
        uint8_t* depth_known = depth_known_.as<uint8_t>() + base;
        const float hole_depth = flat ? *flat : 0.f;
        // Off the frame: known empty of every layer, no depth.
        auto off = [&](int from, int to) {
            std::fill(out + from, out + to, kv::PixelF{0.f, 0.f, 0.f, 0.f});
            std::fill(z + from, z + to, hole_depth);
            std::fill(colour_known + from, colour_known + to, uint8_t(1));
            std::fill(depth_known + from, depth_known + to, uint8_t(0));
        };
        const FrameRow row = RowAt(y);
        if (!row.pixels) {
            off(0, canvas_.width);
            return n;
        }
        off(0, row.begin);
        off(row.end, canvas_.width);
        for (int x = row.begin; x < row.end; ++x) {
            const int fx = x - row.begin;
            const uint8_t s = row.slice_of[fx];
            bool colour;
            if (s == k) {
                const Float4 p = Load4(row.pixels + fx);
                Store4(out + x, p);
                colour = p[0] != 0.f || p[1] != 0.f || p[2] != 0.f || p[3] != 0.f;
                const float d = row.depth[fx];
                const float f = flat ? d : finite_(d);
                n.stand_ins += !(f == d);  // NaN too
                z[x] = f;
                colour_known[x] = depth_known[x] = 1;
            } else {
                const bool hid = row.occupied[fx] && s < k;
                Store4(out + x, Float4{} * 0.f);
                z[x] = hole_depth;
                colour_known[x] = !hid;
                depth_known[x] = 0;
                n.hidden += hid;
                colour = hid;
            }
            if (colour) n.first = std::min(n.first, x), n.end = x + 1;
        }
        return n;
    }

    LayerToRender Crop(LayerToRender full, const Box& box) const {
        const int x0 = box.x0.load(), y0 = box.y0.load();
        const int w = box.x1.load() - x0, h = box.y1.load() - y0;
        LayerToRender part;
        part.slice = full.slice;
        part.x = x0, part.y = y0;
        part.image = std::make_shared<kvhost::Image>(w, h, 32);
        part.depth.resize(size_t(w) * size_t(h));
        threads::ParallelFor(
            h,
            [&](int64_t y) {
                std::copy_n(full.image->pixel<kv::PixelF>(x0, y0 + int(y)), w, part.image->pixel<kv::PixelF>(0, int(y)));
                std::copy_n(full.depth.data() + size_t(y0 + y) * size_t(canvas_.width) + size_t(x0), w,
                            part.depth.data() + size_t(y) * size_t(w));
            },
            threads::ForPixels(threads_, int64_t(w) * h));
        return part;
    }

    void RestoreRow(uint8_t k, int y, LayerToRender& layer) const {
        const FrameRow row = RowAt(y);
        if (!row.pixels) return;
        float* z = layer.depth.data() + size_t(y) * size_t(canvas_.width) + row.begin;
        for (int fx = 0; fx < row.end - row.begin; ++fx)
            if (row.slice_of[fx] == k) z[fx] = row.depth[fx];
    }

    const kvhost::Image& frame_;
    std::span<const float> depth_;
    const Slicing& slicing_;
    Canvas canvas_;
    FiniteDepths finite_;
    int threads_, row_threads_;
    LayeredRenderer::Work& work_;
    kvhost::Block& colour_known_;
    kvhost::Block& depth_known_;
    PullPush& fill_;
};

// A copy of a float picture, its rows on the pool.
std::shared_ptr<kvhost::Image> CopyOf(const kvhost::Image& src, int threads) {
    auto dst = std::make_shared<kvhost::Image>(src.width(), src.height(), 32);
    threads::ParallelFor(
        src.height(),
        [&](int64_t y) { std::copy_n(src.pixel<kv::PixelF>(0, int(y)), src.width(), dst->pixel<kv::PixelF>(0, int(y))); },
        threads::ForPixels(threads, int64_t(src.width()) * src.height()));
    return dst;
}

}  // namespace

LayeredRenderer::LayeredRenderer() : work_(std::make_unique<Work>()) {}
LayeredRenderer::~LayeredRenderer() = default;

LayeredFrame RenderLayered(const kvhost::Image& frame, std::span<const float> depth,
                           const Sliders& sliders, const Options& options,
                           const LayerRenderer& render) {
    return LayeredRenderer().Render(frame, depth, sliders, options, render);
}

LayeredFrame LayeredRenderer::Render(const kvhost::Image& frame, std::span<const float> depth,
                                     const Sliders& sliders, const Options& options,
                                     const LayerRenderer& render) {
    const Margins& m = options.margin;
    if (m.left < 0 || m.top < 0 || m.right < 0 || m.bottom < 0)
        throw std::invalid_argument("a margin below 0");
    const DepthBlur blur(sliders);
    const Slicing slicing = SliceFrame(frame, depth, blur, {options.empty_far, options.max_blurred, options.threads});

    const Canvas canvas{frame.width() + m.left + m.right, frame.height() + m.top + m.bottom,
                        m.left, m.top, frame.width(), frame.height()};
    const int row_threads = threads::ForPixels(options.threads, int64_t(canvas.pixels()));
    LayeredFrame result;
    result.origin_x = m.left;
    result.origin_y = m.top;
    result.slices = slicing.slices;
    result.layer_of.assign(canvas.pixels(), kNoSlice);
    threads::ParallelFor(
        frame.height(),
        [&](int64_t y) {
            const size_t in = size_t(y) * size_t(frame.width());
            uint8_t* out = result.layer_of.data() + size_t(y + m.top) * size_t(canvas.width) + size_t(m.left);
            for (int x = 0; x < frame.width(); ++x)
                if (slicing.occupied[in + size_t(x)]) out[x] = slicing.slice_of[in + size_t(x)];
        },
        row_threads);

    LayerBuilder builder(frame, depth, slicing, canvas, FiniteDepths(sliders), options.threads, *work_);
    // The renders are laid front to back (under, the same as over back to
    // front), each as soon as every layer before it is laid.
    struct Rendered {
        std::shared_ptr<const kvhost::Image> image;
        int x = 0, y = 0;
    };
    const int n = int(slicing.slices.size());
    std::vector<Rendered> held(static_cast<size_t>(n));
    int laid = 0;  // layers 0..laid-1 are in the result
    auto lay_ready = [&] {
        for (; laid < n && held[size_t(laid)].image; ++laid) {
            Rendered r = std::move(held[size_t(laid)]);
            if (!result.image && r.image->width() == canvas.width && r.image->height() == canvas.height) {
                result.image = CopyOf(*r.image, options.threads);  // the nearest: nothing in front
                continue;
            }
            if (!result.image) result.image = std::make_shared<kvhost::Image>(canvas.width, canvas.height, 32);
            CompositeUnder(*r.image, *result.image, options.threads, r.x, r.y);
        }
    };
    // The order of the renders: the nearest first (nothing hides it: it
    // needs no fill, so the first render starts soonest), then the blurred
    // layers, the in-focus one last (its render is short). While the effect
    // renders a layer, the renders so far are laid and the next layer made:
    // both are bound by memory, the render by arithmetic. They run on the
    // caller's thread share.
    std::vector<int> order;
    for (int k = 0; k < n; ++k)
        if (k == 0 || slicing.slices[size_t(k)].kind != SliceKind::InFocus) order.push_back(k);
    for (int k = 1; k < n; ++k)
        if (slicing.slices[size_t(k)].kind == SliceKind::InFocus) order.push_back(k);
    const int share = threads::Share::Current();
    auto meanwhile = [&](size_t i) {
        return std::async(std::launch::async, [&, share, i]() -> LayerToRender {
            const threads::Share on(share);
            lay_ready();
            return i < order.size() ? builder.Build(order[i]) : LayerToRender{};
        });
    };
    std::future<LayerToRender> next;
    if (n > 0) next = meanwhile(0);
    for (size_t i = 0; i < order.size(); ++i) {
        LayerToRender layer = next.get();
        const int k = order[i], x = layer.x, y = layer.y, w = layer.image->width(), h = layer.image->height();
        next = meanwhile(i + 1);
        std::shared_ptr<const kvhost::Image> rendered = render(std::move(layer));
        if (!rendered || rendered->bits() != 32 || rendered->width() != w || rendered->height() != h) {
            next.wait();
            throw std::invalid_argument("the layer's render is not a float picture of the layer's size");
        }
        next.wait();  // the job reads `held`: it is written only while no job runs
        held[size_t(k)] = {std::move(rendered), x, y};
    }
    if (next.valid()) next.get();
    lay_ready();
    if (!result.image) result.image = std::make_shared<kvhost::Image>(canvas.width, canvas.height, 32);
    return result;
}

// The last level a pixel reads is L = ceil(p) of the maximum radius; its
// pixels span 2^L of the frame's, and the host's halving, its 1-2-1 pass on
// every level and the bilinear read spread one pixel to under four of them.
int BlurReach(const Sliders& sliders) {
    const int last = int(std::ceil(DepthBlur(sliders).MaxLevelPosition()));
    return last > 0 ? 4 << std::min(last, int(kv::kMaxLevels)) : 0;
}

}  // namespace dcli::layered
