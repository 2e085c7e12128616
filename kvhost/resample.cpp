// The two callbacks HostGetCallback hands out for building the pyramid.
//
// HostScaledCopy (id 9): area-averaging resample. Every destination pixel
// is the mean of the source area it covers, each source pixel weighted by
// the fraction of it inside that area, so any ratio (135 to 67, or up) is
// served and the image's mean is kept. 8 and 16 bits are rounded to nearest.
//
// HostLevelPass (id -2): a separable 1-2-1 smoothing of a world in place,
// edges clamped: each pixel becomes (1 2 1)/4 across, then (1 2 1)/4 down.
// It softens the blocks of the coarse levels for bilinear reads; a constant
// image stays exactly constant.
//
// Both spread rows over the host's pool. Into a world the host made, both
// wait until its pixels are next looked at (deferred.h): a level is then
// copied and smoothed in one sweep, and the levels of a pyramid are made in
// one loop. The scaled copy's resampler also makes the render-scale input
// (ScaleImage).
#include "kvhost/resample.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kvhost/host_state.h"
#include "kvhost/level_rows.h"
#include "threads/pool.h"

namespace kvhost {
namespace {

int ThreadsFor(int threads, int64_t width, int64_t height) {
    return threads::ForPixels(threads, width * height);
}

// Along one axis: for each destination index the span of source indices it
// covers and their weights (exact fractions of the destination's span).
struct Axis {
    std::vector<int> first, count, offset;
    std::vector<float> weight;
};

Axis MakeAxis(int src_begin, int src_len, int dst_len) {
    Axis a;
    a.first.resize(size_t(dst_len));
    a.count.resize(size_t(dst_len));
    a.offset.resize(size_t(dst_len));
    // In units of 1/dst_len source pixels: destination i covers
    // [i * src_len, (i + 1) * src_len), source j covers [j * dst_len, (j + 1) * dst_len).
    const int64_t n = src_len, m = dst_len;
    for (int64_t i = 0; i < m; ++i) {
        const int64_t lo = i * n, hi = (i + 1) * n;
        const int64_t j0 = lo / m, j1 = (hi + m - 1) / m;  // sources touched
        a.first[size_t(i)] = src_begin + int(j0);
        a.count[size_t(i)] = int(j1 - j0);
        a.offset[size_t(i)] = int(a.weight.size());
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t overlap = std::min(hi, (j + 1) * m) - std::max(lo, j * m);
            a.weight.push_back(float(double(overlap) / double(n)));
        }
    }
    return a;
}

template <typename T>
inline T FromFloat(float v) {
    if constexpr (std::is_same_v<T, float>) return v;
    else return T(v + 0.5f);  // values are never negative
}

// The rows of one scaled copy, each made on its own: destination row i of
// rectangle dr from rectangle sr of the source. Exact halving both ways (the
// usual pyramid step) takes each pixel as the mean of its 2 x 2 block, the
// same value the general path computes.
template <typename T>
class CopyRows {
public:
    CopyRows(const WorldView& s, kv::Rect sr, kv::Rect dr)
        : s_(s), sr_(sr), width_(dr.right - dr.left),
          halve_(sr.right - sr.left == 2 * (dr.right - dr.left) &&
                 sr.bottom - sr.top == 2 * (dr.bottom - dr.top)) {
        if (halve_) return;
        ax_ = MakeAxis(sr.left, sr.right - sr.left, dr.right - dr.left);
        ay_ = MakeAxis(sr.top, sr.bottom - sr.top, dr.bottom - dr.top);
    }
    int width() const { return width_; }
    // The first and last source rows destination row i reads.
    std::pair<int, int> SourceRows(int64_t i) const {
        if (halve_) return {sr_.top + 2 * int(i), sr_.top + 2 * int(i) + 1};
        return {ay_.first[size_t(i)], ay_.first[size_t(i)] + ay_.count[size_t(i)] - 1};
    }

    void Row(int64_t i, T* out) const {
        if (halve_) {
            const T* r0 = reinterpret_cast<const T*>(s_.data + size_t(sr_.top + 2 * i) * s_.row_bytes) +
                          size_t(sr_.left) * 4;
            const T* r1 = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(r0) + s_.row_bytes);
            level_rows::Halve(r0, r1, out, width_);
            return;
        }
        thread_local std::vector<float> acc;
        acc.assign(size_t(width_) * 4, 0.0f);
        for (int k = 0; k < ay_.count[size_t(i)]; ++k) {
            const float wy = ay_.weight[size_t(ay_.offset[size_t(i)] + k)];
            const T* row = reinterpret_cast<const T*>(s_.data + size_t(ay_.first[size_t(i)] + k) * s_.row_bytes);
            for (int x = 0; x < width_; ++x) {
                const T* p = row + size_t(ax_.first[size_t(x)]) * 4;
                const float* w = ax_.weight.data() + ax_.offset[size_t(x)];
                float sum[4] = {0, 0, 0, 0};
                for (int j = 0; j < ax_.count[size_t(x)]; ++j, p += 4)
                    for (int c = 0; c < 4; ++c) sum[c] += w[j] * float(p[c]);
                for (int c = 0; c < 4; ++c) acc[size_t(x) * 4 + c] += wy * sum[c];
            }
        }
        for (size_t k = 0; k < size_t(width_) * 4; ++k) out[k] = FromFloat<T>(acc[k]);
    }

private:
    WorldView s_;
    kv::Rect sr_;
    int width_;
    bool halve_;
    Axis ax_, ay_;
};

template <typename T>
T* RowOf(const WorldView& d, int64_t y, int left = 0) {
    return reinterpret_cast<T*>(d.data + size_t(y) * d.row_bytes) + size_t(left) * 4;
}

template <typename T>
int32_t Resample(const WorldView& s, kv::Rect sr, const WorldView& d, kv::Rect dr, int threads) {
    const CopyRows<T> rows(s, sr, dr);
    return threads::ParallelFor(
        int64_t(dr.bottom) - dr.top,
        [&](int64_t i) -> int32_t {
            rows.Row(i, RowOf<T>(d, dr.top + i, dr.left));
            return 0;
        },
        threads);
}

bool Inside(const kv::Rect& r, const WorldView& v) {
    return r.left >= 0 && r.top >= 0 && r.right <= v.width && r.bottom <= v.height &&
           r.left < r.right && r.top < r.bottom;
}

// A view of a whole image the host made itself (no record bound).
WorldView WholeView(Image& img) {
    WorldView v;
    v.data = img.data();
    v.row_bytes = img.row_bytes();
    v.format = FormatForBits(img.bits());
    v.width = img.width();
    v.height = img.height();
    v.owner = &img;
    v.valid = true;
    return v;
}

// How many bands a pass over h rows goes in: a few for every thread (so
// that the last ones left are short), none under a few rows.
int BandsFor(int h, int threads) {
    // A share that may grow gets the bands every core would.
    const int share = threads > 0 ? threads : threads::Share::Reach();
    return share <= 1 ? 1 : std::max(1, std::min(h / 8, share * 4));
}

// Both passes in one sweep of the world, rows in bands, one task each: a
// band's own rows are smoothed across into three rows that move down with
// it, and each row is written back as soon as the rows above and below it
// are there. A band's first and last rows smoothed across are made first,
// for the bands beside it, so that afterwards every band reads and writes
// its own rows only. The same sums as two whole passes, in the same order,
// without a second image's worth of memory traffic.
template <typename T>
int32_t Smooth121(const WorldView& v, int threads) {
    using A = level_rows::Sum<T>;
    const int w = v.width, h = v.height;
    const size_t n = size_t(w) * 4;  // values a row
    const int share = threads > 0 ? threads : threads::Share::Current();
    const int bands = share <= 1 ? 1 : std::min(h, share * 4);
    auto first_row = [&](int64_t b) { return int(int64_t(h) * b / bands); };
    auto across = [&](int y, A* out) { level_rows::Across(RowOf<T>(v, y), out, w); };
    Block edge_block(size_t(bands) * 2 * n * sizeof(A));  // every value written below
    A* edges = edge_block.as<A>();
    auto first_of = [&](int64_t b) { return edges + size_t(b) * 2 * n; };
    auto last_of = [&](int64_t b) { return edges + (size_t(b) * 2 + 1) * n; };
    int32_t err = threads::ParallelFor(
        bands,
        [&](int64_t b) -> int32_t {
            across(first_row(b), first_of(b));
            across(first_row(b + 1) - 1, last_of(b));
            return 0;
        },
        threads);
    if (err) return err;
    return threads::ParallelFor(
        bands,
        [&](int64_t b) -> int32_t {
            const int y0 = first_row(b), y1 = first_row(b + 1);
            thread_local std::vector<A> ring;
            ring.resize(3 * n);
            // The row above the band: the band above's last, or (at the top edge) the first again.
            const A* up = b > 0 ? last_of(b - 1) : first_of(b);
            const A* mid = first_of(b);
            for (int y = y0; y < y1; ++y) {
                const A* down;
                if (y + 1 < y1) {
                    A* next = ring.data() + size_t((y - y0) % 3) * n;
                    across(y + 1, next);  // row y + 1 is not written yet
                    down = next;
                } else {
                    down = b + 1 < bands ? first_of(b + 1) : last_of(b);
                }
                level_rows::Down(up, mid, down, RowOf<T>(v, y), n);
                up = mid;
                mid = down;
            }
            return 0;
        },
        threads);
}

// Rows y0 .. y1 - 1 of the scaled copy `rows` makes, smoothed by the level
// pass into d: each row of the copy (and the rows just above and below the
// band, the edges clamped) is made, smoothed across into three rows that
// move down with the band, and written once, smoothed down. The copy itself
// is never stored.
template <typename T>
void SmoothBand(const CopyRows<T>& rows, const WorldView& d, int y0, int y1) {
    using A = level_rows::Sum<T>;
    const int w = d.width, h = d.height;
    const size_t n = size_t(w) * 4;
    thread_local std::vector<T> copied;
    thread_local std::vector<A> ring;
    copied.resize(n);
    ring.resize(3 * n);
    auto across = [&](int y, A* out) {
        rows.Row(y, copied.data());
        level_rows::Across(copied.data(), out, w);
    };
    A* up = ring.data();
    A* mid = up + n;
    A* down = mid + n;
    across(std::max(y0 - 1, 0), up);
    across(y0, mid);
    for (int y = y0; y < y1; ++y) {
        across(std::min(y + 1, h - 1), down);
        level_rows::Down(up, mid, down, RowOf<T>(d, y), n);
        A* t = up;
        up = mid;
        mid = down;
        down = t;
    }
}

// Levels each copied from the one before (the first from its source) and
// smoothed, in one loop over the bands of them all: the same values as a
// copy and a pass a level, with one write of each level and one wait for
// the pool. A level's source is never written while it is made, so its
// bands share nothing (each makes its edge rows for itself); a band of a
// later level starts once the bands of the level before that hold the rows
// it reads are done. Bands are taken in order, so the ones a band waits for
// are always being made. The fills come last, in pieces: threads that the
// last small levels leave idle take them.
template <typename T>
int32_t SmoothLevels(const std::vector<LevelCopy>& chain, const std::vector<ImageFill>& fills, int threads) {
    struct Level {
        CopyRows<T> rows;
        WorldView d;
        std::vector<int> start;  // each band's first row, and the height
        int first_task;
    };
    std::vector<Level> levels;
    levels.reserve(chain.size());
    struct Task {
        int level, band, wait_first, wait_last;  // the tasks of the level before it reads
    };
    std::vector<Task> tasks;
    for (const LevelCopy& c : chain) {
        const WorldView d = WholeView(*c.world);
        const kv::Rect sr{0, 0, c.source.width, c.source.height}, dr{0, 0, d.width, d.height};
        const int bands = BandsFor(d.height, threads);
        Level l{CopyRows<T>(c.source, sr, dr), d, {}, int(tasks.size())};
        for (int b = 0; b <= bands; ++b) l.start.push_back(int(int64_t(d.height) * b / bands));
        for (int b = 0; b < bands; ++b) {
            Task t{int(levels.size()), b, 0, -1};
            if (!levels.empty()) {
                const Level& before = levels.back();
                const int lo = l.rows.SourceRows(std::max(l.start[size_t(b)] - 1, 0)).first;
                const int hi = l.rows.SourceRows(std::min(l.start[size_t(b) + 1], d.height - 1)).second;
                auto band_of = [&](int row) {
                    return int(std::upper_bound(before.start.begin(), before.start.end(), row) - before.start.begin()) - 1;
                };
                t.wait_first = before.first_task + band_of(lo);
                t.wait_last = before.first_task + band_of(hi);
            }
            tasks.push_back(t);
        }
        levels.push_back(std::move(l));
    }
    struct Piece {
        uint8_t* data;
        size_t bytes;
        uint8_t byte;
    };
    std::vector<Piece> pieces;
    constexpr size_t kPiece = size_t(1) << 20;
    for (const ImageFill& f : fills) {
        uint8_t* p = f.image->data();
        const size_t n = f.image->bytes();
        for (size_t at = 0; at < n; at += kPiece) pieces.push_back({p + at, std::min(kPiece, n - at), f.byte});
    }
    const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[tasks.size()]());
    return threads::ParallelFor(
        int64_t(tasks.size() + pieces.size()),
        [&](int64_t i) -> int32_t {
            if (size_t(i) >= tasks.size()) {
                const Piece& p = pieces[size_t(i) - tasks.size()];
                std::memset(p.data, p.byte, p.bytes);
                return 0;
            }
            const Task& t = tasks[size_t(i)];
            for (int j = t.wait_first; j <= t.wait_last; ++j)
                while (!done[size_t(j)].load(std::memory_order_acquire)) std::this_thread::yield();
            const Level& l = levels[size_t(t.level)];
            SmoothBand(l.rows, l.d, l.start[size_t(t.band)], l.start[size_t(t.band) + 1]);
            done[size_t(i)].store(true, std::memory_order_release);
            return 0;
        },
        threads);
}

}  // namespace

std::shared_ptr<Image> ScaleImage(const Image& src, int width, int height, int threads) {
    auto dst = std::make_shared<Image>(width, height, src.bits());
    if (width <= 0 || height <= 0 || src.width() <= 0 || src.height() <= 0) return dst;
    const WorldView s = WholeView(const_cast<Image&>(src));  // only read
    const WorldView d = WholeView(*dst);
    const kv::Rect sr{0, 0, src.width(), src.height()}, dr{0, 0, width, height};
    threads = ThreadsFor(threads, src.width(), src.height());
    if (src.bits() == 8) Resample<uint8_t>(s, sr, d, dr, threads);
    else if (src.bits() == 16) Resample<uint16_t>(s, sr, d, dr, threads);
    else Resample<float>(s, sr, d, dr, threads);
    return dst;
}

int32_t CopyLevel(const WorldView& source, Image& world, int threads) {
    const WorldView d = WholeView(world);
    const kv::Rect sr{0, 0, source.width, source.height}, dr{0, 0, d.width, d.height};
    threads = ThreadsFor(threads, source.width, source.height);
    switch (BitsForFormat(source.format)) {
        case 8: return Resample<uint8_t>(source, sr, d, dr, threads);
        case 16: return Resample<uint16_t>(source, sr, d, dr, threads);
        case 32: return Resample<float>(source, sr, d, dr, threads);
        default: return kv::ErrHostService;
    }
}

int32_t CopyLevels(const std::vector<LevelCopy>& chain, const std::vector<ImageFill>& fills, int threads) {
    if (chain.empty()) return 0;
    const WorldView& s = chain.front().source;
    threads = ThreadsFor(threads, s.width, s.height);
    switch (BitsForFormat(s.format)) {
        case 8: return SmoothLevels<uint8_t>(chain, fills, threads);
        case 16: return SmoothLevels<uint16_t>(chain, fills, threads);
        case 32: return SmoothLevels<float>(chain, fills, threads);
        default: return kv::ErrHostService;
    }
}

int32_t ScaledCopy(void* effect_ref, kv::EffectWorld* src, kv::EffectWorld* dst,
                   const kv::Rect* src_rect, const kv::Rect* dst_rect) {
    if (!effect_ref) return kv::ErrHostService;
    HostState& h = HostState::Of(effect_ref);
    if (int32_t err = h.Enter("HostScaledCopy")) return err;
    const WorldView s = ViewOf(src), d = ViewOf(dst);
    if (!s.valid || !d.valid) return kv::ErrHostService;
    const int bits = BitsForFormat(s.format);
    if (!bits || bits != BitsForFormat(d.format)) return kv::ErrHostService;
    const kv::Rect whole_s{0, 0, s.width, s.height}, whole_d{0, 0, d.width, d.height};
    const kv::Rect sr = src_rect ? *src_rect : whole_s;
    const kv::Rect dr = dst_rect ? *dst_rect : whole_d;
    if (dr.left >= dr.right || dr.top >= dr.bottom) return 0;  // nothing to fill
    if (!Inside(sr, s) || !Inside(dr, d)) return kv::ErrHostService;
    // The whole of one world onto the whole of a world of ours waits for the
    // next service that looks at pixels (deferred.h), when its source is
    // ours too or the layer being rendered: nothing else writes those.
    auto same = [](const kv::Rect& a, const kv::Rect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    const bool source_kept = h.worlds.Owns(s.owner) || (h.render.request && s.owner == h.render.input_image.get());
    if (same(sr, whole_s) && same(dr, whole_d) && s.owner != d.owner && source_kept &&
        h.worlds.Owns(d.owner) && h.deferred.Copy(s, d.owner))
        return 0;
    h.deferred.Settle(h.rows.Now());
    const int threads = ThreadsFor(h.rows.Now(), s.width, s.height);
    if (bits == 8) return Resample<uint8_t>(s, sr, d, dr, threads);
    if (bits == 16) return Resample<uint16_t>(s, sr, d, dr, threads);
    return Resample<float>(s, sr, d, dr, threads);
}

int32_t LevelPass(kv::InRecord* in, kv::OutRecord*, double, const int32_t*, int32_t,
                  kv::EffectWorld* world) {
    HostState* hp = HostState::For(in);
    if (!hp) return kv::ErrHostService;
    if (int32_t err = hp->Enter("HostLevelPass")) return err;
    const WorldView v = ViewOf(world);
    if (!v.valid) return kv::ErrHostService;
    if (v.width <= 0 || v.height <= 0) return 0;
    const int bits = BitsForFormat(v.format);
    if (!bits) return kv::ErrHostService;
    // Over a level whose copy waits: done with the copy, in one sweep.
    if (hp->deferred.Pass(v.owner)) return 0;
    hp->deferred.Settle(hp->rows.Now());
    const int threads = ThreadsFor(hp->rows.Now(), v.width, v.height);
    if (bits == 8) return Smooth121<uint8_t>(v, threads);
    if (bits == 16) return Smooth121<uint16_t>(v, threads);
    return Smooth121<float>(v, threads);
}

}  // namespace kvhost
