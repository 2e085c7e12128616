/*
 * Sorts a frame's pixels into layers by the signed octave of their CoC and measures each layer
 * that holds light. Bands of rows are tallied in parallel, each into its own slots, so no locking
 * is needed. A serial pass then merges the bands and works out each slice's mean and radius
 * limits.
 */
#include "cli/lens/slices.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "threads/pool.h"

namespace dcli::lens {
namespace {

// Keeps an octave within int8_t; SignedOctave itself can reach 64 either way.
constexpr int kMaxOctave = 63;
constexpr int kSlots = 2 * kMaxOctave + 1;  // octave + kMaxOctave

// One band's tallies by slot. Extents are only meaningful where the slot's pixels is above 0.
struct RowSlices {
    int x0[kSlots], x1[kSlots];
    int64_t pixels[kSlots];
    double radii[kSlots];
};

}  // namespace

Slicing SliceByCoc(const Float4* light, const float* coc, int w, int h, int threads) {
    Slicing out;
    out.octave.Fit(size_t(w) * size_t(h));
    // Each slice's extent, gathered by bands of rows and merged in order.
    constexpr int kBand = 16;
    // The band height ignores the thread count and bands merge in order, so the sums of radii
    // round alike however many threads run.
    const int bands = (h + kBand - 1) / kBand;
    std::vector<RowSlices> per_band(static_cast<size_t>(bands));
    std::vector<int> band_y0(size_t(bands) * kSlots), band_y1(size_t(bands) * kSlots);
    threads::ParallelFor(
        bands,
        [&](int64_t b) {
            RowSlices& r = per_band[size_t(b)];
            int* y0 = band_y0.data() + size_t(b) * kSlots;
            int* y1 = band_y1.data() + size_t(b) * kSlots;
            std::fill_n(r.x0, kSlots, INT_MAX), std::fill_n(r.x1, kSlots, INT_MIN), std::fill_n(r.pixels, kSlots, 0), std::fill_n(r.radii, kSlots, 0.0);
            std::fill_n(y0, kSlots, INT_MAX), std::fill_n(y1, kSlots, INT_MIN);
            for (int y = int(b) * kBand; y < std::min(h, int(b + 1) * kBand); ++y)
                for (int x = 0; x < w; ++x) {
                    const size_t i = size_t(y) * size_t(w) + size_t(x);
                    const int o = std::clamp(SignedOctave(coc[i]), -kMaxOctave, kMaxOctave);
                    // Stored before the light test: dark pixels carry an octave too.
                    out.octave[i] = int8_t(o);
                    const Float4 l = light[i];
                    if (l[0] == 0.f && l[1] == 0.f && l[2] == 0.f && l[3] == 0.f) continue;
                    const int s = o + kMaxOctave;
                    r.x0[s] = std::min(r.x0[s], x), r.x1[s] = std::max(r.x1[s], x + 1);
                    y0[s] = std::min(y0[s], y), y1[s] = std::max(y1[s], y + 1);
                    ++r.pixels[s];
                    r.radii[s] += std::fabs(coc[i]);
                }
        },
        threads::ForPixels(threads, int64_t(w) * h));
    // Ascending slots run from the most negative octave to the most positive, which gives near to
    // far.
    for (int s = 0; s < kSlots; ++s) {
        LensSlice slice{s - kMaxOctave, 0.f, 0.f, {INT_MAX, INT_MAX, INT_MIN, INT_MIN}, 0, 0.0};
        for (int b = 0; b < bands; ++b) {
            const RowSlices& r = per_band[size_t(b)];
            if (!r.pixels[s]) continue;
            slice.pixels += r.pixels[s];
            slice.mean_radius += r.radii[s];
            slice.box.x0 = std::min(slice.box.x0, r.x0[s]), slice.box.x1 = std::max(slice.box.x1, r.x1[s]);
            slice.box.y0 = std::min(slice.box.y0, band_y0[size_t(b) * kSlots + size_t(s)]);
            slice.box.y1 = std::max(slice.box.y1, band_y1[size_t(b) * kSlots + size_t(s)]);
        }
        if (!slice.pixels) continue;
        slice.mean_radius /= double(slice.pixels);
        const int j = std::abs(slice.index);
        // Index 3 gives [4, 8). Index 0 reaches up to 2 because SignedOctave returns 0 below that,
        // so indices -1 and 1 do not occur.
        slice.radius_min = j == 0 ? 0.f : std::ldexp(1.f, j - 1);
        slice.radius_max = j == 0 ? 2.f : std::ldexp(1.f, j);
        out.slices.push_back(slice);
    }
    return out;
}

}  // namespace dcli::lens
