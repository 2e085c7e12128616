/*
 * Spreads a layer's light at several resolutions, so that wide blurs are scattered on coarse grids
 * with small radii. Gather gives each lit pixel a level by its CoC and its contrast with the light
 * around it, and sums the pixels of a level into that level's blocks. Spread scatters each level
 * in use, then adds the levels together from the coarsest down, leaving the whole in level 0's
 * spread. Fit sets the sizes and clears the flags the others rely on, so the order is Fit, Gather,
 * Spread.
 */
#include "cli/lens/levels.h"

#include <algorithm>
#include <climits>

#include "threads/pool.h"

namespace dcli::lens {
namespace {

// Tests every channel, so colour with no alpha still counts as light.
inline bool Dark(const Float4& v) { return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f && v[3] == 0.f; }

// How much light a pixel holds, for telling a highlight from its
// surroundings: its cover and colour together.
inline double LightOf(const Float4& v) { return std::max(0.f, v[0] + v[1] + v[2] + v[3]); }

// A cell's slope from its neighbours, each channel on its own: the central
// difference, limited to twice either one-sided difference, and none at a
// peak or a trough (the monotonized central limiter).
inline Float4 LimitedSlope(Float4 left, Float4 c, Float4 right) {
    // The same 128 bits seen as integers, so that sign bits can be masked and copied without a
    // branch per channel.
    typedef int Int4 __attribute__((vector_size(16)));
    const Float4 a = c - left, b = right - c;
    const Int4 sign = Int4{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    auto abs = [&](Float4 v) { return (Float4)((Int4)v & ~sign); };
    auto less = [](Float4 x, Float4 y) { return x < y ? x : y; };
    // For the cells 0, 1, 10, a is 1 and b is 9: the smallest of 5, 2 and 18 is 2. The limit keeps
    // a quarter of the slope within half the step to either neighbour, so laying up makes no new
    // extremes and no negative light out of positive cells.
    const Float4 m = less(less(abs(0.5f * (a + b)), 2.f * abs(a)), 2.f * abs(b));
    // The sign of a; none where a and b disagree (or either is 0).
    const Float4 signed_m = (Float4)((Int4)m | ((Int4)a & sign));
    return a * b > 0.f ? signed_m : Float4{0, 0, 0, 0};
}

// A level with nothing spread on it, rows on the pool.
void Clear(LevelGrid& g, int threads) {
    threads::ParallelFor(
        g.height, [&](int64_t y) { std::fill_n(g.spread.data() + size_t(y) * size_t(g.width), g.width, Float4{0, 0, 0, 0}); },
        threads::ForPixels(threads, int64_t(g.width) * g.height));
}

}  // namespace

// Sizes round up so that a partial block at the right or bottom still has a cell: 13 pixels at
// level 2 make 4 cells. At least one level is needed, since level 0 is both the input's grid and
// the result's. Rows may keep old sources here; with any false they are not spread.
void Levels::Fit(int width, int height, int levels, float level_scale) {
    level_scale_ = level_scale;
    grids_.resize(size_t(levels));
    for (int s = 0; s < levels; ++s) {
        LevelGrid& g = grids_[size_t(s)];
        g.width = (width + (1 << s) - 1) >> s;
        g.height = (height + (1 << s) - 1) >> s;
        g.rows.resize(size_t(g.height));
        g.spread.Fit(size_t(g.width) * size_t(g.height));
        g.any = false;
    }
    level_.Fit(size_t(width) * size_t(height));
}

// Each cell holds the sum, not the mean, of the light below it. Level 1 reads the light itself and
// each coarser level adds up to four cells of the one before, so slot 0 is never filled.
void Levels::MakeLightPyramid(const Float4* light, const uint8_t* keep, int w, int h, int levels, int threads) {
    pyramid_.resize(size_t(levels));
    pyramid_width_.resize(size_t(levels));
    for (int s = 1; s < levels; ++s) {
        const int cw = (w + (1 << s) - 1) >> s, ch = (h + (1 << s) - 1) >> s;
        pyramid_width_[size_t(s)] = cw;
        Buffer<double>& out = pyramid_[size_t(s)];
        out.Fit(size_t(cw) * size_t(ch));
        const int fw = s == 1 ? w : pyramid_width_[size_t(s - 1)], fh = s == 1 ? h : (h + (1 << (s - 1)) - 1) >> (s - 1);
        const Buffer<double>& fine = pyramid_[size_t(s - 1)];
        threads::ParallelFor(
            ch,
            [&](int64_t Y) {
                for (int X = 0; X < cw; ++X) {
                    double sum = 0;
                    for (int fy = 2 * int(Y); fy < std::min(fh, 2 * int(Y) + 2); ++fy)
                        for (int fx = 2 * X; fx < std::min(fw, 2 * X + 2); ++fx) {
                            const size_t i = size_t(fy) * size_t(fw) + size_t(fx);
                            // Light left out by keep counts as none, yet the mean is later taken
                            // over the full block. That lowers the mean and can only make a pixel
                            // more likely to pass for a highlight and stay on its finer level.
                            sum += s == 1 ? (keep && !keep[i] ? 0.0 : LightOf(light[i])) : fine[i];
                        }
                    out[size_t(Y) * size_t(cw) + size_t(X)] = sum;
                }
            },
            threads::ForPixels(threads, int64_t(cw) * ch * 4));
    }
}

void Levels::Gather(const Float4* light, const float* coc, const uint8_t* keep, float max_radius, int threads) {
    LevelGrid& g0 = grids_.front();
    const int w = g0.width, h = g0.height;
    const int top = count() - 1;
    uint8_t* level = level_.data();
    // Only CoCs of kLevelRadius / 2 and more may go a level coarser.
    const bool smoothing = max_radius * level_scale_ >= 0.5f * kLevelRadius;
    // The lookup below goes up to level top + kAroundLevels, hence one more level than that sum.
    if (smoothing) MakeLightPyramid(light, keep, w, h, top + kAroundLevels + 1, threads);
    // Which levels each row uses, a bit a level, and the largest radius.
    std::vector<uint32_t> used_by_row(size_t(h), 0);
    std::vector<float> radius_by_row(size_t(h), 0.f);
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            const size_t base = size_t(y) * size_t(w);
            uint32_t used = 0;
            float max_r = 0.f;
            std::vector<Source>& row = g0.rows[size_t(y)];
            row.clear();
            for (int x = 0; x < w; ++x) {
                const size_t i = base + size_t(x);
                if (Dark(light[i]) || (keep && !keep[i])) {
                    // Matches no level, so the block sums below pass over this pixel.
                    level[i] = 255;
                    continue;
                }
                const float r = std::fabs(coc[i]);
                int s = std::min(top, LevelOf(r * level_scale_));
                // Light like its surroundings is spread a level coarser
                // sooner: its shapes' edges overlap and soften it anyway.
                if (const int smooth = smoothing ? std::min(top, LevelOf(2.f * r * level_scale_)) : s; smooth > s) {
                    // The mean light of the surrounding block, the pixel itself included. For
                    // around = 3 the block is 8 x 8 and its sum is divided by 64.
                    const int around = smooth + kAroundLevels;
                    const double mean = pyramid_[size_t(around)][size_t(y >> around) * size_t(pyramid_width_[size_t(around)]) +
                                                                 size_t(x >> around)] /
                                        double(int64_t(1) << (2 * around));
                    if (!(LightOf(light[i]) > kHighlight * mean)) s = smooth;
                }
                level[i] = uint8_t(s);
                used |= 1u << s;
                // Level 0 needs no summing, so its sources are written at once, in order of x.
                // Coarser levels wait for the second pass, as their blocks take in pixels from
                // several rows.
                if (s == 0) {
                    row.push_back({light[i], coc[i], x});
                    max_r = std::max(max_r, r);
                }
            }
            // Kept by row and merged after the loop, so that rows running in parallel share no
            // variable.
            used_by_row[size_t(y)] = used;
            radius_by_row[size_t(y)] = max_r;
        },
        threads::ForPixels(threads, int64_t(w) * h));
    uint32_t used = 0;
    for (uint32_t u : used_by_row) used |= u;
    for (int s = 0; s <= top; ++s) grids_[size_t(s)].any = (used >> s) & 1u;
    g0.max_radius = *std::max_element(radius_by_row.begin(), radius_by_row.end());
    for (int s = 1; s <= top; ++s) {
        LevelGrid& g = grids_[size_t(s)];
        if (!g.any) continue;
        const int n = 1 << s;
        const float scale = 1.f / float(n);
        radius_by_row.assign(size_t(g.height), 0.f);
        threads::ParallelFor(
            g.height,
            [&](int64_t Y) {
                const int fy0 = int(Y) * n, fy1 = std::min(h, fy0 + n);
                std::vector<Source>& row = g.rows[size_t(Y)];
                row.clear();
                float max_r = 0.f;
                for (int X = 0; X < g.width; ++X) {
                    const int fx0 = X * n, fx1 = std::min(w, fx0 + n);
                    Float4 sum = {0, 0, 0, 0};
                    double weighed = 0, weight = 0, plain = 0;
                    int count = 0;
                    for (int fy = fy0; fy < fy1; ++fy)
                        for (int fx = fx0; fx < fx1; ++fx) {
                            const size_t i = size_t(fy) * size_t(w) + size_t(fx);
                            if (level[i] != s) continue;
                            const Float4 l = light[i];
                            sum += l;
                            // The block's CoC is weighted by light, so a bright pixel keeps its
                            // own blur. At level 2, light 3 at CoC 16 and light 1 at CoC 24
                            // average to 18, which is 4.5 in that grid's pixels. With no positive
                            // weight the plain mean stands in.
                            const double k = std::max(0.f, l[0] + l[1] + l[2] + l[3]);
                            weighed += k * coc[i], weight += k, plain += coc[i], ++count;
                        }
                    if (!count || Dark(sum)) continue;
                    const float c = float((weight > 0 ? weighed / weight : plain / count)) * scale;
                    row.push_back({sum, c, X});
                    max_r = std::max(max_r, std::fabs(c));
                }
                radius_by_row[size_t(Y)] = max_r;
            },
            threads::ForPixels(threads, int64_t(g.width) * g.height));
        g.max_radius = *std::max_element(radius_by_row.begin(), radius_by_row.end());
    }
}

// Doubles a grid in two passes, first across into a buffer fw wide and ch high, then down. Fine
// centres lie a quarter of a cell to either side of the coarse centre, hence a quarter of the
// slope. The coarse size must be half the fine one, rounded up.
void LayUp(const Float4* coarse, int cw, int ch, Float4* fine, int fw, int fh, Buffer<Float4>& across, int threads,
           bool over) {
    across.Fit(size_t(fw) * size_t(ch));
    threads::ParallelFor(
        ch,
        [&](int64_t Y) {
            const Float4* in = coarse + size_t(Y) * size_t(cw);
            Float4* out = across.data() + size_t(Y) * size_t(fw);
            for (int X = 0; X < cw; ++X) {
                const Float4 c = in[X];
                // At the ends a cell stands in for its missing neighbour, which makes the slope 0
                // there.
                const Float4 q = 0.25f * LimitedSlope(in[std::max(X - 1, 0)], c, in[std::min(X + 1, cw - 1)]);
                out[2 * X] = c - q;
                // With an odd width the last cell has one pixel only: for fw = 5, cell 2 writes
                // pixel 4 and must not write 5. The two halves otherwise add up to 2c, whatever
                // the slope.
                if (2 * X + 1 < fw) out[2 * X + 1] = c + q;
            }
        },
        threads::ForPixels(threads, int64_t(fw) * ch));
    threads::ParallelFor(
        fh,
        [&](int64_t y) {
            const int Y = int(y) >> 1;
            const float side = (y & 1) ? 0.25f : -0.25f;
            const Float4* up = across.data() + size_t(std::max(Y - 1, 0)) * size_t(fw);
            const Float4* mid = across.data() + size_t(Y) * size_t(fw);
            const Float4* down = across.data() + size_t(std::min(Y + 1, ch - 1)) * size_t(fw);
            Float4* out = fine + size_t(y) * size_t(fw);
            if (over) {
                // A cell holds the light of its whole block, so each of its four pixels gets a
                // quarter: 8 becomes four times 2 on even ground. This branch replaces what the
                // grid held, the other adds to it.
                for (int x = 0; x < fw; ++x) out[x] = 0.25f * (mid[x] + side * LimitedSlope(up[x], mid[x], down[x]));
            } else {
                for (int x = 0; x < fw; ++x) out[x] += 0.25f * (mid[x] + side * LimitedSlope(up[x], mid[x], down[x]));
            }
        },
        threads::ForPixels(threads, int64_t(fw) * fh));
}

void Levels::Spread(const Shape& shape, int threads) {
    int coarsest = -1;
    for (int s = 0; s < count(); ++s) {
        LevelGrid& g = grids_[size_t(s)];
        if (!g.any) continue;
        coarsest = s;
        Scatter({g.width, g.height, g.rows.data(), g.max_radius}, shape, g.spread.data(), threads);
    }
    if (coarsest < 0) {  // no light at all
        // Level 0 is read as the result even when nothing was spread, so it must not keep what an
        // earlier layer left.
        Clear(grids_.front(), threads);
        return;
    }
    // Runs only after all scattering, because it raises any on levels whose rows hold no current
    // sources. With light on levels 0 and 3 alone, levels 2 and 1 are cleared and pass level 3's
    // light down. Another Spread therefore needs a new Gather first.
    for (int s = coarsest; s >= 1; --s) {
        LevelGrid& coarse = grids_[size_t(s)];
        LevelGrid& fine = grids_[size_t(s - 1)];
        if (!coarse.any) continue;
        if (!fine.any) Clear(fine, threads);
        fine.any = true;
        LayUp(coarse.spread.data(), coarse.width, coarse.height, fine.spread.data(), fine.width, fine.height, across_,
              threads);
    }
}

}  // namespace dcli::lens
