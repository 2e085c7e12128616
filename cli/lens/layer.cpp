#include "cli/lens/layer.h"

#include <algorithm>
#include <cmath>

#include "cli/layered/float4.h"
#include "cli/lens/masks.h"
#include "threads/pool.h"

namespace dcli::lens {
namespace {

// A composite this close to opaque is opaque: what lies behind adds under a
// 4096th of itself (a blurred layer's sums fall a rounding short of 1).
constexpr float kOpaque = 1.f - 1.f / 4096.f;

// The fill reads a highlight as white (each channel no brighter than its
// cover): a hidden surface is guessed from the light around it, and a few
// HDR points among it must not become a glow over the whole hole (a linear
// average carries a highlight of 100 into every hole within reach). The
// pixels so read are put back as they were once the fill is made.
inline bool Bright(const Float4& v) {
    const float ceiling = v[0] > 0.f ? v[0] : 1.f;
    return v[1] > ceiling || v[2] > ceiling || v[3] > ceiling;
}
inline Float4 AsWhite(Float4 v) {
    const float ceiling = v[0] > 0.f ? v[0] : 1.f;
    for (int c = 1; c < 4; ++c) v[c] = std::min(v[c], ceiling);
    return v;
}

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

void Layer::Reserve(size_t pixels, int rows) {
    // The largest box a layer may take: a growing box would fetch fresh
    // memory (and its page faults) layer after layer.
    light_.Fit(pixels), coc_.Fit(pixels), known_.Fit(pixels), own_.Fit(pixels), keep_.Fit(pixels);
    row_hidden_.resize(size_t(rows));
    bright_.resize(size_t(rows));
}

void Layer::Make(const CanvasLight& canvas, size_t index, int front_reach, const Shape& shape, int threads) {
    const LensSlice& slice = canvas.slicing.slices[index];
    const int k = slice.index;
    const float lo = slice.radius_min, hi = slice.radius_max;
    const int ww = canvas.width, wh = canvas.height;
    reach_ = int(std::ceil(hi * shape.reach)) + 1;
    // The box: where its light lies, with room for its spread and for the
    // fill of what nearer layers hide beside it, as far as their blur may
    // leave it showing through them (a fill cut off nearer would show as an
    // edge through a wider blur in front).
    const int room = std::max(2 * reach_, front_reach + reach_) + reach_;
    box_ = slice.box;
    box_.x0 = std::max(0, box_.x0 - room), box_.y0 = std::max(0, box_.y0 - room);
    box_.x1 = std::min(ww, box_.x1 + room), box_.y1 = std::min(wh, box_.y1 + room);
    // Its base grid: its CoCs are all spread on grids at least 2^b coarser,
    // so it is made, filled and gathered there, its blocks the sums of the
    // canvas's pixels.
    const int b = LevelOf(lo * float(shape.level_scale)), block = 1 << b;
    base_ = b;
    const int gw = CeilDiv(box_.width(), block), gh = CeilDiv(box_.height(), block);
    grid_w_ = gw, grid_h_ = gh;
    const size_t gn = size_t(gw) * size_t(gh);
    light_.Fit(gn), coc_.Fit(gn), known_.Fit(gn), own_.Fit(gn), keep_.Fit(gn);
    row_hidden_.resize(size_t(gh));
    bright_.resize(size_t(gh));
    auto grid_rows = [&](auto&& body) { threads::ParallelFor(gh, body, threads::ForPixels(threads, int64_t(gn))); };
    const float sign = k < 0 ? -1.f : 1.f;
    const int8_t* octave = canvas.slicing.octave.data();
    const Float4* light = canvas.light.data();
    const float* cocs = canvas.coc.data();

    // Its own light; holes where a nearer layer (a smaller index) hides it;
    // known to be empty of it everywhere else. A block partly hidden counts
    // as its own light over the whole of it.
    grid_rows([&](int64_t Y) {
        bool hidden = false;
        std::vector<std::pair<size_t, Float4>>& bright = bright_[size_t(Y)];
        bright.clear();
        const int fy0 = box_.y0 + int(Y) * block, fy1 = std::min(box_.y1, fy0 + block);
        if (block == 1) {  // the canvas's own grid: a pixel a pixel
            const size_t src = size_t(fy0) * size_t(ww) + size_t(box_.x0);
            const size_t dst = size_t(Y) * size_t(gw);
            const int8_t* oct = octave + src;
            const Float4* l = light + src;
            const float* c = cocs + src;
            for (int X = 0; X < gw; ++X) {
                const size_t j = dst + size_t(X);
                const bool mine = oct[X] == k;
                const bool hid = !mine && oct[X] < k && l[X][0] > 0.f;
                own_[j] = mine;
                known_[j] = !hid;
                light_[j] = mine ? l[X] : Float4{0, 0, 0, 0};
                coc_[j] = mine ? c[X] : 0.f;
                if (mine && Bright(l[X])) bright.emplace_back(j, l[X]), light_[j] = AsWhite(l[X]);
                hidden = hidden || hid;
            }
            row_hidden_[size_t(Y)] = hidden;
            return;
        }
        for (int X = 0; X < gw; ++X) {
            const int fx0 = box_.x0 + X * block, fx1 = std::min(box_.x1, fx0 + block);
            Float4 sum = {0, 0, 0, 0};
            float weighed = 0.f, weight = 0.f;
            int mine = 0, hid = 0;
            for (int fy = fy0; fy < fy1; ++fy)
                for (int fx = fx0; fx < fx1; ++fx) {
                    const size_t i = size_t(fy) * size_t(ww) + size_t(fx);
                    const int8_t s = octave[i];
                    if (s == k) {
                        const Float4 l = light[i];
                        sum += l;
                        const float wgt = std::max(0.f, l[0] + l[1] + l[2] + l[3]) + 1e-20f;
                        weighed += wgt * cocs[i], weight += wgt;
                        ++mine;
                    } else {
                        hid += light[i][0] > 0.f && s < k;
                    }
                }
            const size_t j = size_t(Y) * size_t(gw) + size_t(X);
            own_[j] = mine > 0;
            known_[j] = mine > 0 || hid == 0;
            if (mine > 0 && hid > 0) sum *= float(mine + hid) / float(mine);
            light_[j] = mine > 0 ? sum : Float4{0, 0, 0, 0};
            if (mine > 0 && Bright(sum)) bright.emplace_back(j, sum), light_[j] = AsWhite(sum);
            coc_[j] = mine > 0 ? weighed / weight / float(block) : 0.f;
            hidden = hidden || !known_[j];
        }
        row_hidden_[size_t(Y)] = hidden;
    });
    if (std::find(row_hidden_.begin(), row_hidden_.end(), 1) != row_hidden_.end()) {
        fill_.FillFromQuarter({reinterpret_cast<float*>(light_.data()), size_t(gw) * 4, 4, known_.data(), gw, gh},
                              threads);
        // A hole's CoC from the layer's own around it: a surface that goes on
        // under what hides it keeps its blur there (a step in the CoC where
        // the layer meets its fill would leave a seam).
        fill_.FillFromQuarter({coc_.data(), size_t(gw), 1, own_.data(), gw, gh}, threads);
    }
    grid_rows([&](int64_t Y) {
        for (const auto& [j, v] : bright_[size_t(Y)]) light_[j] = v;
        if (!row_hidden_[size_t(Y)]) return;
        for (size_t j = size_t(Y) * size_t(gw), e = j + size_t(gw); j < e; ++j)
            if (!known_[j]) coc_[j] = sign * std::clamp(std::fabs(coc_[j]) * float(block), lo, hi) / float(block);
    });

    // Light whose shape falls only where nearer layers are surely opaque is
    // never seen: it is left out. Nearer layers are surely opaque farther
    // than their reach inside what they wholly cover (each filled under the
    // nearer ones, their composite is opaque where they meet), so what is
    // kept lies within the reaches of a 4 x 4 block not wholly covered.
    const bool keep_all = front_reach == 0;
    if (!keep_all) {
        const int qx0 = box_.x0 / 4, qy0 = box_.y0 / 4;
        const int qw = CeilDiv(box_.x1, 4) - qx0, qh = CeilDiv(box_.y1, 4) - qy0;
        marks_.Fit(size_t(qw) * size_t(qh));
        threads::ParallelFor(
            qh,
            [&](int64_t y) {
                const int8_t* c = canvas.cover.data() + size_t(qy0 + y) * size_t(canvas.cover_width) + size_t(qx0);
                uint8_t* m = marks_.data() + size_t(y) * size_t(qw);
                for (int x = 0; x < qw; ++x) m[x] = !(c[x] < k);
            },
            threads::ForPixels(threads, int64_t(qw) * qh * 16));
        const int d = CeilDiv(front_reach, 4) + CeilDiv(reach_, 4) + 1 + (b > 2 ? 1 << (b - 2) : 0);
        Dilate(marks_, across_marks_, sure_, qw, qh, d, threads);
        grid_rows([&](int64_t Y) {
            const int qy = std::min(qh - 1, ((box_.y0 + int(Y) * block) >> 2) - qy0);
            const uint8_t* s = sure_.data() + size_t(qy) * size_t(qw);
            uint8_t* keep = keep_.data() + size_t(Y) * size_t(gw);
            for (int X = 0; X < gw; ++X) keep[X] = s[std::min(qw - 1, ((box_.x0 + X * block) >> 2) - qx0)];
        });
    }
    levels_.Fit(gw, gh, LevelOf(hi * float(shape.level_scale)) + 1 - b, float(shape.level_scale));
    levels_.Gather(light_.data(), coc_.data(), keep_all ? nullptr : keep_.data(), hi / float(block), threads);
}

void Layer::Lay(const Shape& shape, kvhost::Image& result, bool first, int threads) {
    levels_.Spread(shape, threads);
    // Laid up to the canvas's grid, level by level.
    const Float4* spread = levels_.at(0).spread.data();
    for (int s = base_; s >= 1; --s) {
        const int cw = CeilDiv(box_.width(), 1 << s), ch = CeilDiv(box_.height(), 1 << s);
        const int fw = CeilDiv(box_.width(), 1 << (s - 1)), fh = CeilDiv(box_.height(), 1 << (s - 1));
        Buffer<Float4>& next = laid_[s & 1];
        next.Fit(size_t(fw) * size_t(fh));
        LayUp(spread, cw, ch, next.data(), fw, fh, across_, threads, true);
        spread = next.data();
    }
    // Under what is laid already: the layer as far as nearer ones leave it
    // showing; where it overlaps itself (its alpha above 1), its own average.
    const int bw = box_.width();
    threads::ParallelFor(
        box_.height(),
        [&](int64_t by) {
            kv::PixelF* out = result.pixel<kv::PixelF>(box_.x0, box_.y0 + int(by));
            const Float4* in = spread + size_t(by) * size_t(bw);
            for (int x = 0; x < bw; ++x) {
                Float4 v = in[x];
                if (v[0] > 1.f) v *= 1.f / v[0];
                Float4 f = first ? Float4{0, 0, 0, 0} : layered::Load4(out + x);
                if (f[0] >= 1.f) continue;
                f += (1.f - f[0]) * v;
                if (f[0] >= kOpaque) f *= 1.f / f[0];
                layered::Store4(out + x, f);
            }
        },
        threads::ForPixels(threads, int64_t(bw) * box_.height()));
}

}  // namespace dcli::lens
