#include "cli/lens/lens.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cli/layered/pull_push.h"
#include "cli/lens/levels.h"
#include "cli/lens/slices.h"
#include "threads/pool.h"

namespace dcli::lens {
namespace {

inline bool Dark(const Float4& v) { return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f && v[3] == 0.f; }

// A composite this close to opaque is opaque: what lies behind adds under a
// 4096th of itself (a blurred layer's sums fall a rounding short of 1).
constexpr float kOpaque = 1.f - 1.f / 4096.f;

// The fill reads colour through c / (1 + |c|): a hidden surface is guessed
// from the light around it, and a few HDR points among it must not become a
// glow over the whole hole (linear averages would carry a highlight of 100
// into every hole within reach).
inline Float4 Compress(Float4 v) {
    for (int c = 1; c < 4; ++c) v[c] = v[c] / (1.f + std::fabs(v[c]));
    return v;
}
inline Float4 Expand(Float4 v) {
    for (int c = 1; c < 4; ++c) v[c] = v[c] / std::max(1.f - std::fabs(v[c]), 1e-6f);
    return v;
}

// Marks every pixel within `d` (a square) of a pixel of `mark`.
void Dilate(const std::vector<uint8_t>& mark, std::vector<uint8_t>& across, std::vector<uint8_t>& out, int w, int h,
            int d, int threads) {
    across.resize(mark.size());
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            const uint8_t* m = mark.data() + size_t(y) * size_t(w);
            uint8_t* a = across.data() + size_t(y) * size_t(w);
            int last = -(1 << 30);  // the last marked column at or left of x
            for (int x = 0; x < w; ++x) {
                if (m[x]) last = x;
                a[x] = x - last <= d;
            }
            last = 1 << 30;
            for (int x = w - 1; x >= 0; --x) {
                if (m[x]) last = x;
                a[x] = a[x] || last - x <= d;
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
    constexpr int kColumns = 64;
    const uint8_t* a = across.data();
    threads::ParallelFor(
        (w + kColumns - 1) / kColumns,
        [&](int64_t c) {
            const int x0 = int(c) * kColumns, x1 = std::min(w, x0 + kColumns);
            for (int x = x0; x < x1; ++x) {
                int last = -(1 << 30);
                for (int y = 0; y < h; ++y) {
                    if (a[size_t(y) * size_t(w) + size_t(x)]) last = y;
                    out[size_t(y) * size_t(w) + size_t(x)] = y - last <= d;
                }
                last = 1 << 30;
                for (int y = h - 1; y >= 0; --y) {
                    const size_t i = size_t(y) * size_t(w) + size_t(x);
                    if (a[i]) last = y;
                    out[i] = out[i] || last - y <= d;
                }
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
}

// One layer's pictures, over its box, kept from layer to layer.
struct LayerWork {
    std::vector<Float4> light;
    std::vector<float> coc;
    std::vector<uint8_t> known, own, visible, keep, across;
    std::vector<uint8_t> row_hidden;
    layered::PullPush fill;
    Levels levels;
    void Fit(size_t n, int rows) {
        light.resize(n), coc.resize(n), known.resize(n), own.resize(n), visible.resize(n), keep.resize(n);
        row_hidden.resize(size_t(rows));
    }
};

}  // namespace

LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& o) {
    const Aperture disc;
    const Aperture& ap = o.aperture ? *o.aperture : disc;
    const int fw = frame.width(), fh = frame.height();
    if (frame.bits() != 32 || coc.size() != size_t(fw) * size_t(fh))
        throw std::invalid_argument("the lens takes a float frame and a CoC for every pixel");
    const layered::Margins& m = o.margin;
    float max_c = 0.f;
    for (float c : coc)
        if (std::isfinite(c)) max_c = std::max(max_c, std::fabs(c));
    const int ext = int(std::ceil(max_c * ap.reach())) + 2;
    const int cw = fw + m.left + m.right, ch = fh + m.top + m.bottom;
    const int ww = cw + 2 * ext, wh = ch + 2 * ext;
    const size_t n = size_t(ww) * size_t(wh);
    const int threads = o.threads;

    std::vector<Float4> light(n);
    std::vector<float> cocw(n);
    // The canvas with the scene going on beyond it as its edge pixels; the
    // room around the frame is empty.
    threads::ParallelFor(
        wh,
        [&](int64_t wy) {
            const int cy = std::clamp(int(wy) - ext, 0, ch - 1);
            const int fy = cy - m.top;
            for (int wx = 0; wx < ww; ++wx) {
                const int cx = std::clamp(wx - ext, 0, cw - 1);
                const int fx = cx - m.left;
                const size_t i = size_t(wy) * size_t(ww) + size_t(wx);
                if (fy < 0 || fy >= fh || fx < 0 || fx >= fw) {
                    light[i] = Float4{0, 0, 0, 0}, cocw[i] = 0.f;
                    continue;
                }
                const kv::PixelF p = *frame.pixel<kv::PixelF>(fx, fy);
                float c = coc[size_t(fy) * size_t(fw) + size_t(fx)];
                if (!std::isfinite(c)) c = std::isnan(c) ? max_c : std::copysign(max_c, c);
                light[i] = Float4{p.alpha, p.red, p.green, p.blue};
                cocw[i] = c;
            }
        },
        threads::ForPixels(threads, int64_t(n)));
    const Slicing sl = SliceByCoc(light.data(), cocw.data(), ww, wh, threads);

    auto result = std::make_shared<kvhost::Image>(ww, wh, 32);
    LayerWork lw;
    int layers = 0;
    for (const LensSlice& slice : sl.slices) {
        const int k = slice.index;
        const float lo = slice.radius_min, hi = slice.radius_max;
        const int reach = int(std::ceil(hi * ap.reach())) + 1;
        // The layer's box: where its light lies, and room for its spread
        // and for the fill of what nearer layers hide beside it.
        Box box = slice.box;
        box.x0 = std::max(0, box.x0 - 2 * reach), box.y0 = std::max(0, box.y0 - 2 * reach);
        box.x1 = std::min(ww, box.x1 + 2 * reach), box.y1 = std::min(wh, box.y1 + 2 * reach);
        const int bw = box.width(), bh = box.height();
        const size_t bn = size_t(bw) * size_t(bh);
        lw.Fit(bn, bh);
        auto box_rows = [&](auto&& body) {
            threads::ParallelFor(bh, body, threads::ForPixels(threads, int64_t(bn)));
        };
        // Its own pixels; holes where a nearer layer (a smaller index) hides
        // it; known to be empty of it everywhere else.
        box_rows([&](int64_t by) {
            bool hidden = false;
            const int y = box.y0 + int(by);
            const size_t src = size_t(y) * size_t(ww) + size_t(box.x0);
            const size_t dst = size_t(by) * size_t(bw);
            const kv::PixelF* res = result->pixel<kv::PixelF>(box.x0, y);
            for (int bx = 0; bx < bw; ++bx) {
                const size_t i = src + size_t(bx), j = dst + size_t(bx);
                const int8_t s = sl.octave[i];
                const bool mine = s == k;
                const bool hid = !mine && light[i][0] > 0.f && s < k;
                lw.own[j] = mine;
                lw.known[j] = !hid;
                lw.light[j] = mine ? Compress(light[i]) : Float4{0, 0, 0, 0};
                lw.coc[j] = mine ? cocw[i] : 0.f;
                lw.visible[j] = layers == 0 || res[bx].alpha < 1.f;
                hidden = hidden || hid;
            }
            lw.row_hidden[size_t(by)] = hidden;
        });
        const bool any_hidden = std::find(lw.row_hidden.begin(), lw.row_hidden.end(), 1) != lw.row_hidden.end();
        if (any_hidden) {
            lw.fill.FillFromQuarter({reinterpret_cast<float*>(lw.light.data()), size_t(bw) * 4, 4, lw.known.data(), bw, bh},
                                    threads);
            lw.fill.FillFromQuarter({lw.coc.data(), size_t(bw), 1, lw.own.data(), bw, bh}, threads);
        }
        const float sign = k < 0 ? -1.f : 1.f;
        box_rows([&](int64_t by) {
            const size_t src = size_t(box.y0 + int(by)) * size_t(ww) + size_t(box.x0);
            for (size_t j = size_t(by) * size_t(bw), e = j + size_t(bw), i = src; j < e; ++j, ++i) {
                if (lw.own[j]) {
                    lw.light[j] = light[i];
                } else if (!lw.known[j]) {
                    lw.light[j] = Expand(lw.light[j]);
                    lw.coc[j] = sign * std::clamp(std::fabs(lw.coc[j]), lo, hi);
                }
            }
        });
        // Light whose shape falls only where nearer layers are opaque is
        // never seen: it is left out.
        if (layers > 0) Dilate(lw.visible, lw.across, lw.keep, bw, bh, reach, threads);
        lw.levels.Fit(bw, bh, LevelOf(hi * float(ap.narrow())) + 1, float(ap.narrow()));
        lw.levels.Gather(lw.light.data(), lw.coc.data(), layers > 0 ? lw.keep.data() : nullptr, threads);
        lw.levels.Spread(ap, threads);
        const std::vector<Float4>& spread = lw.levels.at(0).spread;
        // Under what is laid already: the layer as far as nearer ones leave
        // it showing; where it overlaps itself (its alpha above 1), its own
        // average.
        const bool first = layers == 0;
        box_rows([&](int64_t by) {
            kv::PixelF* out = result->pixel<kv::PixelF>(box.x0, box.y0 + int(by));
            const Float4* in = spread.data() + size_t(by) * size_t(bw);
            for (int x = 0; x < bw; ++x) {
                Float4 v = in[x];
                if (v[0] > 1.f) v *= 1.f / v[0];
                Float4 f = first ? Float4{0, 0, 0, 0} : layered::Load4(out + x);
                if (f[0] >= 1.f) continue;
                f += (1.f - f[0]) * v;
                if (f[0] >= kOpaque) f *= 1.f / f[0];
                layered::Store4(out + x, f);
            }
        });
        ++layers;
    }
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
    out.layers = layers;
    return out;
}

}  // namespace dcli::lens
