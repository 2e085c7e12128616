#include "cli/layered/slices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "threads/pool.h"

namespace dcli::layered {

PixelBox PixelBox::Union(const PixelBox& b) const {
    if (empty()) return b;
    if (b.empty()) return *this;
    return {std::min(x0, b.x0), std::min(y0, b.y0), std::max(x1, b.x1), std::max(y1, b.y1)};
}

PixelBox PixelBox::Intersection(const PixelBox& b) const {
    const PixelBox r{std::max(x0, b.x0), std::max(y0, b.y0), std::min(x1, b.x1), std::min(y1, b.y1)};
    return r.empty() ? PixelBox{} : r;
}

PixelBox PixelBox::Grown(int n) const { return empty() ? *this : PixelBox{x0 - n, y0 - n, x1 + n, y1 + n}; }

namespace {

// A box found pixel by pixel: rows as they come, columns per pixel.
struct BoxTally {
    int x0 = std::numeric_limits<int>::max(), x1 = -1, y0 = std::numeric_limits<int>::max(), y1 = -1;
    void Add(int x, int y) {
        x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
        y0 = std::min(y0, y), y1 = y + 1;  // rows come in order
    }
    void Add(const BoxTally& b) {
        x0 = std::min(x0, b.x0), x1 = std::max(x1, b.x1), y0 = std::min(y0, b.y0), y1 = std::max(y1, b.y1);
    }
    PixelBox Box() const { return x1 < 0 ? PixelBox{} : PixelBox{x0, y0, x1, y1}; }
};

struct Tally {
    int64_t pixels = 0;
    float depth_min = std::numeric_limits<float>::infinity();
    float depth_max = -std::numeric_limits<float>::infinity();
    bool nan = false;
    BoxTally colour, occupied;
    void Add(const Tally& u) {
        pixels += u.pixels;
        depth_min = std::min(depth_min, u.depth_min);
        depth_max = std::max(depth_max, u.depth_max);
        nan |= u.nan;
        colour.Add(u.colour);
        occupied.Add(u.occupied);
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

// A run of pixels of one candidate in row y, columns [a, b), in its tally.
void TallyRun(Tally& t, const kv::PixelF* row, const float* z, const uint8_t* occupied, int a, int b, int y) {
    int64_t count = 0;
    int colour_first = -1, colour_last = -1, occupied_first = -1, occupied_last = -1;
    float lo = t.depth_min, hi = t.depth_max;
    bool nan = false;
    for (int x = a; x < b; ++x) {
        if (CarriesColour(row[x])) {
            ++count;
            colour_last = x;
            if (colour_first < 0) colour_first = x;
        }
        if (occupied[x]) {
            occupied_last = x;
            if (occupied_first < 0) occupied_first = x;
        }
        lo = std::min(lo, z[x]);  // NaN stays out of both
        hi = std::max(hi, z[x]);
        nan |= z[x] != z[x];
    }
    t.pixels += count;
    t.depth_min = lo, t.depth_max = hi;
    t.nan |= nan;
    if (colour_first >= 0) t.colour.Add(colour_first, y), t.colour.Add(colour_last, y);
    if (occupied_first >= 0) t.occupied.Add(occupied_first, y), t.occupied.Add(occupied_last, y);
}

// The first column from x on where two rows of bytes differ, or w.
int FirstDifference(const uint8_t* a, const uint8_t* b, int x, int w) {
    for (; x + 8 <= w; x += 8) {
        uint64_t u, v;
        std::memcpy(&u, a + x, 8);
        std::memcpy(&v, b + x, 8);
        if (u != v) break;
    }
    while (x < w && a[x] == b[x]) ++x;
    return x;
}

// Each pixel of a row's candidate (kNoSlice when its depth is no depth) and
// whether it is occupied. The common cases are copied in, so that the
// loop's byte stores cannot alias what they are read from.
void RowCandidates(const kv::PixelF* row, const float* z, int w, const DepthBlur& blur, bool empty_far,
                   uint8_t* slice_of, uint8_t* occupied) {
    const int n = blur.Octaves();
    const DepthBlur::CommonCases common = blur.Common();
    const bool any = common.any;
    const float sharp_above = common.sharp_above, sharp_below = common.sharp_below;
    const float far_full = common.far_full, near_full = common.near_full;
    const uint8_t sharp = uint8_t(n), full_far = uint8_t(2 * n), full_near = 0;
    for (int x = 0; x < w; ++x) {
        const float alpha = row[x].alpha, d = z[x];
        occupied[x] = alpha > 0.f;
        uint8_t c;
        if (EmptyDepth(alpha, d, empty_far)) c = kNoSlice;
        else if (any && d > sharp_above && d < sharp_below) c = sharp;
        else if (any && d >= far_full) c = full_far;
        else if (any && d <= near_full) c = full_near;
        else c = uint8_t(n + std::clamp(blur.SignedOctave(d), -n, n));
        slice_of[x] = c;
    }
}

// The candidate slices, near to far: near octaves n..1, in focus, far 1..n.
struct Candidates {
    int n = 0;      // octaves a side
    int count = 0;  // 2n + 1
    std::vector<Tally> tallies;  // per candidate, the whole frame's
    // [a * count + b]: the seams between candidates a and b, both ways round
    std::vector<double> seams;
    int side(int c) const { return c < n ? -1 : c > n ? 1 : 0; }
};

// Each pixel's candidate (into s.slice_of), whether it is occupied (into
// s.occupied), a deep frame's samples' candidates (into s.sample_slice),
// every candidate's tally, and the area of the seams between every two:
// for each pair of neighbouring pixels (right and below) that meet in two
// candidates on one side of the focal plane, the difference of their radii
// where it makes a seam. One pass, row by row: each row's runs of one
// candidate are tallied, and seams sought where runs and rows meet.
Candidates CandidatesOf(const kvhost::Image& frame, std::span<const float> depth, const DeepFrame* deep,
                        const DepthBlur& blur, const SliceOptions& options, Slicing& s) {
    const int w = frame.width(), h = frame.height();
    Candidates cand;
    cand.n = blur.Octaves();
    cand.count = 2 * cand.n + 1;
    if (cand.count >= kNoSlice) throw std::invalid_argument("too many slices for the radius");
    const int n = cand.n, candidates = cand.count;
    s.slice_of.assign(size_t(w) * size_t(h), kNoSlice);
    s.occupied.assign(size_t(w) * size_t(h), 0);
    if (deep) s.sample_slice.assign(deep->depth.size(), kNoSlice);
    auto candidate = [&](float z) { return n + std::clamp(blur.SignedOctave(z), -n, n); };
    // One sample in the tally of its candidate.
    auto tally_one = [&](Tally* tally, const kv::PixelF& p, float z, int x, int y) {
        Tally& t = tally[candidate(z)];
        if (CarriesColour(p)) ++t.pixels, t.colour.Add(x, y);
        if (p.alpha > 0.f) t.occupied.Add(x, y);
        t.depth_min = std::min(t.depth_min, z);  // NaN stays out of both
        t.depth_max = std::max(t.depth_max, z);
        t.nan |= z != z;
    };
    const size_t cc = size_t(candidates) * size_t(candidates);
    auto meet = [&](double* seams, size_t i, size_t j) {
        const uint8_t a = s.slice_of[i], b = s.slice_of[j];
        if (a == b || a == kNoSlice || b == kNoSlice || !s.occupied[i] || !s.occupied[j]) return;
        if (cand.side(a) == 0 || cand.side(a) != cand.side(b)) return;
        const float jump = std::fabs(blur.Radius(depth[i]) - blur.Radius(depth[j]));
        if (jump >= kJumpRadius) seams[size_t(std::min(a, b)) * size_t(candidates) + std::max(a, b)] += jump;
    };
    // Where row y meets the row above it.
    auto meet_above = [&](double* seams, int y) {
        const size_t row = size_t(y) * size_t(w);
        const uint8_t* here = s.slice_of.data() + row;
        for (int x = FirstDifference(here - w, here, 0, w); x < w; x = FirstDifference(here - w, here, x + 1, w))
            meet(seams, row - size_t(w) + size_t(x), row + size_t(x));
    };
    // Bands of rows tally on their own; merged after.
    const int bands = std::min(h, 64);
    std::vector<Tally> tallies(size_t(bands) * size_t(candidates));
    std::vector<double> band_seams(size_t(bands) * cc, 0.0);
    threads::ParallelFor(
        bands,
        [&](int64_t band) {
            Tally* tally = tallies.data() + size_t(band) * size_t(candidates);
            double* seams = band_seams.data() + size_t(band) * cc;
            const int y0 = int(int64_t(h) * band / bands), y1 = int(int64_t(h) * (band + 1) / bands);
            for (int y = y0; y < y1; ++y) {
                const kv::PixelF* row = frame.pixel<kv::PixelF>(0, y);
                const size_t base = size_t(y) * size_t(w);
                const float* z = depth.data() + base;
                uint8_t* slice_of = s.slice_of.data() + base;
                uint8_t* occupied = s.occupied.data() + base;
                RowCandidates(row, z, w, blur, options.empty_far, slice_of, occupied);
                if (deep) {  // the visible surface for the seams, every sample tallied
                    for (int x = 0; x < w; ++x)
                        for (size_t k = deep->first[base + size_t(x)]; k < deep->first[base + size_t(x) + 1]; ++k) {
                            const kv::PixelF& q = deep->colour[k];
                            const float d = deep->depth[k];
                            if (EmptyDepth(q.alpha, d, options.empty_far)) continue;
                            s.sample_slice[k] = uint8_t(candidate(d));
                            tally_one(tally, q, d, x, y);
                        }
                }
                for (int x = 0; x < w;) {
                    const uint8_t c = slice_of[x];
                    int end = x + 1;
                    while (end < w && slice_of[end] == c) ++end;
                    if (c != kNoSlice && !deep) TallyRun(tally[c], row, z, occupied, x, end, y);
                    if (end < w) meet(seams, base + size_t(end) - 1, base + size_t(end));
                    x = end;
                }
                if (y > y0) meet_above(seams, y);
            }
        },
        threads::ForPixels(options.threads, int64_t(w) * h));
    for (int b = 1; b < bands; ++b) meet_above(band_seams.data(), int(int64_t(h) * b / bands));  // where bands meet

    cand.tallies.resize(size_t(candidates));
    cand.seams.assign(cc, 0.0);
    for (int b = 0; b < bands; ++b) {
        for (int c = 0; c < candidates; ++c)
            cand.tallies[size_t(c)].Add(tallies[size_t(b) * size_t(candidates) + size_t(c)]);
        for (size_t i = 0; i < cc; ++i) cand.seams[i] += band_seams[size_t(b) * cc + i];
    }
    for (int a = 0; a < candidates; ++a)  // both ways round
        for (int b = a + 1; b < candidates; ++b)
            cand.seams[size_t(b) * size_t(candidates) + size_t(a)] = cand.seams[size_t(a) * size_t(candidates) + size_t(b)];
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
std::vector<Group> Groups(const Candidates& cand, int w, int h, int max_blurred) {
    const int candidates = cand.count;
    auto seams_between = [&](int a0, int a1, int b0, int b1) {
        double e = 0;
        for (int a = a0; a <= a1; ++a)
            for (int b = b0; b <= b1; ++b) e += cand.seams[size_t(a) * size_t(candidates) + size_t(b)];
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

// The slice a group makes: its kind, radii, depths, pixels and boxes.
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
    slice.colour = t.colour.Box();
    slice.occupied = t.occupied.Box();
    return slice;
}

Slicing Sliced(const kvhost::Image& frame, std::span<const float> depth, const DeepFrame* deep,
               const DepthBlur& blur, const SliceOptions& options) {
    const int w = frame.width(), h = frame.height();
    if (frame.bits() != 32) throw std::invalid_argument("the layered render takes float pixels");
    if (depth.size() != size_t(w) * size_t(h))
        throw std::invalid_argument("the depth does not cover the frame");
    Slicing s;
    const Candidates cand = CandidatesOf(frame, depth, deep, blur, options, s);
    std::vector<uint8_t> index(size_t(cand.count), kNoSlice);
    for (const Group& g : Groups(cand, w, h, options.max_blurred)) {
        for (int c = g.first; c <= g.last; ++c) index[size_t(c)] = uint8_t(s.slices.size());
        s.slices.push_back(SliceOf(g, cand, blur));
    }
    // Each pixel's (and sample's) candidate becomes its slice.
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            uint8_t* row = s.slice_of.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                if (row[x] != kNoSlice) row[x] = index[row[x]];
            if (!deep) return;
            const size_t i = size_t(y) * size_t(w);
            for (size_t k = deep->first[i]; k < deep->first[i + size_t(w)]; ++k)
                if (s.sample_slice[k] != kNoSlice) s.sample_slice[k] = index[s.sample_slice[k]];
        },
        threads::ForPixels(options.threads, int64_t(w) * h));
    return s;
}

}  // namespace

Slicing SliceFrame(const kvhost::Image& frame, std::span<const float> depth, const DepthBlur& blur,
                   const SliceOptions& options) {
    return Sliced(frame, depth, nullptr, blur, options);
}

Slicing SliceDeep(const DeepFrame& deep, const FlatFrame& flat, const DepthBlur& blur, const SliceOptions& options) {
    deep.Check();
    if (!flat.image || flat.image->width() != deep.width || flat.image->height() != deep.height)
        throw std::invalid_argument("the flattened frame is not the deep frame's size");
    return Sliced(*flat.image, flat.depth, &deep, blur, options);
}

}  // namespace dcli::layered
