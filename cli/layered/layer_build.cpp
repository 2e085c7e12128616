#include "cli/layered/layer_build.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>

#include "cli/layered/float4.h"
#include "threads/pool.h"

namespace dcli::layered {
namespace {

void AtomicMin(std::atomic<int>& a, int v) {
    for (int cur = a.load(); v < cur && !a.compare_exchange_weak(cur, v);) {
    }
}
void AtomicMax(std::atomic<int>& a, int v) {
    for (int cur = a.load(); v > cur && !a.compare_exchange_weak(cur, v);) {
    }
}

// The box a layer's colour lies in, found row by row.
struct SharedBox {
    std::atomic<int> x0{INT_MAX}, y0{INT_MAX}, x1{-1}, y1{-1};  // x1, y1 exclusive
    void Add(int y, int first, int end) {
        if (first >= end) return;
        AtomicMin(x0, first), AtomicMax(x1, end), AtomicMin(y0, y), AtomicMax(y1, y + 1);
    }
    PixelBox Box() const { return x1.load() < 0 ? PixelBox{} : PixelBox{x0.load(), y0.load(), x1.load(), y1.load()}; }
};

}  // namespace

FiniteDepths::FiniteDepths(const Sliders& s) {
    const double reach = 4.0 * std::fabs(double(s.thickness)) + 1.0;
    near = float(double(s.focal_plane) - reach);
    far = float(double(s.focal_plane) + reach);
}

float SharpDepth(const Sliders& s) {
    const DepthBlur blur(s);
    return blur.LevelPosition(s.focal_plane) == 0.f ? s.focal_plane : std::numeric_limits<float>::quiet_NaN();
}

void LayerWork::Fit(size_t pixels) {
    if (colour_known.size() < pixels) colour_known = kvhost::Block(pixels);
    if (depth_known.size() < pixels) depth_known = kvhost::Block(pixels);
}

// The frame's row under canvas row y (indexed from the frame's column 0),
// null off the frame.
struct LayerBuilder::FrameRow {
    const kv::PixelF* pixels = nullptr;
    const float* depth = nullptr;
    const uint8_t* slice_of = nullptr;
    const uint8_t* occupied = nullptr;
    int begin = 0, end = 0;  // the canvas columns it covers
};

LayerBuilder::LayerBuilder(const kvhost::Image& frame, std::span<const float> depth, const Slicing& slicing,
                           const Canvas& canvas, const Sliders& sliders, int threads, LayerWork& work)
    : frame_(frame), depth_(depth), slicing_(slicing), canvas_(canvas), finite_(sliders), sharp_(SharpDepth(sliders)),
      threads_(threads), work_(work) {}

LayerBuilder::LayerBuilder(const DeepFrame& deep, const FlatFrame& flat, const Slicing& slicing, const Canvas& canvas,
                           const Sliders& sliders, int threads, LayerWork& work)
    : LayerBuilder(*flat.image, flat.depth, slicing, canvas, sliders, threads, work) {
    deep_ = &deep;
}

LayerBuilder::FrameRow LayerBuilder::RowAt(int y) const {
    const int fy = y - canvas_.top;
    if (fy < 0 || fy >= canvas_.frame_height) return {};
    const size_t base = size_t(fy) * size_t(canvas_.frame_width);
    return {frame_.pixel<kv::PixelF>(0, fy), depth_.data() + base, slicing_.slice_of.data() + base,
            slicing_.occupied.data() + base, canvas_.left, canvas_.left + canvas_.frame_width};
}

LayerToRender LayerBuilder::Build(const LayerPlan& plan) {
    const Slice& info = slicing_.slices[size_t(plan.slice)];
    const PixelBox& r = plan.region;
    const int w = r.width(), h = r.height();
    const int row_threads = threads::ForPixels(threads_, r.pixels());
    LayerToRender layer;
    layer.slice = plan.slice;
    layer.x = r.x0, layer.y = r.y0;
    layer.image = std::make_shared<kvhost::Image>(w, h, 32, kvhost::Image::Unfilled{});
    // A layer laid as it is needs no depth; a layer of one depth has it in
    // every hole, with nothing to fill.
    const float* flat = info.one_depth ? &info.depth_min : nullptr;
    const Wants wants{plan.holes, !plan.laid_as_is, !plan.laid_as_is && !flat};
    if (wants.depth) layer.depth.resize(size_t(r.pixels()));
    work_.Fit(size_t(r.pixels()));
    // The layer's own pixels and depths, what is known to be empty of it
    // and what a nearer layer hid.
    std::atomic<int64_t> hidden{0}, stand_ins{0};
    SharedBox box;
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            const RowCount n = BuildRow(plan, wants, r.y0 + int(y), flat, layer);
            hidden += n.hidden;
            stand_ins += n.stand_ins;
            box.Add(r.y0 + int(y), n.first, n.end);
        },
        row_threads);

    // Part of the layer filled in place: `channels` floats a pixel from
    // `values` at the canvas box b, its mask in `known`.
    auto fill_part = [&](float* values, size_t row_floats, int channels, const uint8_t* known, const PixelBox& b,
                         bool quarter) {
        const size_t dx = size_t(b.x0 - r.x0), dy = size_t(b.y0 - r.y0);
        const HoleyPicture part{values + dy * row_floats + dx * size_t(channels), row_floats, channels,
                                known + dy * size_t(w) + dx, b.width(), b.height(), size_t(w)};
        if (quarter) work_.fill.FillFromQuarter(part, threads_);
        else work_.fill.Fill(part, threads_);
    };
    // What nearer layers hid, filled from what is known around it: all the
    // layer's region (filled within a margin around its holes only, the
    // pull-push's coarse levels see less of the layer around them, and the
    // empty scene's bands lose 0.3 dB).
    if (hidden.load() > 0) {
        kvhost::Image& img = *layer.image;
        fill_part(reinterpret_cast<float*>(img.data()), img.row_bytes() / sizeof(float), 4,
                  work_.colour_known.as<uint8_t>(), r, false);
    }
    if (wants.depth_fill) {
        // The depth of every hole from the layer's own where the blur of the
        // layer reaches (beyond, the depth is sharp), which then get back
        // the infinities they stood in for.
        const PixelBox b = sharp_ == sharp_ ? plan.spread.Intersection(r) : r;
        if (!b.empty()) fill_part(layer.depth.data(), size_t(w), 1, work_.depth_known.as<uint8_t>(), b, true);
        const bool outside = sharp_ == sharp_ && !(plan.spread.Intersection(r) == r);
        if (stand_ins.load() > 0 || outside)
            threads::ParallelFor(
                h, [&](int64_t y) { RestoreRow(plan, r.y0 + int(y), stand_ins.load() > 0, layer); }, row_threads);
    }
    if (!plan.cut_to_colour) return layer;
    const PixelBox colour = box.Box();
    if (colour.empty()) return {plan.slice, r.x0, r.y0, nullptr, {}};
    // Laid as it is, its empty border costs nothing; rendered, it would.
    return colour == r || plan.laid_as_is ? std::move(layer) : Cut(std::move(layer), colour);
}

LayerBuilder::LayerRow LayerBuilder::RowOf(const LayerPlan& plan, int y, LayerToRender& layer) {
    const PixelBox& r = plan.region;
    const size_t base = size_t(y - r.y0) * size_t(r.width());
    return {layer.image->pixel<kv::PixelF>(0, y - r.y0), layer.depth.empty() ? nullptr : layer.depth.data() + base,
            work_.colour_known.as<uint8_t>() + base, work_.depth_known.as<uint8_t>() + base};
}

namespace {

bool Carries(const kv::PixelF& p) { return p.alpha != 0.f || p.red != 0.f || p.green != 0.f || p.blue != 0.f; }

}  // namespace

LayerBuilder::RowCount LayerBuilder::BuildRow(const LayerPlan& plan, const Wants& wants, int y, const float* flat,
                                              LayerToRender& layer) {
    RowCount n;
    const PixelBox& r = plan.region;
    const LayerRow out = RowOf(plan, y, layer);
    const float hole_depth = flat ? *flat : 0.f;
    // Canvas columns [from, to) as holding nothing of the layer, and no
    // depth; the masks say known empty unless `hidden` says otherwise.
    auto empty = [&](int from, int to) {
        if (from >= to) return;
        const int a = from - r.x0, b = to - r.x0;
        std::fill(out.pixels + a, out.pixels + b, kv::PixelF{0.f, 0.f, 0.f, 0.f});
        if (wants.depth) std::fill(out.z + a, out.z + b, hole_depth);
        if (wants.colour_mask) std::fill(out.colour_known + a, out.colour_known + b, uint8_t(1));
        if (wants.depth_fill) std::fill(out.depth_known + a, out.depth_known + b, uint8_t(0));
    };
    const FrameRow row = RowAt(y);
    const int begin = row.pixels ? std::clamp(row.begin, r.x0, r.x1) : r.x1;
    const int end = row.pixels ? std::clamp(row.end, begin, r.x1) : r.x1;
    empty(r.x0, begin);  // off the frame
    empty(end, r.x1);
    if (deep_) {
        DeepColumns(plan, wants, y, begin, end, flat, n, out);
    } else {
        // Hidden pixels take the layer's colour only inside its colour box.
        const bool colour_row = wants.colour_mask && y >= plan.colour.y0 && y < plan.colour.y1;
        const int hide_from = colour_row ? plan.colour.x0 : 0, hide_to = colour_row ? plan.colour.x1 : 0;
        const uint8_t k = uint8_t(plan.slice);
        // Runs of one slice at a time.
        for (int x = begin; x < end;) {
            const uint8_t s = row.slice_of[x - row.begin];
            int e = x + 1;
            while (e < end && row.slice_of[e - row.begin] == s) ++e;
            const int fx = x - row.begin, a = x - r.x0, b = e - r.x0;
            if (s == k) {  // the layer's own
                std::copy(row.pixels + fx, row.pixels + fx + (e - x), out.pixels + a);
                if (wants.depth) {
                    for (int i = a; i < b; ++i) {
                        const float d = row.depth[fx + (i - a)];
                        const float f = flat ? d : finite_(d);
                        n.stand_ins += !(f == d);  // NaN too
                        out.z[i] = f;
                    }
                }
                if (wants.colour_mask) std::fill(out.colour_known + a, out.colour_known + b, uint8_t(1));
                if (wants.depth_fill) std::fill(out.depth_known + a, out.depth_known + b, uint8_t(1));
                int first = x, last = e - 1;
                while (first <= last && !Carries(row.pixels[first - row.begin])) ++first;
                while (last >= first && !Carries(row.pixels[last - row.begin])) --last;
                if (first <= last) n.first = std::min(n.first, first), n.end = std::max(n.end, last + 1);
            } else {
                empty(x, e);
                // A nearer layer's occupied pixels hide this one's.
                const int h0 = std::max(x, hide_from), h1 = std::min(e, hide_to);
                if (s < k && h0 < h1) {
                    for (int c = h0; c < h1; ++c) {
                        const bool hid = row.occupied[c - row.begin];
                        out.colour_known[c - r.x0] = !hid;
                        n.hidden += hid;
                        if (hid) n.first = std::min(n.first, c), n.end = std::max(n.end, c + 1);
                    }
                }
            }
            x = e;
        }
    }
    // A layer of one depth, with no fill to come: where no blur of it
    // reaches, a sharp depth now (it holds no colour there).
    if (wants.depth && flat && sharp_ == sharp_) {
        const PixelBox& s = plan.spread;
        const bool row_in = y >= s.y0 && y < s.y1;
        const int a = row_in ? std::clamp(s.x0, r.x0, r.x1) : r.x1, b = row_in ? std::clamp(s.x1, a, r.x1) : r.x1;
        std::fill(out.z, out.z + (a - r.x0), sharp_);
        std::fill(out.z + (b - r.x0), out.z + r.width(), sharp_);
    }
    return n;
}

void LayerBuilder::DeepColumns(const LayerPlan& plan, const Wants& wants, int y, int begin, int end,
                               const float* flat, RowCount& n, const LayerRow& out) {
    const PixelBox& r = plan.region;
    const float hole_depth = flat ? *flat : 0.f;
    const bool colour_row = wants.colour_mask && y >= plan.colour.y0 && y < plan.colour.y1;
    const uint8_t k = uint8_t(plan.slice);
    const size_t row = size_t(y - canvas_.top) * size_t(canvas_.frame_width);
    for (int x = begin; x < end; ++x) {
        const size_t p = row + size_t(x - canvas_.left);
        const int i = x - r.x0;
        // The layer's samples laid over each other, what lies in front of
        // them and whether anything lies behind.
        Float4 sum = Float4{} * 0.f;
        float front = 0.f, depth = 0.f;
        bool own = false, behind = false, depth_found = false;
        for (size_t s = deep_->first[p]; s < deep_->first[p + 1]; ++s) {
            const uint8_t of = slicing_.sample_slice[s];
            if (of == kNoSlice) continue;
            const kv::PixelF& c = deep_->colour[s];
            if (of < k) {
                front += (1.f - front) * c.alpha;
            } else if (of == k) {
                sum += (1.f - sum[0]) * Load4(&c);
                const bool carries = Carries(c);
                if (!own || (carries && !depth_found)) depth = deep_->depth[s];  // the first, or the first with colour
                depth_found |= carries;
                own = true;
            } else {
                behind = true;
                break;
            }
        }
        const bool hid = !own && !behind && front >= kDeepOpaque && colour_row && x >= plan.colour.x0 &&
                         x < plan.colour.x1;
        Store4(out.pixels + i, sum);
        if (wants.depth) out.z[i] = own ? (flat ? depth : finite_(depth)) : hole_depth;
        if (wants.depth_fill) out.depth_known[i] = own;
        if (wants.colour_mask) out.colour_known[i] = !hid;
        n.hidden += hid;
        const bool colour = hid || sum[0] != 0.f || sum[1] != 0.f || sum[2] != 0.f || sum[3] != 0.f;
        if (colour) n.first = std::min(n.first, x), n.end = x + 1;
    }
}

LayerToRender LayerBuilder::Cut(LayerToRender full, const PixelBox& box) const {
    const int w = box.width(), h = box.height();
    const int fw = full.image->width();
    const int dx = box.x0 - full.x, dy = box.y0 - full.y;
    LayerToRender part;
    part.slice = full.slice;
    part.x = box.x0, part.y = box.y0;
    part.image = std::make_shared<kvhost::Image>(w, h, 32, kvhost::Image::Unfilled{});
    if (!full.depth.empty()) part.depth.resize(size_t(w) * size_t(h));
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            std::copy_n(full.image->pixel<kv::PixelF>(dx, dy + int(y)), w, part.image->pixel<kv::PixelF>(0, int(y)));
            if (!part.depth.empty())
                std::copy_n(full.depth.data() + size_t(dy + y) * size_t(fw) + size_t(dx), w,
                            part.depth.data() + size_t(y) * size_t(w));
        },
        threads::ForPixels(threads_, int64_t(w) * h));
    return part;
}

void LayerBuilder::RestoreRow(const LayerPlan& plan, int y, bool stand_ins, LayerToRender& layer) const {
    const PixelBox& r = plan.region;
    float* z = layer.depth.data() + size_t(y - r.y0) * size_t(r.width());
    const FrameRow row = RowAt(y);
    const uint8_t k = uint8_t(plan.slice);
    // Where no blur of the layer reaches, a sharp depth (it holds no colour
    // there).
    int begin = std::max(r.x0, row.begin), end = std::min(r.x1, row.end);
    if (sharp_ == sharp_) {
        const PixelBox& s = plan.spread;
        const bool row_in = y >= s.y0 && y < s.y1;
        const int a = row_in ? std::clamp(s.x0, r.x0, r.x1) : r.x1, b = row_in ? std::clamp(s.x1, a, r.x1) : r.x1;
        std::fill(z, z + (a - r.x0), sharp_);
        std::fill(z + (b - r.x0), z + r.width(), sharp_);
        begin = std::max(begin, a), end = std::min(end, b);
    }
    if (!stand_ins || !row.pixels) return;
    for (int x = begin; x < end; ++x)
        if (row.slice_of[x - row.begin] == k) z[x - r.x0] = row.depth[x - row.begin];
}

}  // namespace dcli::layered
