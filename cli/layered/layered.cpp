#include "cli/layered/layered.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cli/layered/composite.h"
#include "threads/pool.h"

namespace dcli::layered {

namespace {

// One thread for a frame that makes the next layer while the effect renders
// one (a thread started for each layer would cost as much as a small
// layer's making). One job at a time. It lives for the frame alone: a
// thread kept between frames would not be there in a process forked
// between them (a data loader's workers), and the frame would wait for it.
class Helper {
public:
    ~Helper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    std::future<LayerToRender> Run(std::function<LayerToRender()> job) {
        std::packaged_task<LayerToRender()> task(std::move(job));
        std::future<LayerToRender> done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
            pending_ = true;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        wake_.notify_one();
        return done;
    }

private:
    void Loop() {
        for (;;) {
            std::packaged_task<LayerToRender()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return pending_ || stop_; });
                if (!pending_) return;
                task = std::move(task_);
                pending_ = false;
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::packaged_task<LayerToRender()> task_;
    bool pending_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace

// What a frame's layers are made in, kept for the next frame.
struct LayeredRenderer::Work {
    LayerWork layers;
};

namespace {

// A float canvas of w x h holding `src` at (x, y) (wholly inside it) and
// nothing around it, each pixel written once, rows on the pool.
std::shared_ptr<kvhost::Image> CanvasHolding(const kvhost::Image& src, int x, int y, int w, int h, int threads) {
    auto dst = std::make_shared<kvhost::Image>(w, h, 32, kvhost::Image::Unfilled{});
    const kv::PixelF none{0.f, 0.f, 0.f, 0.f};
    threads::ParallelFor(
        h,
        [&](int64_t row) {
            kv::PixelF* out = dst->pixel<kv::PixelF>(0, int(row));
            const int sy = int(row) - y;
            if (sy < 0 || sy >= src.height()) {
                std::fill(out, out + w, none);
                return;
            }
            std::fill(out, out + x, none);
            std::copy_n(src.pixel<kv::PixelF>(0, sy), src.width(), out + x);
            std::fill(out + x + src.width(), out + w, none);
        },
        threads::ForPixels(threads, int64_t(w) * h));
    return dst;
}

// A box with its corners moved out onto the grid of `cell` pixels.
PixelBox OnGrid(const PixelBox& b, int cell) {
    if (b.empty()) return b;
    auto down = [cell](int v) { return v >= 0 ? v / cell * cell : -((-v + cell - 1) / cell * cell); };
    auto up = [&](int v) { return -down(-v); };
    return {down(b.x0), down(b.y0), up(b.x1), up(b.y1)};
}

}  // namespace

std::vector<LayerPlan> PlanLayers(const Slicing& slicing, const Canvas& canvas, const Sliders& sliders) {
    const int reach = BlurReach(sliders), cell = 1 << BlurLevels(sliders);
    // What nearer layers hide of a layer shows where they are not opaque:
    // within the reach of their blur from their edge, which is within the
    // reach of the layer's own colour where the layer's colour is worth
    // filling in (a hole of it farther off mixes in the empty pixels around).
    const int fill_reach = reach;
    // A side of the canvas that halves exactly down to the last level: a
    // part of it on the grid has the cells of the whole. Otherwise the
    // levels stretch a little (540 rows give 16 at level 5, not 16.875), a
    // part of the side would stretch them otherwise, and the layer keeps
    // the whole side.
    const bool cut_x = canvas.width % cell == 0, cut_y = canvas.height % cell == 0;
    std::vector<LayerPlan> plans;
    PixelBox nearer;  // what the slices before hide
    for (size_t k = 0; k < slicing.slices.size(); ++k) {
        const Slice& s = slicing.slices[k];
        const PixelBox own = s.colour.Moved(canvas.left, canvas.top);
        LayerPlan plan;
        plan.slice = int(k);
        plan.colour = own.Union(nearer.Intersection(own.Grown(fill_reach))).Intersection(canvas.frame());
        plan.holes = !nearer.Intersection(plan.colour).empty();
        if (s.kind == SliceKind::InFocus) {
            plan.region = plan.colour;
            plan.cut_to_colour = true;
            // The effect hands a pixel it leaves sharp back as it is
            // (reading 1/65536 of its neighbour, 1.5e-5 at most): beside
            // others, the layer is laid as it is, for the cost of a render.
            plan.laid_as_is = slicing.slices.size() > 1;
        } else {
            plan.spread = plan.colour.Grown(reach);
            plan.region = OnGrid(plan.spread, cell).Intersection(canvas.box());
            if (!cut_x) plan.region.x0 = 0, plan.region.x1 = canvas.width;
            if (!cut_y) plan.region.y0 = 0, plan.region.y1 = canvas.height;
        }
        plans.push_back(plan);
        nearer = nearer.Union(s.occupied.Moved(canvas.left, canvas.top));
    }
    return plans;
}

LayeredRenderer::LayeredRenderer() : work_(std::make_unique<Work>()) {}
LayeredRenderer::~LayeredRenderer() = default;

LayeredFrame RenderLayered(const kvhost::Image& frame, std::span<const float> depth,
                           const Sliders& sliders, const Options& options,
                           const LayerRenderer& render) {
    return LayeredRenderer().Render(frame, depth, sliders, options, render);
}

namespace {

void CheckMargins(const Margins& m) {
    if (m.left < 0 || m.top < 0 || m.right < 0 || m.bottom < 0) throw std::invalid_argument("a margin below 0");
}

Canvas CanvasOf(const kvhost::Image& frame, const Margins& m) {
    return {frame.width() + m.left + m.right, frame.height() + m.top + m.bottom, m.left, m.top, frame.width(),
            frame.height()};
}

}  // namespace

LayeredFrame LayeredRenderer::Render(const kvhost::Image& frame, std::span<const float> depth,
                                     const Sliders& sliders, const Options& options,
                                     const LayerRenderer& render) {
    CheckMargins(options.margin);
    const Slicing slicing =
        SliceFrame(frame, depth, DepthBlur(sliders), {options.empty_far, options.max_blurred, options.threads});
    LayerBuilder builder(frame, depth, slicing, CanvasOf(frame, options.margin), sliders, options.threads,
                         work_->layers);
    return Composite(frame, slicing, builder, sliders, options, render);
}

LayeredFrame LayeredRenderer::Render(const DeepFrame& deep, const Sliders& sliders, const Options& options,
                                     const LayerRenderer& render) {
    CheckMargins(options.margin);
    const FlatFrame flat = Flatten(deep, options.threads);
    const Slicing slicing =
        SliceDeep(deep, flat, DepthBlur(sliders), {options.empty_far, options.max_blurred, options.threads});
    LayerBuilder builder(deep, flat, slicing, CanvasOf(*flat.image, options.margin), sliders, options.threads,
                         work_->layers);
    return Composite(*flat.image, slicing, builder, sliders, options, render);
}

LayeredFrame LayeredRenderer::Composite(const kvhost::Image& frame, const Slicing& slicing, LayerBuilder& builder,
                                        const Sliders& sliders, const Options& options,
                                        const LayerRenderer& render) {
    const Margins& m = options.margin;
    const Canvas canvas = CanvasOf(frame, m);
    const int row_threads = threads::ForPixels(options.threads, int64_t(canvas.pixels()));
    LayeredFrame result;
    result.origin_x = m.left;
    result.origin_y = m.top;
    result.slices = slicing.slices;
    result.rendered.assign(slicing.slices.size(), PixelBox{});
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
    // Nothing blurred: the effect hands every pixel back as it is.
    if (BlurLevels(sliders) == 0) {
        result.image = std::make_shared<kvhost::Image>(canvas.width, canvas.height, 32);
        threads::ParallelFor(
            frame.height(),
            [&](int64_t y) {
                std::copy_n(frame.pixel<kv::PixelF>(0, int(y)), frame.width(),
                            result.image->pixel<kv::PixelF>(m.left, m.top + int(y)));
            },
            row_threads);
        return result;
    }

    const std::vector<LayerPlan> plans = PlanLayers(slicing, canvas, sliders);
    // The renders are laid front to back (under, the same as over back to
    // front), each as soon as every layer before it is laid.
    struct Rendered {
        std::shared_ptr<const kvhost::Image> image;
        int x = 0, y = 0;
        bool done = false;
    };
    const int n = int(slicing.slices.size());
    std::vector<Rendered> held(static_cast<size_t>(n));
    int laid = 0;  // layers 0..laid-1 are in the result
    auto lay_ready = [&] {
        for (; laid < n && held[size_t(laid)].done; ++laid) {
            Rendered r = std::move(held[size_t(laid)]);
            if (!r.image) continue;  // nothing to render
            if (!result.image) {  // the nearest: nothing in front
                result.image = CanvasHolding(*r.image, r.x, r.y, canvas.width, canvas.height, options.threads);
                continue;
            }
            CompositeUnder(*r.image, *result.image, options.threads, r.x, r.y);
        }
    };
    // The renders in order: the nearest first (nothing hides it: it needs
    // no fill, so the first render starts soonest), then the others near to
    // far. While the effect renders a layer, the renders so far are laid and
    // the next layer made: both are bound by memory, the render by
    // arithmetic. They run on the caller's thread share. A layer laid as it
    // is is made and laid while the first renders.
    std::vector<int> renders, as_is;
    for (int k = 0; k < n; ++k) (plans[size_t(k)].laid_as_is ? as_is : renders).push_back(k);
    const int share = threads::Share::Current();
    Helper helper;  // after what its jobs read: gone (joined) before it
    auto meanwhile = [&](size_t i) {
        return helper.Run([&, share, i]() -> LayerToRender {
            const threads::Share on(share);
            lay_ready();
            if (i == std::min<size_t>(1, renders.size()))  // while the first renders (or at once)
                for (int k : as_is) {
                    LayerToRender layer = builder.Build(plans[size_t(k)]);
                    held[size_t(k)] = {std::move(layer.image), layer.x, layer.y, true};
                    lay_ready();
                }
            return i < renders.size() ? builder.Build(plans[size_t(renders[i])]) : LayerToRender{};
        });
    };
    std::future<LayerToRender> next;
    // However this ends, the helper's job (which reads what lives here) is over.
    struct Finished {
        std::future<LayerToRender>& job;
        ~Finished() {
            if (job.valid()) job.wait();
        }
    } finished{next};
    next = meanwhile(0);
    for (size_t i = 0; i < renders.size(); ++i) {
        LayerToRender layer = next.get();
        const int k = renders[i];
        next = meanwhile(i + 1);
        Rendered done{nullptr, layer.x, layer.y, true};
        if (layer.image) {
            const int w = layer.image->width(), h = layer.image->height();
            result.rendered[size_t(k)] = {layer.x, layer.y, layer.x + w, layer.y + h};
            done.image = render(std::move(layer));
            if (!done.image || done.image->bits() != 32 || done.image->width() != w || done.image->height() != h)
                throw std::invalid_argument("the layer's render is not a float picture of the layer's size");
        }
        next.wait();  // the job reads `held`: it is written only while no job runs
        held[size_t(k)] = std::move(done);
    }
    if (next.valid()) next.get();
    lay_ready();
    if (!result.image) result.image = std::make_shared<kvhost::Image>(canvas.width, canvas.height, 32);
    return result;
}

// The last level a pixel reads is L = ceil(p) of the maximum radius; its
// pixels span 2^L of the frame's, and the host's halving, its 1-2-1 pass on
// every level and the bilinear read spread one pixel to under four of them.
int BlurLevels(const Sliders& sliders) {
    const int last = int(std::ceil(DepthBlur(sliders).MaxLevelPosition()));
    return std::clamp(last, 0, int(kv::kMaxLevels));
}

int BlurReach(const Sliders& sliders) {
    const int last = BlurLevels(sliders);
    return last > 0 ? 4 << last : 0;
}

}  // namespace dcli::layered
