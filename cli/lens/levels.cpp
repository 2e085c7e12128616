#include "cli/lens/levels.h"

#include <algorithm>

#include "cli/layered/taps.h"
#include "threads/pool.h"

namespace dcli::lens {
namespace {

inline bool Dark(const Float4& v) { return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f && v[3] == 0.f; }

using layered::Taps;
using layered::TapsAt;

}  // namespace

void Levels::Fit(int width, int height, int levels, float narrow) {
    narrow_ = narrow;
    grids_.resize(size_t(levels));
    for (int s = 0; s < levels; ++s) {
        LevelGrid& g = grids_[size_t(s)];
        g.width = (width + (1 << s) - 1) >> s;
        g.height = (height + (1 << s) - 1) >> s;
        g.rows.resize(size_t(g.height));
        g.spread.resize(size_t(g.width) * size_t(g.height));
        g.any = false;
    }
    level_.resize(size_t(width) * size_t(height));
}

void Levels::Gather(const Float4* light, const float* coc, const uint8_t* keep, int threads) {
    LevelGrid& g0 = grids_.front();
    const int w = g0.width, h = g0.height;
    const int top = count() - 1;
    uint8_t* level = level_.data();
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
                    level[i] = 255;
                    continue;
                }
                const float r = std::fabs(coc[i]);
                const int s = std::min(top, LevelOf(r * narrow_));
                level[i] = uint8_t(s);
                used |= 1u << s;
                if (s == 0) {
                    row.push_back({light[i], coc[i], x});
                    max_r = std::max(max_r, r);
                }
            }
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

void Levels::Spread(const Aperture& aperture, int threads) {
    int coarsest = -1;
    for (int s = 0; s < count(); ++s) {
        LevelGrid& g = grids_[size_t(s)];
        if (!g.any) continue;
        coarsest = s;
        Scatter({g.width, g.height, g.rows.data(), g.max_radius}, aperture, g.spread.data(), threads);
    }
    if (coarsest < 0) {  // no light at all
        std::fill(grids_.front().spread.begin(), grids_.front().spread.end(), Float4{0, 0, 0, 0});
        return;
    }
    // Coarse onto fine: a coarse pixel's light is four fine pixels' worth.
    for (int s = coarsest; s >= 1; --s) {
        LevelGrid& coarse = grids_[size_t(s)];
        LevelGrid& fine = grids_[size_t(s - 1)];
        if (!coarse.any) continue;
        if (!fine.any) std::fill(fine.spread.begin(), fine.spread.end(), Float4{0, 0, 0, 0});
        fine.any = true;
        threads::ParallelFor(
            fine.height,
            [&](int64_t y) {
                const Taps ty = TapsAt(int(y), coarse.height);
                const Float4* r0 = coarse.spread.data() + ty.a * size_t(coarse.width);
                const Float4* r1 = coarse.spread.data() + ty.b * size_t(coarse.width);
                Float4* out = fine.spread.data() + size_t(y) * size_t(fine.width);
                for (int x = 0; x < fine.width; ++x) {
                    const Taps tx = TapsAt(x, coarse.width);
                    const Float4 up = ty.wa * (tx.wa * r0[tx.a] + tx.wb * r0[tx.b]) +
                                      ty.wb * (tx.wa * r1[tx.a] + tx.wb * r1[tx.b]);
                    out[x] += 0.25f * up;
                }
            },
            threads::ForPixels(threads, int64_t(fine.width) * fine.height));
    }
}

}  // namespace dcli::lens
