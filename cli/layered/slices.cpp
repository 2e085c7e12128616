#include "cli/layered/slices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kvhost/thread_pool.h"

namespace dcli::layered {
namespace {

struct Tally {
    int64_t pixels = 0;
    float depth_min = std::numeric_limits<float>::infinity();
    float depth_max = -std::numeric_limits<float>::infinity();
    bool nan = false;
};

bool CarriesColour(const kv::PixelF& p) {
    return p.alpha > 0.f || p.red != 0.f || p.green != 0.f || p.blue != 0.f;
}

}  // namespace

Slicing SliceFrame(const kvhost::Image& frame, std::span<const float> depth, const DepthBlur& blur,
                   const SliceOptions& options) {
    const int w = frame.width(), h = frame.height();
    if (frame.bits() != 32) throw std::invalid_argument("the layered render takes float pixels");
    if (depth.size() != size_t(w) * size_t(h))
        throw std::invalid_argument("the depth does not cover the frame");

    // Candidate slices, near to far: near octaves n..1, in focus, far 1..n.
    const int n = blur.Octaves();
    const int candidates = 2 * n + 1;
    if (candidates >= kNoSlice) throw std::invalid_argument("too many slices for the radius");

    Slicing s;
    s.slice_of.assign(size_t(w) * size_t(h), kNoSlice);
    s.occupied.assign(size_t(w) * size_t(h), 0);
    // Bands of rows tally on their own; merged after.
    const int bands = std::min(h, 64);
    std::vector<Tally> tallies(size_t(bands) * size_t(candidates));
    kvhost::ParallelFor(
        bands,
        [&](int64_t band) {
            Tally* tally = tallies.data() + size_t(band) * size_t(candidates);
            const int y0 = int(int64_t(h) * band / bands), y1 = int(int64_t(h) * (band + 1) / bands);
            for (int y = y0; y < y1; ++y) {
                const kv::PixelF* row = frame.pixel<kv::PixelF>(0, y);
                const float* z = depth.data() + size_t(y) * size_t(w);
                uint8_t* slice_of = s.slice_of.data() + size_t(y) * size_t(w);
                uint8_t* occupied = s.occupied.data() + size_t(y) * size_t(w);
                for (int x = 0; x < w; ++x) {
                    const kv::PixelF& p = row[x];
                    occupied[x] = p.alpha > 0.f;
                    if (EmptyDepth(p.alpha, z[x], options.empty_far)) continue;
                    const int c = n + std::clamp(blur.SignedOctave(z[x]), -n, n);
                    slice_of[x] = uint8_t(c);
                    Tally& t = tally[c];
                    t.pixels += CarriesColour(p);
                    t.depth_min = std::min(t.depth_min, z[x]);  // NaN stays out of both
                    t.depth_max = std::max(t.depth_max, z[x]);
                    t.nan |= z[x] != z[x];
                }
            }
        },
        kvhost::ThreadsForPixels(options.threads, int64_t(w) * h));

    // The slices that hold colour, near to far; the rest are dropped and
    // their pixels (no colour, no occupant) belong to none.
    std::vector<uint8_t> index(size_t(candidates), kNoSlice);
    for (int c = 0; c < candidates; ++c) {
        Tally t;
        for (int b = 0; b < bands; ++b) {
            const Tally& u = tallies[size_t(b) * size_t(candidates) + size_t(c)];
            t.pixels += u.pixels;
            t.depth_min = std::min(t.depth_min, u.depth_min);
            t.depth_max = std::max(t.depth_max, u.depth_max);
            t.nan |= u.nan;
        }
        if (t.pixels == 0) continue;
        Slice slice{};
        slice.kind = c < n ? SliceKind::Near : c == n ? SliceKind::InFocus : SliceKind::Far;
        slice.octave = c < n ? n - c : c - n;
        if (slice.octave > 0) {
            slice.radius_min = RadiusOfLevelPosition(float(slice.octave - 1));
            slice.radius_max = std::min(RadiusOfLevelPosition(float(slice.octave)),
                                        RadiusOfLevelPosition(blur.MaxLevelPosition()));
        }
        const bool only_nan = t.depth_min > t.depth_max;
        slice.depth_min = only_nan ? std::numeric_limits<float>::quiet_NaN() : t.depth_min;
        slice.depth_max = only_nan ? std::numeric_limits<float>::quiet_NaN() : t.depth_max;
        slice.one_depth = only_nan || (!t.nan && t.depth_min == t.depth_max);
        slice.pixels = t.pixels;
        index[size_t(c)] = uint8_t(s.slices.size());
        s.slices.push_back(slice);
    }
    kvhost::ParallelFor(
        h,
        [&](int64_t y) {
            uint8_t* row = s.slice_of.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                if (row[x] != kNoSlice) row[x] = index[row[x]];
        },
        kvhost::ThreadsForPixels(options.threads, int64_t(w) * h));
    return s;
}

}  // namespace dcli::layered
