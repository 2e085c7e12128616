// The row kernels: the host calls one per output row, and the kernel renders
// the whole row. Each pixel reads its depth once, maps it to a level and a
// weight, samples that level and (unless its weight is zero, as for every
// sharp pixel) the next at the pixel's own position, and mixes the two.
// Whatever the radius, a pixel costs the same.
//
// Pixels no depth value covers (a block narrower or shorter than the output,
// a block of another data type) are written in focus: the input sampled at
// the pixel. So every pixel of the rows the host hands us is written.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "host/kvfx.h"
#include "render/blur.h"

namespace kv {

namespace {

inline Fixed Position(int32_t n, double t) {
    const double a = double(n) * t;
    const double x = a * 65536.0 + (a < 0.0 ? -0.5 : 0.5);
    // trunc(x) - 32767 through a 64-bit integer (cheaper than trunc() per
    // sample); far out of range, and for NaN, the clamping conversion.
    if (x > -9.0e15 && x < 9.0e15) {
        const int64_t v = int64_t(x) - 32767;
        return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
    }
    return TruncToInt32(x);
}

}  // namespace

Fixed FixedPos(int32_t n, double t) { return Position(n, t); }

namespace {

// What every pixel of one row shares, worked out once per row: each level's
// size, its vertical sample position, and the request naming it.
struct RowSetup {
    const RowContext* c;
    int32_t count;
    int32_t width[kMaxLevels + 1];
    Fixed fy[kMaxLevels + 1];
    SampleRequest request[kMaxLevels + 1];
};

void Prepare(RowSetup& s, const RowContext& c, double v) {
    s.c = &c;
    s.count = c.level_count;
    for (int32_t k = 0; k <= s.count; ++k) {
        const EffectWorld* w = c.levels->world[k];
        s.width[k] = w->width;
        s.fy[k] = Position(w->height, v);
        std::memset(&s.request[k], 0, sizeof s.request[k]);
        s.request[k].source = const_cast<EffectWorld*>(w);
    }
}

template <typename Pixel>
int32_t Sample(const RowSetup& s, int32_t level, double u, Pixel* out) {
    const RowContext& c = *s.c;
    const Fixed fx = Position(s.width[level], u);
    if constexpr (std::is_same_v<Pixel, Pixel8>)
        return c.sample8(c.effect_ref, fx, s.fy[level], &s.request[level], out);
    else
        return c.sample_f(c.effect_ref, fx, s.fy[level], &s.request[level], out);
}

// One pixel at normalized u of the row `s` was prepared for (its v): the mix
// of the level for q and the next one, with the 8-bit tables' weights.
int32_t BlendPixel8(const RowSetup& s, double u, int32_t q, Pixel8* out) {
    const RowContext& c = *s.c;
    const LevelTables& t = *c.tables;
    const int32_t level = t.level[q];
    Pixel8 a;
    int32_t err = Sample(s, level, u, &a);
    if (err) return err;
    // At the last level, or with no weight on the next one (a sharp pixel),
    // the pixel is this sample: (256 a + 0 b) >> 8 is a.
    if (level >= s.count || t.weight_next[q] == 0) {
        *out = a;
        return ErrNone;
    }
    Pixel8 b;
    err = Sample(s, level + 1, u, &b);
    if (err) return err;
    // Below the last level the weights are 0..256 and always sum to 256, so
    // the mix divides by 256.
    const uint32_t wa = uint32_t(t.weight_this[q]), wb = uint32_t(t.weight_next[q]);
    out->alpha = uint8_t((wa * a.alpha + wb * b.alpha) >> 8);
    out->red = uint8_t((wa * a.red + wb * b.red) >> 8);
    out->green = uint8_t((wa * a.green + wb * b.green) >> 8);
    out->blue = uint8_t((wa * a.blue + wb * b.blue) >> 8);
    return ErrNone;
}

// The same on the float path, with the level and weights mapped from depth.
int32_t BlendPixelF(const RowSetup& s, double u, float depth, PixelF* out) {
    const LevelWeights w = LevelForDepth(s.c->mapping, s.count, depth);
    PixelF a;
    int32_t err = Sample(s, w.level, u, &a);
    if (err) return err;
    // At the last level, or with no weight on the next one (a sharp pixel:
    // the weights are then exactly 1 and 0), the pixel is this sample. For
    // finite values that is what the mix gives; a NaN or an infinity in the
    // next level no longer reaches it.
    if (w.level >= s.count || w.weight_next == 0.0f) {
        *out = a;
        return ErrNone;
    }
    PixelF b;
    err = Sample(s, w.level + 1, u, &b);
    if (err) return err;
    const float wa = w.weight_this, wb = w.weight_next, sum = wa + wb;
    out->alpha = (wa * a.alpha + wb * b.alpha) / sum;
    out->red = (wa * a.red + wb * b.red) / sum;
    out->green = (wa * a.green + wb * b.green) / sum;
    out->blue = (wa * a.blue + wb * b.blue) / sum;
    return ErrNone;
}

// The part [start, end) of a row of `length` pixels from column x that the
// depth block covers, its first depth value, and the bytes between values.
struct DepthSpan {
    int64_t start = 0, end = 0;
    const uint8_t* first = nullptr;
    int64_t step = 0;
};

DepthSpan SpanOf(const ChannelBlock& b, int32_t x, int32_t y, int32_t length) {
    DepthSpan d;
    if (!HoldsFloatDepth(b) || y < 0 || y >= b.height) return d;
    const int64_t len = length;
    d.start = -int64_t(x);
    d.start = d.start < 0 ? 0 : (d.start > len ? len : d.start);
    d.end = int64_t(b.width) - x;
    d.end = d.end < d.start ? d.start : (d.end > len ? len : d.end);
    d.step = 4 * int64_t(b.dimension);
    d.first = DepthValueAt(b, int64_t(x) + d.start, y);
    return d;
}

template <typename Pixel>
int32_t RowKernel(void* context, int32_t x, int32_t y, Pixel* out) {
    const RowContext& c = *static_cast<const RowContext*>(context);
    if (c.row_length <= 0) return ErrNone;
    RowSetup s;
    Prepare(s, c, (double(y) + 0.5) * c.inv_height);
    const DepthSpan d = SpanOf(c.depth, x, y, c.row_length);
    // Every pixel's u comes from its own column, so no drift builds up along
    // the row.
    const double x0 = double(x) + 0.5;
    int32_t err = ErrNone;
    int64_t i = 0;
    for (; i < d.start && !err; ++i) err = Sample(s, 0, (x0 + double(i)) * c.inv_width, &out[i]);
    const uint8_t* p = d.first;
    for (; i < d.end && !err; ++i, p += d.step) {
        float depth;
        std::memcpy(&depth, p, sizeof depth);
        const double u = (x0 + double(i)) * c.inv_width;
        if constexpr (std::is_same_v<Pixel, Pixel8>)
            err = BlendPixel8(s, u, BlurAmount8(c.mapping.shape, depth), &out[i]);
        else
            err = BlendPixelF(s, u, depth, &out[i]);
    }
    for (; i < c.row_length && !err; ++i)
        err = Sample(s, 0, (x0 + double(i)) * c.inv_width, &out[i]);
    return err;
}

}  // namespace

int32_t RowKernel8(void* context, int32_t x, int32_t y, Pixel8*, Pixel8* out) {
    return RowKernel(context, x, y, out);
}

int32_t RowKernelF(void* context, int32_t x, int32_t y, PixelF*, PixelF* out) {
    return RowKernel(context, x, y, out);
}

}  // namespace kv
