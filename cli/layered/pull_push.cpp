#include "cli/layered/pull_push.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cli/layered/float4.h"
#include "cli/layered/taps.h"
#include "threads/pool.h"

namespace dcli::layered {
namespace {

// The tent 1 3 3 1 over eight, along each axis: coarse pixel X covers fine
// pixels 2X - 1 .. 2X + 2. It is separable: a coarse row is summed down the
// columns of the fine rows it covers first, then across.
constexpr float kTent[4] = {0.125f, 0.375f, 0.375f, 0.125f};
// A coarse pixel counts as wholly known once a quarter of its tent is.
constexpr float kWeightGain = 4.f;

// A level above the picture, homogeneous: C values a pixel already times the
// pixel's weight, and the weights on a plane of their own.
struct Level {
    float* values;
    float* weights;
    int width, height;
};

// A pixel's values as one register: four channels as a vector, one as a float.
template <int C>
using Pixel = std::conditional_t<C == 4, Float4, float>;
template <int C>
inline Pixel<C> Load(const float* p) {
    Pixel<C> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <int C>
inline void Put(float* p, Pixel<C> v) {
    std::memcpy(p, &v, sizeof v);
}
// A known value the fill may read: a NaN or an infinity would reach every
// hole through the levels, so such a pixel weighs 0 (and keeps its value).
inline bool Finite(float v) { return v - v == 0.f; }
inline bool Finite(const Float4& v) {
    const Float4 d = v - v;
    return d[0] == 0.f && d[1] == 0.f && d[2] == 0.f && d[3] == 0.f;
}

// A level's rows go to the pool from 2^16 pixels: the pyramid's small
// levels are quicker on the calling thread than waiting for helpers.
int RowThreads(int threads, int width, int height) {
    return int64_t(width) * height < (int64_t(1) << 16) ? 1 : threads;
}

// Fine pixels 2X - 1 .. 2X + 2 that lie within n: [first, last) of the tent.
inline void TentSpan(int X, int n, int* first, int* last) {
    *first = std::max(0, 1 - 2 * X);
    *last = std::min(4, n - (2 * X - 1));
}

// The fine rows under coarse row Y and their weights in the tent.
struct TentRows {
    int count = 0;
    size_t row[4] = {};
    float k[4] = {};
};
TentRows RowsUnder(int Y, int fine_height) {
    TentRows t;
    int j0, j1;
    TentSpan(Y, fine_height, &j0, &j1);
    for (int j = j0; j < j1; ++j, ++t.count) {
        t.row[t.count] = size_t(2 * Y - 1 + j);
        t.k[t.count] = kTent[j];
    }
    return t;
}

// A fine row's column sums, one per thread, kept.
struct Down {
    float* values;
    float* weights;
};
template <int C>
Down DownRow(int width) {
    thread_local std::vector<float> row;
    const size_t n = size_t(width) * (C + 1);
    if (row.size() < n) row.resize(n);
    return {row.data(), row.data() + size_t(width) * C};
}

// Coarse row Y across the column sums; every weight ends at most 1.
template <int C>
void Across(const Down& down, int fine_width, const Level& coarse, int Y) {
    float* out = coarse.values + size_t(Y) * size_t(coarse.width) * C;
    float* out_w = coarse.weights + size_t(Y) * size_t(coarse.width);
    for (int X = 0; X < coarse.width; ++X) {
        const int f = 2 * X - 1;
        Pixel<C> acc;
        float w;
        if (f >= 0 && f + 3 < fine_width) {
            const float* v = down.values + size_t(f) * C;
            const float* dw = down.weights + f;
            acc = kTent[0] * Load<C>(v) + kTent[1] * Load<C>(v + C) + kTent[2] * Load<C>(v + 2 * C) +
                  kTent[3] * Load<C>(v + 3 * C);
            w = kTent[0] * dw[0] + kTent[1] * dw[1] + kTent[2] * dw[2] + kTent[3] * dw[3];
        } else {  // the tent cut by the row's ends
            int i0, i1;
            TentSpan(X, fine_width, &i0, &i1);
            acc = Pixel<C>{} * 0.f, w = 0.f;
            for (int i = i0; i < i1; ++i) {
                acc += kTent[i] * Load<C>(down.values + size_t(f + i) * C);
                w += kTent[i] * down.weights[f + i];
            }
        }
        const float scale = w > 0.f ? std::min(1.f, kWeightGain * w) / w : 0.f;
        Put<C>(out + size_t(X) * C, acc * scale);
        out_w[X] = w * scale;
    }
}

// Level 1, row Y, from the picture and its known pixels (a hole weighs 0).
template <int C>
void PullFromPicture(const HoleyPicture& p, const Level& coarse, int Y) {
    const Down down = DownRow<C>(p.width);
    const TentRows t = RowsUnder(Y, p.height);
    const int rows = t.count;
    const float* const k = t.k;
    const float* v[4] = {};
    const uint8_t* known[4] = {};
    for (int r = 0; r < rows; ++r) {
        v[r] = p.values + t.row[r] * p.row_floats;
        known[r] = p.known + t.row[r] * p.known_row();
    }
    auto sum = [&](int x) {
        const size_t i = size_t(x) * C;
        Pixel<C> acc = Pixel<C>{} * 0.f;
        float w = 0.f;
        for (int r = 0; r < rows; ++r) {
            const Pixel<C> value = Load<C>(v[r] + i);
            if (!known[r][x] || !Finite(value)) continue;
            acc += k[r] * value;
            w += k[r];
        }
        Put<C>(down.values + i, acc);
        down.weights[x] = w;
    };
    if (rows == 4) {  // all but the first and last rows
        for (int x = 0; x < p.width; ++x) {
            const size_t i = size_t(x) * C;
            const Pixel<C> v0 = Load<C>(v[0] + i), v1 = Load<C>(v[1] + i), v2 = Load<C>(v[2] + i),
                           v3 = Load<C>(v[3] + i);
            if (!Finite(v0 + v1 + v2 + v3)) {  // a NaN or an infinity among them, or an overflow
                sum(x);
                continue;
            }
            const float m0 = known[0][x] ? k[0] : 0.f, m1 = known[1][x] ? k[1] : 0.f;
            const float m2 = known[2][x] ? k[2] : 0.f, m3 = known[3][x] ? k[3] : 0.f;
            Put<C>(down.values + i, m0 * v0 + m1 * v1 + m2 * v2 + m3 * v3);
            down.weights[x] = (m0 + m1) + (m2 + m3);
        }
    } else {
        for (int x = 0; x < p.width; ++x) sum(x);
    }
    Across<C>(down, p.width, coarse, Y);
}

// Level l + 1, row Y, from level l.
template <int C>
void PullFromLevel(const Level& fine, const Level& coarse, int Y) {
    const Down down = DownRow<C>(fine.width);
    const size_t n = size_t(fine.width);
    const TentRows t = RowsUnder(Y, fine.height);
    const int rows = t.count;
    const float* const k = t.k;
    const float* v[4] = {};
    const float* wt[4] = {};
    for (int r = 0; r < rows; ++r) {
        v[r] = fine.values + t.row[r] * n * C;
        wt[r] = fine.weights + t.row[r] * n;
    }
    for (size_t x = 0; x < n; ++x) {
        Pixel<C> acc = Pixel<C>{} * 0.f;
        float w = 0.f;
        for (int r = 0; r < rows; ++r) {
            acc += k[r] * Load<C>(v[r] + x * C);
            w += k[r] * wt[r][x];
        }
        Put<C>(down.values + x * C, acc);
        down.weights[x] = w;
    }
    Across<C>(down, fine.width, coarse, Y);
}

// Quarter level row Y: the known pixels of each 4 x 4 block of the picture,
// a block a quarter known counting as wholly known.
template <int C>
void PullQuarter(const HoleyPicture& p, const Level& coarse, int Y) {
    float* out = coarse.values + size_t(Y) * size_t(coarse.width) * C;
    float* out_w = coarse.weights + size_t(Y) * size_t(coarse.width);
    const int y0 = 4 * Y, y1 = std::min(p.height, y0 + 4);
    for (int X = 0; X < coarse.width; ++X) {
        const int x0 = 4 * X, x1 = std::min(p.width, x0 + 4);
        Pixel<C> acc = Pixel<C>{} * 0.f;
        float w = 0.f;
        for (int y = y0; y < y1; ++y) {
            const float* v = p.values + size_t(y) * p.row_floats;
            const uint8_t* known = p.known + size_t(y) * p.known_row();
            for (int x = x0; x < x1; ++x) {
                const Pixel<C> value = Load<C>(v + size_t(x) * C);
                if (!known[x] || !Finite(value)) continue;
                acc += value;
                w += 1.f;
            }
        }
        w *= 1.f / 16.f;
        const float scale = w > 0.f ? std::min(1.f, kWeightGain * w) / (16.f * w) : 0.f;
        Put<C>(out + size_t(X) * C, acc * scale);
        out_w[X] = 16.f * w * scale;
    }
}

template <int C>
inline Pixel<C> ReadUp(const float* r0, const float* r1, const Taps& tx, const Taps& ty) {
    return ty.wa * (tx.wa * Load<C>(r0 + tx.a * C) + tx.wb * Load<C>(r0 + tx.b * C)) +
           ty.wb * (tx.wa * Load<C>(r1 + tx.a * C) + tx.wb * Load<C>(r1 + tx.b * C));
}

// Level l, row y, filled from the filled level l + 1: its own part, the rest
// from above. Afterwards the level holds plain values, weight 1.
template <int C>
void PushToLevel(const Level& coarse, const Level& fine, int y) {
    const Taps ty = TapsAt(y, coarse.height);
    const float* r0 = coarse.values + ty.a * size_t(coarse.width) * C;
    const float* r1 = coarse.values + ty.b * size_t(coarse.width) * C;
    float* out = fine.values + size_t(y) * size_t(fine.width) * C;
    float* w = fine.weights + size_t(y) * size_t(fine.width);
    for (int x = 0; x < fine.width; ++x) {
        if (w[x] < 1.f) {  // a homogeneous value of weight 1 is its plain value
            const Pixel<C> up = ReadUp<C>(r0, r1, TapsAt(x, coarse.width), ty);
            Put<C>(out + size_t(x) * C, Load<C>(out + size_t(x) * C) + (1.f - w[x]) * up);
        }
        w[x] = 1.f;
    }
}

// The same for a level a quarter the size: fine x lies at coarse
// (x + 0.5) / 4 - 0.5.
inline Taps QuarterTapsAt(int x, int n) {
    const int q = x - 2;  // 4 times the coarse position, less 1.5, rounded down
    const int a = q >> 2;
    const float wb = (float(q & 3) + 0.5f) / 4.f;
    return {size_t(std::clamp(a, 0, n - 1)), size_t(std::clamp(a + 1, 0, n - 1)), 1.f - wb, wb};
}

// The picture's holes in row y from the filled first level.
template <int C, bool kQuarter>
void PushToPicture(const Level& coarse, const HoleyPicture& p, int y) {
    auto taps = [](int i, int n) { return kQuarter ? QuarterTapsAt(i, n) : TapsAt(i, n); };
    const Taps ty = taps(y, coarse.height);
    const float* r0 = coarse.values + ty.a * size_t(coarse.width) * C;
    const float* r1 = coarse.values + ty.b * size_t(coarse.width) * C;
    float* row = p.values + size_t(y) * p.row_floats;
    const uint8_t* known = p.known + size_t(y) * p.known_row();
    for (int x = 0; x < p.width; ++x)
        if (!known[x]) Put<C>(row + size_t(x) * C, ReadUp<C>(r0, r1, taps(x, coarse.width), ty));
}

template <int C, bool kQuarter>
void FillLevels(const HoleyPicture& p, const std::vector<Level>& levels, int threads) {
    const Level& first = levels.front();
    threads::ParallelFor(
        first.height,
        [&](int64_t y) {
            if constexpr (kQuarter) PullQuarter<C>(p, first, int(y));
            else PullFromPicture<C>(p, first, int(y));
        },
        RowThreads(threads, p.width, p.height));
    for (size_t l = 0; l + 1 < levels.size(); ++l) {
        const Level fine = levels[l], coarse = levels[l + 1];
        threads::ParallelFor(
            coarse.height, [&](int64_t y) { PullFromLevel<C>(fine, coarse, int(y)); },
            RowThreads(threads, fine.width, fine.height));
    }
    // The top pixel: its average, or nothing known at all.
    const Level& top = levels.back();
    const float w = top.weights[0];
    for (int c = 0; c < C; ++c) top.values[c] = w > 0.f ? top.values[c] / w : 0.f;
    top.weights[0] = 1.f;
    for (size_t l = levels.size() - 1; l > 0; --l) {
        const Level coarse = levels[l], fine = levels[l - 1];
        threads::ParallelFor(
            fine.height, [&](int64_t y) { PushToLevel<C>(coarse, fine, int(y)); },
            RowThreads(threads, fine.width, fine.height));
    }
    threads::ParallelFor(
        p.height, [&](int64_t y) { PushToPicture<C, kQuarter>(first, p, int(y)); },
        RowThreads(threads, p.width, p.height));
}

// Level n of a fill, w x h pixels of `channels` values and a weight, in a
// block kept from the last fill when it has the size.
Level LevelOf(std::vector<kvhost::Block>& blocks, size_t n, int w, int h, int channels) {
    const size_t pixels = size_t(w) * size_t(h);
    const size_t bytes = pixels * (size_t(channels) + 1) * sizeof(float);
    if (blocks.size() <= n) blocks.resize(n + 1);
    if (blocks[n].size() != bytes) blocks[n] = kvhost::Block(bytes);
    float* data = blocks[n].as<float>();
    return {data, data + pixels * size_t(channels), w, h};
}

}  // namespace

void PullPush::Fill(const HoleyPicture& p, int threads) { Run(p, threads, false); }
void PullPush::FillFromQuarter(const HoleyPicture& p, int threads) { Run(p, threads, true); }

void PullPush::Run(const HoleyPicture& p, int threads, bool quarter) {
    if (p.width <= 0 || p.height <= 0) return;
    if (p.width == 1 && p.height == 1) {  // known, or nothing to fill from
        if (!p.known[0])
            for (int c = 0; c < p.channels; ++c) p.values[c] = 0.f;
        return;
    }
    std::vector<Level> levels;
    int w = p.width, h = p.height;
    if (quarter) {
        w = (w + 3) / 4, h = (h + 3) / 4;
        levels.push_back(LevelOf(levels_, 0, w, h, p.channels));
    }
    while (w > 1 || h > 1 || levels.empty()) {
        w = (w + 1) / 2, h = (h + 1) / 2;
        levels.push_back(LevelOf(levels_, levels.size(), w, h, p.channels));
    }
    if (p.channels == 1 && quarter) FillLevels<1, true>(p, levels, threads);
    else if (p.channels == 1) FillLevels<1, false>(p, levels, threads);
    else if (quarter) FillLevels<4, true>(p, levels, threads);
    else FillLevels<4, false>(p, levels, threads);
}

}  // namespace dcli::layered
