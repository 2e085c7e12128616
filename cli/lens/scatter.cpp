#include "cli/lens/scatter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cli/lens/spans.h"
#include "threads/pool.h"

namespace dcli::lens {
namespace {

// Four doubles, aligned as the baseline build aligns them (16): the wider
// build of a band must not assume more of memory the baseline allocated.
typedef double Double4 __attribute__((vector_size(32), aligned(16), may_alias));

constexpr int kBandRows = 32, kLeastBandRows = 8;

// The rows of differences of one band, kept per thread.
struct Band {
    std::vector<double> diff;  // four a pixel
    int width = 0;
    void Fit(int rows, int w) {
        width = w + 2;  // a span's end may fall one past the last pixel
        const size_t n = size_t(rows) * size_t(width) * 4;
        if (diff.size() < n) diff.resize(n);
        std::fill_n(diff.begin(), n, 0.0);
    }
    Double4* row(int r) { return reinterpret_cast<Double4*>(diff.data()) + size_t(r) * size_t(width); }
};

// One band of rows: every source that reaches it, spread into its rows of
// differences, then summed along each row into `out`. Built for the
// processor's wider vectors where it has them (the same additions in the
// same order: the same bits either way).
struct Spreading {
    const Sources& s;
    const Shape& shape;
    Float4* out;
    int reach;  // rows above and below its own a source can reach
    int band_rows;
};

// A step of v at pixel k of a row of differences (k + 1 taking the rest of
// it), clamped to the row: before its start the step is whole at pixel 0,
// past its end it changes nothing.
inline void StepClamped(Double4* d, int w, int k, double share, const Double4& v) {
    if (k < 0) {
        d[0] += v;
    } else if (k < w) {
        const Double4 part = v * share;
        d[k] += part;
        d[k + 1] += v - part;
    }
}

// An image's rows: a step wherever a row's value changes, each channel its
// own weight.
inline void SpreadImage(const ImageAperture& image, const Source& src, int sy, int y0, int y1, int w, Double4* diff,
                        size_t stride) {
    const ImageAperture::Radius& rad = image.At(std::fabs(double(src.coc)), src.coc < 0.f);
    const int first = std::max(y0, sy + rad.first), end = std::min(y1, sy + rad.first + rad.count);
    const Double4 v = __builtin_convertvector(src.light, Double4);
    const bool inside = src.x + rad.lowest >= 0 && src.x + rad.highest < w;
    for (int y = first; y < end; ++y) {
        const int j = y - sy - rad.first;
        Double4* d = diff + size_t(y - y0) * stride;
        for (uint32_t k = rad.row_begin[size_t(j)]; k < rad.row_begin[size_t(j) + 1]; ++k) {
            const ImageAperture::Step& st = rad.steps[k];
            const Double4 add = v * __builtin_convertvector(st.add, Double4);
            const int x = src.x + st.dx;
            if (inside) d[x] += add;
            else if (x < 0) d[0] += add;
            else if (x <= w) d[x] += add;
        }
    }
}

__attribute__((target_clones("avx2", "default"))) void SpreadBand(const Spreading& job, int band) {
    const Sources& s = job.s;
    Float4* out = job.out;
    const int w = s.width, h = s.height, reach = job.reach;
    const double reach_per_radius = job.shape.reach;
    const int y0 = band * job.band_rows, y1 = std::min(h, y0 + job.band_rows);
    thread_local Band band_rows;
    band_rows.Fit(y1 - y0, w);
    Double4* const diff = band_rows.row(0);
    const size_t stride = size_t(band_rows.width);
    const int sy0 = std::max(0, y0 - reach), sy1 = std::min(h, y1 + reach);
    for (int sy = sy0; sy < sy1; ++sy) {
        for (const Source& src : s.rows[sy]) {
            const int sx = src.x;
            const double r = std::fabs(double(src.coc));
            if (r * reach_per_radius < 0.5) continue;  // within its own pixel: added below
            if (job.shape.image) {
                SpreadImage(*job.shape.image, src, sy, y0, y1, w, diff, stride);
                continue;
            }
            const SpanTable::Radius& rad = job.shape.spans->At(r, src.coc < 0.f);
            const int first = std::max(y0, sy + rad.first), end = std::min(y1, sy + rad.first + rad.count);
            if (first >= end) continue;
            const Double4 v = __builtin_convertvector(src.light, Double4) * rad.per_width;
            const SpanTable::Row* row = rad.rows + (first - sy - rad.first);
            Double4* d = diff + size_t(first - y0) * stride;
            if (sx + rad.lowest >= 0 && sx + rad.highest < w) {
                Double4* at = d + sx;
                for (int y = first; y < end; ++y, ++row, at += stride) {
                    const Double4 up = v * row->left_share, down = v * row->right_share;
                    at[row->left] += up;
                    at[row->left + 1] += v - up;
                    at[row->right] -= down;
                    at[row->right + 1] -= v - down;
                }
            } else {  // at the grid's side: clamped
                for (int y = first; y < end; ++y, ++row, d += stride) {
                    StepClamped(d, w, sx + row->left, row->left_share, v);
                    StepClamped(d, w, sx + row->right, row->right_share, -v);
                }
            }
        }
    }
    for (int y = y0; y < y1; ++y) {
        const Double4* d = diff + size_t(y - y0) * stride;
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
}

}  // namespace


Shape ShapeOf(const Aperture& aperture, const SpanTable& spans) {
    Shape shape;
    shape.aperture = &aperture;
    shape.spans = &spans;
    shape.reach = aperture.reach(), shape.top = aperture.top(), shape.bottom = aperture.bottom();
    shape.level_scale = aperture.narrow();
    return shape;
}

Shape ShapeOf(const ImageAperture& image) {
    Shape shape;
    shape.image = &image;
    shape.reach = image.reach(), shape.top = image.top(), shape.bottom = image.bottom();
    shape.level_scale = image.level_scale();
    return shape;
}

void Scatter(const Sources& s, const Shape& shape, Float4* out, int threads) {
    const int w = s.width, h = s.height;
    if (w <= 0 || h <= 0) return;
    const double extent = std::max(std::fabs(shape.top), std::fabs(shape.bottom));
    // Bands of kBandRows, fewer rows where a grid has too few for every
    // thread (a source in reach of several bands is visited by each).
    const int seats = threads::ForPixels(threads, int64_t(w) * h) == 1 ? 1 : threads > 0 ? threads : threads::Share::Reach();
    const int rows = std::clamp(h / std::max(1, 3 * seats), kLeastBandRows, kBandRows);
    const Spreading job{s, shape, out, int(std::ceil(double(s.max_radius) * extent + 1.0)), rows};
    threads::ParallelFor(
        (h + rows - 1) / rows, [&](int64_t band) { SpreadBand(job, int(band)); },
        threads::ForPixels(threads, int64_t(w) * h));
}

}  // namespace dcli::lens
