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
// Both spread rows over the host's pool. The scaled copy's resampler also
// makes the render-scale input (ScaleImage).
#include "kvhost/resample.h"

#include <algorithm>
#include <vector>

#include "kvhost/host_state.h"
#include "kvhost/thread_pool.h"

namespace kvhost {
namespace {

int ThreadsFor(int threads, int64_t width, int64_t height) {
    return ThreadsForPixels(threads, width * height);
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

// Exact halving both ways (the usual pyramid step): each pixel is the mean
// of its 2 x 2 block, the same value the general path computes.
template <typename T>
int32_t Halve(const WorldView& s, kv::Rect sr, const WorldView& d, kv::Rect dr, int threads) {
    const int dw = dr.right - dr.left;
    return ParallelFor(
        int64_t(dr.bottom) - dr.top,
        [&](int64_t i) -> int32_t {
            const T* r0 = reinterpret_cast<const T*>(s.data + size_t(sr.top + 2 * i) * s.row_bytes) +
                          size_t(sr.left) * 4;
            const T* r1 = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(r0) + s.row_bytes);
            T* out = reinterpret_cast<T*>(d.data + size_t(dr.top + i) * d.row_bytes) +
                     size_t(dr.left) * 4;
            for (size_t k = 0; k < size_t(dw) * 4; ++k) {
                const size_t j = (k / 4) * 8 + k % 4;
                if constexpr (std::is_same_v<T, float>)
                    out[k] = 0.25f * ((r0[j] + r0[j + 4]) + (r1[j] + r1[j + 4]));
                else
                    out[k] = T((uint32_t(r0[j]) + r0[j + 4] + r1[j] + r1[j + 4] + 2) >> 2);
            }
            return 0;
        },
        threads);
}

template <typename T>
int32_t Resample(const WorldView& s, kv::Rect sr, const WorldView& d, kv::Rect dr, int threads) {
    if (sr.right - sr.left == 2 * (dr.right - dr.left) &&
        sr.bottom - sr.top == 2 * (dr.bottom - dr.top))
        return Halve<T>(s, sr, d, dr, threads);
    const Axis ax = MakeAxis(sr.left, sr.right - sr.left, dr.right - dr.left);
    const Axis ay = MakeAxis(sr.top, sr.bottom - sr.top, dr.bottom - dr.top);
    const int dw = dr.right - dr.left;
    return ParallelFor(
        int64_t(dr.bottom) - dr.top,
        [&](int64_t i) -> int32_t {
            thread_local std::vector<float> acc;
            acc.assign(size_t(dw) * 4, 0.0f);
            for (int k = 0; k < ay.count[size_t(i)]; ++k) {
                const float wy = ay.weight[size_t(ay.offset[size_t(i)] + k)];
                const T* row =
                    reinterpret_cast<const T*>(s.data + size_t(ay.first[size_t(i)] + k) * s.row_bytes);
                for (int x = 0; x < dw; ++x) {
                    const T* p = row + size_t(ax.first[size_t(x)]) * 4;
                    const float* w = ax.weight.data() + ax.offset[size_t(x)];
                    float sum[4] = {0, 0, 0, 0};
                    for (int j = 0; j < ax.count[size_t(x)]; ++j, p += 4)
                        for (int c = 0; c < 4; ++c) sum[c] += w[j] * float(p[c]);
                    for (int c = 0; c < 4; ++c) acc[size_t(x) * 4 + c] += wy * sum[c];
                }
            }
            T* out = reinterpret_cast<T*>(d.data + size_t(dr.top + i) * d.row_bytes) +
                     size_t(dr.left) * 4;
            for (size_t k = 0; k < size_t(dw) * 4; ++k) out[k] = FromFloat<T>(acc[k]);
            return 0;
        },
        threads);
}

bool Inside(const kv::Rect& r, const WorldView& v) {
    return r.left >= 0 && r.top >= 0 && r.right <= v.width && r.bottom <= v.height &&
           r.left < r.right && r.top < r.bottom;
}

// 1-2-1 of three values: integers keep the sum (scaled by 4 per pass),
// floats take b + ((a - b) + (c - b)) / 4, exact for equal values.
template <typename T, typename A>
inline A Smooth(A a, A b, A c) {
    if constexpr (std::is_same_v<T, float>) return b + 0.25f * ((a - b) + (c - b));
    else return A(a + 2 * b + c);
}

// Both passes in one sweep of the world, rows in bands, one task each: a
// band's own rows are smoothed across into three rows that move down with
// it, and each row is written back as soon as the rows above and below it
// are there. A band's first and last rows smoothed across are made first,
// for the bands beside it, so that afterwards every band reads and writes
// its own rows only. The same sums as two whole passes, in the same order,
// without a second image's worth of memory traffic.
template <typename T, typename A>
int32_t Smooth121(const WorldView& v, int threads) {
    const int w = v.width, h = v.height;
    const size_t n = size_t(w) * 4;  // values a row
    const int share = threads > 0 ? threads : ThreadShare::Current();
    const int bands = share <= 1 ? 1 : std::min(h, share * 4);
    auto first_row = [&](int64_t b) { return int(int64_t(h) * b / bands); };
    auto across = [&](int y, A* out) {
        const T* row = reinterpret_cast<const T*>(v.data + size_t(y) * v.row_bytes);
        for (int x = 0; x < w; ++x) {
            const T* l = row + size_t(std::max(x - 1, 0)) * 4;
            const T* m = row + size_t(x) * 4;
            const T* r = row + size_t(std::min(x + 1, w - 1)) * 4;
            for (int c = 0; c < 4; ++c) out[size_t(x) * 4 + c] = Smooth<T, A>(A(l[c]), A(m[c]), A(r[c]));
        }
    };
    Block edge_block(size_t(bands) * 2 * n * sizeof(A));  // every value written below
    A* edges = edge_block.as<A>();
    auto first_of = [&](int64_t b) { return edges + size_t(b) * 2 * n; };
    auto last_of = [&](int64_t b) { return edges + (size_t(b) * 2 + 1) * n; };
    int32_t err = ParallelFor(
        bands,
        [&](int64_t b) -> int32_t {
            across(first_row(b), first_of(b));
            across(first_row(b + 1) - 1, last_of(b));
            return 0;
        },
        threads);
    if (err) return err;
    return ParallelFor(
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
                T* out = reinterpret_cast<T*>(v.data + size_t(y) * v.row_bytes);
                for (size_t k = 0; k < n; ++k) {
                    if constexpr (std::is_same_v<T, float>) out[k] = Smooth<T, A>(up[k], mid[k], down[k]);
                    else out[k] = T((Smooth<T, A>(up[k], mid[k], down[k]) + 8) >> 4);
                }
                up = mid;
                mid = down;
            }
            return 0;
        },
        threads);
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

int32_t ScaledCopy(void* effect_ref, kv::EffectWorld* src, kv::EffectWorld* dst,
                   const kv::Rect* src_rect, const kv::Rect* dst_rect) {
    if (!effect_ref) return kv::ErrHostService;
    HostState& h = HostState::Of(effect_ref);
    if (int32_t err = h.Enter("HostScaledCopy")) return err;
    const WorldView s = ViewOf(src), d = ViewOf(dst);
    if (!s.valid || !d.valid) return kv::ErrHostService;
    const int bits = BitsForFormat(s.format);
    if (!bits || bits != BitsForFormat(d.format)) return kv::ErrHostService;
    const kv::Rect sr = src_rect ? *src_rect : kv::Rect{0, 0, s.width, s.height};
    const kv::Rect dr = dst_rect ? *dst_rect : kv::Rect{0, 0, d.width, d.height};
    if (dr.left >= dr.right || dr.top >= dr.bottom) return 0;  // nothing to fill
    if (!Inside(sr, s) || !Inside(dr, d)) return kv::ErrHostService;
    const int threads = ThreadsFor(h.rows.threads, s.width, s.height);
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
    const int threads = ThreadsFor(hp->rows.threads, v.width, v.height);
    switch (BitsForFormat(v.format)) {
        case 8: return Smooth121<uint8_t, uint16_t>(v, threads);
        case 16: return Smooth121<uint16_t, uint32_t>(v, threads);
        case 32: return Smooth121<float, float>(v, threads);
        default: return kv::ErrHostService;
    }
}

}  // namespace kvhost
