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
    // Down the columns, a block of them at a time along the rows: how many
    // of the rows within d are marked, a count a column.
    constexpr int kColumns = 64;  // a cache line of each row
    const uint8_t* a = across.data();
    threads::ParallelFor(
        (w + kColumns - 1) / kColumns,
        [&](int64_t c) {
            const int x0 = int(c) * kColumns, n = std::min(w, x0 + kColumns) - x0;
            int count[kColumns] = {};
            for (int y = 0; y < std::min(d, h); ++y)
                for (int i = 0; i < n; ++i) count[i] += a[size_t(y) * size_t(w) + size_t(x0 + i)];
            for (int y = 0; y < h; ++y) {
                if (y + d < h)
                    for (int i = 0; i < n; ++i) count[i] += a[size_t(y + d) * size_t(w) + size_t(x0 + i)];
                if (y - d - 1 >= 0)
                    for (int i = 0; i < n; ++i) count[i] -= a[size_t(y - d - 1) * size_t(w) + size_t(x0 + i)];
                uint8_t* o = out.data() + size_t(y) * size_t(w) + size_t(x0);
                for (int i = 0; i < n; ++i) o[i] = count[i] > 0;
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
}

// One layer's pictures on its base grid, kept from layer to layer.
struct LayerWork {
    std::vector<Float4> light;
    std::vector<float> coc;
    std::vector<uint8_t> known, own, visible, keep, across_marks;
    std::vector<uint8_t> row_hidden;
    std::vector<std::vector<std::pair<size_t, Float4>>> bright;  // by row: the highlights the fill reads as white
    layered::PullPush fill;
    Levels levels;
    std::vector<Float4> up, across;  // the spread laid up toward the canvas's grid
    std::vector<Float4> laid[2];     // the grids it is laid up on, in turn
    void Fit(size_t n, int rows) {
        light.resize(n), coc.resize(n), known.resize(n), own.resize(n), visible.resize(n), keep.resize(n);
        row_hidden.resize(size_t(rows));
        bright.resize(size_t(rows));
    }
};

}  // namespace

LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& o) {
    const Aperture disc;
    const Aperture& ap = o.aperture ? *o.aperture : disc;
    const SpanTable spans(ap, o.image_aperture ? 1.0 : SpreadRadius(ap.narrow()));
    const Shape shape = o.image_aperture ? ShapeOf(*o.image_aperture) : ShapeOf(ap, spans);
    const int fw = frame.width(), fh = frame.height();
    if (frame.bits() != 32 || coc.size() != size_t(fw) * size_t(fh))
        throw std::invalid_argument("the lens takes a float frame and a CoC for every pixel");
    const layered::Margins& m = o.margin;
    float max_c = 0.f;
    for (float c : coc)
        if (std::isfinite(c)) max_c = std::max(max_c, std::fabs(c));
    const int ext = int(std::ceil(max_c * shape.reach)) + 2;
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
    int front_reach = 0;  // the farthest any layer laid so far spreads
    for (const LensSlice& slice : sl.slices) {
        const int k = slice.index;
        const float lo = slice.radius_min, hi = slice.radius_max;
        const int reach = int(std::ceil(hi * shape.reach)) + 1;
        // The layer's box: where its light lies, with room for its spread
        // and for the fill of what nearer layers hide beside it, as far as
        // their blur may leave it showing through them (a fill cut off
        // nearer would show as an edge through a wider blur in front).
        const int room = std::max(2 * reach, front_reach + reach) + reach;
        Box box = slice.box;
        box.x0 = std::max(0, box.x0 - room), box.y0 = std::max(0, box.y0 - room);
        box.x1 = std::min(ww, box.x1 + room), box.y1 = std::min(wh, box.y1 + room);
        // Its base grid: its CoCs are all spread on grids at least 2^b
        // coarser, so it is made, filled and gathered there, its blocks the
        // sums of the canvas's pixels.
        const int b = LevelOf(lo * float(shape.level_scale));
        const int block = 1 << b;
        const int gw = (box.width() + block - 1) >> b, gh = (box.height() + block - 1) >> b;
        const size_t gn = size_t(gw) * size_t(gh);
        lw.Fit(gn, gh);
        auto grid_rows = [&](auto&& body) { threads::ParallelFor(gh, body, threads::ForPixels(threads, int64_t(gn))); };
        const float sign = k < 0 ? -1.f : 1.f;
        // Its own light; holes where a nearer layer (a smaller index) hides
        // it; known to be empty of it everywhere else. A block partly hidden
        // counts as its own light over the whole of it.
        grid_rows([&](int64_t Y) {
            bool hidden = false;
            std::vector<std::pair<size_t, Float4>>& bright = lw.bright[size_t(Y)];
            bright.clear();
            const int fy0 = box.y0 + int(Y) * block, fy1 = std::min(box.y1, fy0 + block);
            if (block == 1) {  // the canvas's own grid: a pixel a pixel
                const size_t src = size_t(fy0) * size_t(ww) + size_t(box.x0);
                const size_t dst = size_t(Y) * size_t(gw);
                const kv::PixelF* res = result->pixel<kv::PixelF>(box.x0, fy0);
                const int8_t* oct = sl.octave.data() + src;
                const Float4* l = light.data() + src;
                const float* c = cocw.data() + src;
                for (int X = 0; X < gw; ++X) {
                    const size_t j = dst + size_t(X);
                    const bool mine = oct[X] == k;
                    const bool hid = !mine && oct[X] < k && l[X][0] > 0.f;
                    lw.visible[j] = layers == 0 || res[X].alpha < 1.f;
                    lw.own[j] = mine;
                    lw.known[j] = !hid;
                    lw.light[j] = mine ? l[X] : Float4{0, 0, 0, 0};
                    lw.coc[j] = mine ? c[X] : 0.f;
                    if (mine && Bright(l[X])) bright.emplace_back(j, l[X]), lw.light[j] = AsWhite(l[X]);
                    hidden = hidden || hid;
                }
                lw.row_hidden[size_t(Y)] = hidden;
                return;
            }
            for (int X = 0; X < gw; ++X) {
                const int fx0 = box.x0 + X * block, fx1 = std::min(box.x1, fx0 + block);
                Float4 sum = {0, 0, 0, 0};
                float weighed = 0.f, weight = 0.f;
                int mine = 0, hid = 0;
                bool seen = layers == 0;
                for (int fy = fy0; fy < fy1; ++fy) {
                    const kv::PixelF* res = result->pixel<kv::PixelF>(0, fy);
                    for (int fx = fx0; fx < fx1; ++fx) {
                        const size_t i = size_t(fy) * size_t(ww) + size_t(fx);
                        const int8_t s = sl.octave[i];
                        seen = seen || res[fx].alpha < 1.f;
                        if (s == k) {
                            const Float4 l = light[i];
                            sum += l;
                            const float wgt = std::max(0.f, l[0] + l[1] + l[2] + l[3]) + 1e-20f;
                            weighed += wgt * cocw[i], weight += wgt;
                            ++mine;
                        } else {
                            hid += light[i][0] > 0.f && s < k;
                        }
                    }
                }
                const size_t j = size_t(Y) * size_t(gw) + size_t(X);
                lw.visible[j] = seen;
                lw.own[j] = mine > 0;
                lw.known[j] = mine > 0 || hid == 0;
                if (mine > 0 && hid > 0) sum *= float(mine + hid) / float(mine);
                lw.light[j] = mine > 0 ? sum : Float4{0, 0, 0, 0};
                if (mine > 0 && Bright(sum)) bright.emplace_back(j, sum), lw.light[j] = AsWhite(sum);
                lw.coc[j] = mine > 0 ? weighed / weight / float(block) : 0.f;
                hidden = hidden || !lw.known[j];
            }
            lw.row_hidden[size_t(Y)] = hidden;
        });
        const bool any_hidden = std::find(lw.row_hidden.begin(), lw.row_hidden.end(), 1) != lw.row_hidden.end();
        if (any_hidden) {
            lw.fill.FillFromQuarter({reinterpret_cast<float*>(lw.light.data()), size_t(gw) * 4, 4, lw.known.data(), gw, gh},
                                    threads);
            // A hole's CoC from the layer's own around it: a surface that goes
            // on under what hides it keeps its blur there (a step in the CoC
            // where the layer meets its fill would leave a seam).
            lw.fill.FillFromQuarter({lw.coc.data(), size_t(gw), 1, lw.own.data(), gw, gh}, threads);
        }
        grid_rows([&](int64_t Y) {
            for (const auto& [j, v] : lw.bright[size_t(Y)]) lw.light[j] = v;
            if (!lw.row_hidden[size_t(Y)]) return;
            for (size_t j = size_t(Y) * size_t(gw), e = j + size_t(gw); j < e; ++j)
                if (!lw.known[j]) lw.coc[j] = sign * std::clamp(std::fabs(lw.coc[j]) * float(block), lo, hi) / float(block);
        });
        // Light whose shape falls only where nearer layers are opaque is
        // never seen: it is left out.
        if (layers > 0) Dilate(lw.visible, lw.across_marks, lw.keep, gw, gh, ((reach + block - 1) >> b) + 1, threads);
        lw.levels.Fit(gw, gh, LevelOf(hi * float(shape.level_scale)) + 1 - b, float(shape.level_scale));
        lw.levels.Gather(lw.light.data(), lw.coc.data(), layers > 0 ? lw.keep.data() : nullptr, hi / float(block), threads);
        lw.levels.Spread(shape, threads);
        // Laid up to the canvas's grid, level by level.
        const Float4* spread = lw.levels.at(0).spread.data();
        for (int s = b; s >= 1; --s) {
            const int cw2 = (box.width() + (1 << s) - 1) >> s, ch2 = (box.height() + (1 << s) - 1) >> s;
            const int fw2 = (box.width() + (1 << (s - 1)) - 1) >> (s - 1), fh2 = (box.height() + (1 << (s - 1)) - 1) >> (s - 1);
            std::vector<Float4>& next = lw.laid[s & 1];
            next.resize(size_t(fw2) * size_t(fh2));
            threads::ParallelFor(
                fh2, [&](int64_t y) { std::fill_n(next.data() + size_t(y) * size_t(fw2), fw2, Float4{0, 0, 0, 0}); },
                threads::ForPixels(threads, int64_t(fw2) * fh2));
            LayUp(spread, cw2, ch2, next.data(), fw2, fh2, lw.across, threads);
            spread = next.data();
        }
        // Under what is laid already: the layer as far as nearer ones leave
        // it showing; where it overlaps itself (its alpha above 1), its own
        // average.
        const bool first = layers == 0;
        const int bw = box.width();
        threads::ParallelFor(
            box.height(),
            [&](int64_t by) {
                kv::PixelF* out = result->pixel<kv::PixelF>(box.x0, box.y0 + int(by));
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
            threads::ForPixels(threads, int64_t(bw) * box.height()));
        ++layers;
        front_reach = std::max(front_reach, reach);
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
