#include "cli/lens/highlights.h"

#include <algorithm>
#include <cmath>

#include "threads/pool.h"

namespace dcli::lens {
namespace {

// Lookups (a pixel of a shape, a nearer layer) a frame's highlights may
// take; past it the dimmest stay in their layers.
constexpr double kBudget = double(1 << 26);
constexpr int kBandRows = 16;

// Diffuse white: each channel no brighter than its cover.
inline Float4 White(Float4 v) {
    const float ceiling = v[0] > 0.f ? v[0] : 1.f;
    for (int c = 1; c < 4; ++c) v[c] = std::min(v[c], ceiling);
    return v;
}

inline int Nearest(float v) { return int(std::floor(v + 0.5f)); }

inline double Luminance(const Float4& v) { return double(v[1]) + double(v[2]) + double(v[3]); }

}  // namespace

std::vector<Highlight> TakeHighlights(CanvasLight& canvas, const Shape& shape, int threads) {
    if (!shape.aperture) return {};
    const int w = canvas.width, h = canvas.height;
    const std::vector<LensSlice>& slices = canvas.slicing.slices;
    std::vector<std::vector<Highlight>> by_row(static_cast<size_t>(h));
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                if (canvas.slicing.octave[i] == 0) continue;  // in focus: nothing to cut
                const Float4 l = canvas.light[i], white = White(l);
                if (l[1] == white[1] && l[2] == white[2] && l[3] == white[3]) continue;
                by_row[size_t(y)].push_back({x, int(y), canvas.coc[i], canvas.slicing.octave[i], l - white});
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
    std::vector<Highlight> all;
    for (auto& row : by_row) all.insert(all.end(), row.begin(), row.end());
    // The brightest first, within the budget (ties by place: the same
    // highlights whatever the threads).
    std::stable_sort(all.begin(), all.end(),
                     [](const Highlight& a, const Highlight& b) { return Luminance(a.light) > Luminance(b.light); });
    double spent = 0;
    size_t taken = 0;
    for (; taken < all.size(); ++taken) {
        const Highlight& hl = all[taken];
        int nearer = 0;
        for (const LensSlice& s : slices) nearer += s.index < hl.octave;
        const double side = 2.0 * std::fabs(double(hl.coc)) * shape.reach + 1.0;
        spent += side * side * (1.0 + 2.0 * nearer);
        if (spent > kBudget) break;
    }
    all.resize(taken);
    for (const Highlight& hl : all) {
        const size_t i = size_t(hl.y) * size_t(w) + size_t(hl.x);
        canvas.light[i] = White(canvas.light[i]);
    }
    std::sort(all.begin(), all.end(), [](const Highlight& a, const Highlight& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return all;
}

void LayHighlights(const std::vector<Highlight>& highlights, const CanvasLight& canvas, const Shape& shape,
                   kvhost::Image& result, int threads) {
    if (highlights.empty()) return;
    const int w = canvas.width, h = canvas.height;
    // Each slice's mean CoC, signed: where a ray is first looked for in it.
    const std::vector<LensSlice>& slices = canvas.slicing.slices;
    std::vector<float> mean_coc;
    std::vector<int8_t> index;
    for (const LensSlice& s : slices) {
        index.push_back(int8_t(s.index));
        mean_coc.push_back(float(s.index < 0 ? -s.mean_radius : s.mean_radius));
    }
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h; };
    // How much of the ray from (px, py) through aperture point (ux, uy)
    // nearer layers than `octave` let through.
    auto through = [&](int px, int py, float ux, float uy, int8_t octave) {
        float t = 1.f;
        for (size_t j = 0; j < index.size() && index[j] < octave && t > 0.f; ++j) {
            const int x0 = Nearest(float(px) - mean_coc[j] * ux), y0 = Nearest(float(py) - mean_coc[j] * uy);
            if (!inside(x0, y0)) continue;
            const size_t i0 = size_t(y0) * size_t(w) + size_t(x0);
            float cover = 0.f;
            if (canvas.slicing.octave[i0] == index[j]) {
                // At the CoC of the pixel found there: the ray meets that
                // surface where p - c u falls on it.
                const float c = canvas.coc[i0];
                const int x1 = Nearest(float(px) - c * ux), y1 = Nearest(float(py) - c * uy);
                const size_t i1 = size_t(y1) * size_t(w) + size_t(x1);
                cover = inside(x1, y1) && canvas.slicing.octave[i1] == index[j] ? canvas.light[i1][0]
                                                                               : canvas.light[i0][0];
            }
            t *= 1.f - std::clamp(cover, 0.f, 1.f);
        }
        return t;
    };
    const int bands = (h + kBandRows - 1) / kBandRows;
    threads::ParallelFor(
        bands,
        [&](int64_t band) {
            const int y0 = int(band) * kBandRows, y1 = std::min(h, y0 + kBandRows);
            for (const Highlight& hl : highlights) {
                const double r = std::fabs(double(hl.coc));
                if (hl.y + r * shape.reach + 1 < y0 || hl.y - r * shape.reach - 1 >= y1) continue;
                const bool turned = hl.coc < 0.f;
                const double per_area = 1.0 / (r * r * shape.aperture->area());
                const float inv = 1.f / hl.coc;
                const double top = turned ? -shape.bottom : shape.top, bottom = turned ? -shape.top : shape.bottom;
                const int first = std::max(y0, int(std::floor(hl.y + r * top + 0.5)));
                const int last = std::min(y1 - 1, int(std::ceil(hl.y + r * bottom - 0.5)));
                for (int y = first; y <= last; ++y) {
                    // The row's span, as the scatter lays it: each pixel takes
                    // what of [a, b] it covers.
                    const Aperture::Span span = shape.aperture->Strip(r, y - 0.5 - hl.y, y + 0.5 - hl.y, turned);
                    if (!(span.area > 0.0)) continue;
                    const double a = hl.x + span.centre - 0.5 * span.area, b = a + span.area;
                    kv::PixelF* out = result.pixel<kv::PixelF>(0, y);
                    for (int x = std::max(0, int(std::floor(a + 0.5))); x <= std::min(w - 1, int(std::floor(b + 0.5))); ++x) {
                        const double in = std::min(b, x + 0.5) - std::max(a, x - 0.5);
                        if (!(in > 0.0)) continue;
                        const float t = through(x, y, float(x - hl.x) * inv, float(y - hl.y) * inv, hl.octave);
                        if (t <= 0.f) continue;
                        const Float4 add = hl.light * float(in * per_area * t);
                        out[x].red += add[1], out[x].green += add[2], out[x].blue += add[3];
                    }
                }
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
}

}  // namespace dcli::lens
