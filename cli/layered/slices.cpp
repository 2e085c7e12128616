#include "cli/layered/slices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "threads/pool.h"

namespace dcli::layered {
namespace {

struct Tally {
    int64_t pixels = 0;
    float depth_min = std::numeric_limits<float>::infinity();
    float depth_max = -std::numeric_limits<float>::infinity();
    bool nan = false;
    void Add(const Tally& u) {
        pixels += u.pixels;
        depth_min = std::min(depth_min, u.depth_min);
        depth_max = std::max(depth_max, u.depth_max);
        nan |= u.nan;
    }
};

bool CarriesColour(const kv::PixelF& p) {
    return p.alpha > 0.f || p.red != 0.f || p.green != 0.f || p.blue != 0.f;
}

// Neighbouring pixels (right and below) that both hold colour, in two
// candidates on one side of the focal plane, whose radii differ by this
// much or more: a gather pass in one layer would show a seam there, as wide
// as the difference. (A surface that runs on through octaves changes its
// radius less from pixel to pixel.)
constexpr float kJumpRadius = 2.f;

// The area of the seams between every two candidates: for each such pair
// of pixels, the difference of their radii, in pixels.
template <typename Side>
std::vector<double> SeamsBetween(const Slicing& s, std::span<const float> depth, int w, int h, int candidates,
                                  Side side, const DepthBlur& blur, int threads) {
    const int bands = std::min(h, 64);
    const size_t cc = size_t(candidates) * size_t(candidates);
    std::vector<double> per_band(size_t(bands) * cc, 0.0);
    threads::ParallelFor(
        bands,
        [&](int64_t band) {
            double* seams = per_band.data() + size_t(band) * cc;
            const int y0 = int(int64_t(h) * band / bands), y1 = int(int64_t(h) * (band + 1) / bands);
            auto meet = [&](size_t i, size_t j) {
                const uint8_t a = s.slice_of[i], b = s.slice_of[j];
                if (a == b || a == kNoSlice || b == kNoSlice || !s.occupied[i] || !s.occupied[j]) return;
                if (side(a) == 0 || side(a) != side(b)) return;
                const float jump = std::fabs(blur.Radius(depth[i]) - blur.Radius(depth[j]));
                if (jump >= kJumpRadius) seams[size_t(std::min(a, b)) * size_t(candidates) + std::max(a, b)] += jump;
            };
            for (int y = y0; y < y1; ++y) {
                const size_t row = size_t(y) * size_t(w);
                for (int x = 0; x < w; ++x) {
                    if (x + 1 < w) meet(row + size_t(x), row + size_t(x) + 1);
                    if (y + 1 < h) meet(row + size_t(x), row + size_t(x) + size_t(w));
                }
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
    std::vector<double> seams(cc, 0.0);
    for (int b = 0; b < bands; ++b)
        for (size_t i = 0; i < cc; ++i) seams[i] += per_band[size_t(b) * cc + i];
    // Both ways round.
    for (int a = 0; a < candidates; ++a)
        for (int b = a + 1; b < candidates; ++b)
            seams[size_t(b) * size_t(candidates) + size_t(a)] = seams[size_t(a) * size_t(candidates) + size_t(b)];
    return seams;
}

// The candidate slices, near to far: near octaves n..1, in focus, far 1..n.
struct Candidates {
    int n = 0;      // octaves a side
    int count = 0;  // 2n + 1
    std::vector<Tally> tallies;  // per candidate, the whole frame's
    int side(int c) const { return c < n ? -1 : c > n ? 1 : 0; }
};

// Each pixel's candidate (into s.slice_of) and whether it is occupied (into
// s.occupied), and every candidate's tally.
Candidates CandidatesOf(const kvhost::Image& frame, std::span<const float> depth, const DepthBlur& blur,
                        const SliceOptions& options, Slicing& s) {
    const int w = frame.width(), h = frame.height();
    Candidates cand;
    cand.n = blur.Octaves();
    cand.count = 2 * cand.n + 1;
    if (cand.count >= kNoSlice) throw std::invalid_argument("too many slices for the radius");
    const int n = cand.n, candidates = cand.count;
    s.slice_of.assign(size_t(w) * size_t(h), kNoSlice);
    s.occupied.assign(size_t(w) * size_t(h), 0);
    // Bands of rows tally on their own; merged after.
    const int bands = std::min(h, 64);
    std::vector<Tally> tallies(size_t(bands) * size_t(candidates));
    threads::ParallelFor(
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
        threads::ForPixels(options.threads, int64_t(w) * h));
    cand.tallies.resize(size_t(candidates));
    for (int c = 0; c < candidates; ++c)
        for (int b = 0; b < bands; ++b)
            cand.tallies[size_t(c)].Add(tallies[size_t(b) * size_t(candidates) + size_t(c)]);
    return cand;
}

// Neighbouring candidates grouped, each group a slice: [first, last].
struct Group {
    int first, last;
    int64_t pixels;
};

// The candidates that hold colour, near to far (the rest are dropped and
// their pixels, no colour and no occupant, belong to none), grouped where
// the seams between them are too few to pay for a render, and past
// max_blurred the cheapest to merge.
std::vector<Group> Groups(const Candidates& cand, const std::vector<double>& seams, int w, int h, int max_blurred) {
    const int candidates = cand.count;
    auto seams_between = [&](int a0, int a1, int b0, int b1) {
        double e = 0;
        for (int a = a0; a <= a1; ++a)
            for (int b = b0; b <= b1; ++b) e += seams[size_t(a) * size_t(candidates) + size_t(b)];
        return e;
    };
    std::vector<Group> groups;
    for (int c = 0; c < candidates; ++c)
        if (cand.tallies[size_t(c)].pixels > 0) groups.push_back({c, c, cand.tallies[size_t(c)].pixels});
    // Whether groups i and i + 1 lie on one side of the focal plane.
    auto mergeable = [&](size_t i) {
        return i + 1 < groups.size() && cand.side(groups[i].first) != 0 &&
               cand.side(groups[i].first) == cand.side(groups[i + 1].first);
    };
    auto cost = [&](size_t i) {
        return seams_between(groups[i].first, groups[i].last, groups[i + 1].first, groups[i + 1].last);
    };
    auto merge = [&](size_t i) {
        groups[i].last = groups[i + 1].last;
        groups[i].pixels += groups[i + 1].pixels;
        groups.erase(groups.begin() + std::ptrdiff_t(i) + 1);
    };
    // The cheapest pair to merge: the least seam between them, then the
    // fewest pixels; groups.size() when no two are on one side.
    auto cheapest = [&] {
        size_t best = groups.size();
        double best_cost = 0;
        for (size_t i = 0; i < groups.size(); ++i) {
            if (!mergeable(i)) continue;
            const double c = cost(i);
            if (best == groups.size() || c < best_cost ||
                (c == best_cost && groups[i].pixels + groups[i + 1].pixels <
                                       groups[best].pixels + groups[best + 1].pixels)) {
                best = i, best_cost = c;
            }
        }
        return std::pair{best, best_cost};
    };
    // A surface that runs on through octaves (a receding floor) meets the
    // next octave without a seam: split, it would cost a render for nothing.
    // Nor is a seam of under a quarter of a percent of the frame worth one
    // (even errors of 0.2 all over it leave the frame at 40 dB).
    const double free_seam = double(w) * double(h) / 400.0;
    for (auto [i, c] = cheapest(); i < groups.size() && c < free_seam; std::tie(i, c) = cheapest()) merge(i);
    auto blurred = [&] { return int(groups.size()) - int(cand.tallies[size_t(cand.n)].pixels > 0); };
    while (max_blurred > 0 && blurred() > max_blurred) {
        const size_t i = cheapest().first;
        if (i == groups.size()) break;  // one slice a side is left
        merge(i);
    }
    return groups;
}

// The slice a group makes: its kind, radii, depths and pixels.
Slice SliceOf(const Group& g, const Candidates& cand, const DepthBlur& blur) {
    const int n = cand.n;
    // Every candidate the group spans, those with depths but no colour too.
    Tally t;
    for (int c = g.first; c <= g.last; ++c) t.Add(cand.tallies[size_t(c)]);
    Slice slice{};
    slice.kind = g.first < n ? SliceKind::Near : g.first == n ? SliceKind::InFocus : SliceKind::Far;
    if (slice.kind != SliceKind::InFocus) {
        // Octaves counted from the focal plane: near candidates run the other way.
        const int lo = slice.kind == SliceKind::Near ? n - g.last : g.first - n;
        const int hi = slice.kind == SliceKind::Near ? n - g.first : g.last - n;
        slice.radius_min = RadiusOfLevelPosition(float(lo - 1));
        slice.radius_max = std::min(RadiusOfLevelPosition(float(hi)), RadiusOfLevelPosition(blur.MaxLevelPosition()));
    }
    const bool only_nan = t.depth_min > t.depth_max;
    slice.depth_min = only_nan ? std::numeric_limits<float>::quiet_NaN() : t.depth_min;
    slice.depth_max = only_nan ? std::numeric_limits<float>::quiet_NaN() : t.depth_max;
    slice.one_depth = only_nan || (!t.nan && t.depth_min == t.depth_max);
    slice.pixels = t.pixels;
    return slice;
}

}  // namespace

Slicing SliceFrame(const kvhost::Image& frame, std::span<const float> depth, const DepthBlur& blur,
                   const SliceOptions& options) {
    const int w = frame.width(), h = frame.height();
    if (frame.bits() != 32) throw std::invalid_argument("the layered render takes float pixels");
    if (depth.size() != size_t(w) * size_t(h))
        throw std::invalid_argument("the depth does not cover the frame");
    Slicing s;
    const Candidates cand = CandidatesOf(frame, depth, blur, options, s);
    // Where two candidates on one side of the focal plane meet with a jump
    // in the radius: the seams a gather pass gets wrong if they share a layer.
    const std::vector<double> seams =
        SeamsBetween(s, depth, w, h, cand.count, [&](int c) { return cand.side(c); }, blur, options.threads);
    std::vector<uint8_t> index(size_t(cand.count), kNoSlice);
    for (const Group& g : Groups(cand, seams, w, h, options.max_blurred)) {
        for (int c = g.first; c <= g.last; ++c) index[size_t(c)] = uint8_t(s.slices.size());
        s.slices.push_back(SliceOf(g, cand, blur));
    }
    // Each pixel's candidate becomes its slice.
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            uint8_t* row = s.slice_of.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                if (row[x] != kNoSlice) row[x] = index[row[x]];
        },
        threads::ForPixels(options.threads, int64_t(w) * h));
    return s;
}

}  // namespace dcli::layered
