#include "cli/lens/scatter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "threads/pool.h"

namespace dcli::lens {
namespace {

typedef double Double4 __attribute__((vector_size(32)));

constexpr int kBandRows = 32;

// The rows of differences of one band, kept per thread.
struct Band {
    std::vector<Double4> diff;
    int width = 0;
    void Fit(int rows, int w) {
        width = w + 2;  // a span's end may fall one past the last pixel
        const size_t n = size_t(rows) * size_t(width);
        if (diff.size() < n) diff.resize(n);
        std::fill_n(diff.begin(), n, Double4{0, 0, 0, 0});
    }
    Double4* row(int r) { return diff.data() + size_t(r) * size_t(width); }
};

// Adds value x the box [a, b] of the row (pixel i covers i - 0.5 .. i + 0.5):
// a step up at a and down at b, each step's pixel taking its fraction.
inline void AddSpan(Double4* d, int w, double a, double b, Double4 v) {
    auto step = [&](double t, Double4 s) {
        t = std::clamp(t, -0.5, double(w) - 0.5);
        const double k = std::floor(t + 0.5);
        const double f = k + 0.5 - t;  // the share of pixel k
        const size_t i = size_t(k);
        const Double4 sf = s * f;
        d[i] += sf;
        d[i + 1] += s - sf;
    };
    step(a, v);
    step(b, -v);
}

}  // namespace

void Scatter(const Sources& s, const Aperture& ap, Float4* out, int threads) {
    const int w = s.width, h = s.height;
    if (w <= 0 || h <= 0) return;
    const double unit_area = ap.area();
    // How many rows above and below its own a source can reach.
    const double extent = std::max(std::fabs(ap.top()), std::fabs(ap.bottom()));
    const int reach = int(std::ceil(double(s.max_radius) * extent + 1.0));
    const int bands = (h + kBandRows - 1) / kBandRows;
    const double reach_per_radius = ap.reach();
    threads::ParallelFor(
        bands,
        [&](int64_t band) {
            thread_local Band b;
            const int y0 = int(band) * kBandRows, y1 = std::min(h, y0 + kBandRows);
            b.Fit(y1 - y0, w);
            const int sy0 = std::max(0, y0 - reach), sy1 = std::min(h, y1 + reach);
            for (int sy = sy0; sy < sy1; ++sy) {
                for (const Source& src : s.rows[sy]) {
                    const int sx = src.x;
                    const double r = std::fabs(double(src.coc));
                    if (r * reach_per_radius < 0.5) continue;  // within its own pixel: added below
                    const bool turned = src.coc < 0.f;
                    const double top = turned ? -ap.bottom() : ap.top();
                    const double bottom = turned ? -ap.top() : ap.bottom();
                    const int first = std::max(y0, int(std::floor(sy + r * top + 0.5)));
                    const int last = std::min(y1 - 1, int(std::ceil(sy + r * bottom - 0.5)));
                    if (first > last) continue;
                    const double inv_r = 1.0 / r, r2 = r * r;
                    const Double4 per_area = __builtin_convertvector(src.light, Double4) * (1.0 / (r2 * unit_area));
                    // Down the rows, each boundary between two rows read once;
                    // a strip the shape does not cut is 1 / r high.
                    double v0 = (first - 0.5 - sy) * inv_r;
                    bool cut0 = v0 <= top;
                    v0 = std::max(v0, top);
                    Aperture::Edges e0 = ap.IntegralAt(v0, turned);
                    for (int y = first; y <= last; ++y) {
                        double v1 = (y + 0.5 - sy) * inv_r;
                        const bool cut1 = v1 >= bottom;
                        v1 = std::min(v1, bottom);
                        const Aperture::Edges e1 = ap.IntegralAt(v1, turned);
                        const double area = r2 * ((e1.right - e1.left) - (e0.right - e0.left));
                        if (area > 0.0) {
                            const double half_per_height = cut0 || cut1 ? 0.5 / (v1 - v0) : 0.5 * r;
                            const double mid = sx + r * ((e1.right + e1.left) - (e0.right + e0.left)) * half_per_height;
                            AddSpan(b.row(y - y0), w, mid - 0.5 * area, mid + 0.5 * area, per_area);
                        }
                        v0 = v1, e0 = e1, cut0 = false;
                    }
                }
            }
            for (int y = y0; y < y1; ++y) {
                const Double4* d = b.row(y - y0);
                Float4* o = out + size_t(y) * size_t(w);
                Double4 acc = {0, 0, 0, 0};
                for (int x = 0; x < w; ++x) {
                    acc += d[x];
                    o[x] = __builtin_convertvector(acc, Float4);
                }
                // A shape within its own pixel is the pixel itself: added
                // as it is (a sharp pixel alone keeps its value to the bit).
                for (const Source& src : s.rows[y])
                    if (std::fabs(double(src.coc)) * reach_per_radius < 0.5) o[src.x] += src.light;
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
}

}  // namespace dcli::lens
