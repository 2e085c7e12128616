// From a pixel's depth to the pyramid level to read and the weight of the
// next level: a blur amount (sharp within the thickness, shaped by the bias up
// to twice the thickness), a radius, and its base-2 logarithm.
#include <cmath>

#include "host/kvfx.h"
#include "render/blur.h"
#include "render/render.h"

namespace kv {
namespace {

// A scale factor the host hands as a fraction; a zero denominator counts as 0.
double Factor(int32_t num, uint32_t den) { return den ? double(num) / double(den) : 0.0; }

// The level position p for a radius; never below 0 and never NaN, so that
// trunc(p) always names a level.
double LevelPosition(double r, bool log_branch, HostLogFn log, double ln2) {
    const double p = log_branch ? log(r + 1.0) / ln2 : r;
    return p > 0.0 ? p : 0.0;
}

int32_t ClampLevel(double p, int32_t count) {
    const int32_t l = TruncToInt32(p);
    return l < count ? l : (count > 0 ? count : 0);
}

double Curve(const AmountShape& s, double t) { return s.curved ? t / (s.k * (1.0 - t) + 1.0) : t; }

// The float path's amount: g and e rounded to single precision before the tests.
double BlurAmountF(const AmountShape& s, float depth) {
    const float g = float(std::fabs(double(depth) - s.focal_plane));
    if (s.thickness > double(g)) return 0.0;
    const float e = float(double(g) - s.thickness);
    if (s.thickness > double(e)) return Curve(s, double(e) / s.thickness);
    return 1.0;
}

}  // namespace

AmountShape MakeAmountShape(double focal_plane, double thickness, double bias) {
    AmountShape s;
    s.focal_plane = focal_plane;
    s.thickness = thickness;
    s.curved = bias > 0.0 && bias < 1.0;
    s.k = s.curved ? 1.0 / bias - 2.0 : 0.0;
    return s;
}

double BiasCurve(double b, double t) { return Curve(MakeAmountShape(0.0, 0.0, b), t); }

// Both tests are written as T > g and T > e so that anything compared with a
// NaN falls through to the full amount.
double BlurAmount(const AmountShape& s, float depth) {
    const double g = std::fabs(double(depth) - s.focal_plane);
    if (s.thickness > g) return 0.0;
    const double e = g - s.thickness;
    if (s.thickness > e) return Curve(s, e / s.thickness);
    return 1.0;
}

double BlurAmount(float depth, double focal_plane, double thickness, double bias) {
    return BlurAmount(MakeAmountShape(focal_plane, thickness, bias), depth);
}

int32_t BlurAmount8(const AmountShape& s, float depth) {
    // Between T and 2T the curve lies in [0, 1); the clamp only guards a
    // bias that is not a number.
    const int32_t q = TruncToInt32(BlurAmount(s, depth) * 255.0);
    return q < 0 ? 0 : (q > 255 ? 255 : q);
}

int32_t BlurAmount8(float depth, double focal_plane, double thickness, double bias) {
    return BlurAmount8(MakeAmountShape(focal_plane, thickness, bias), depth);
}

double RenderScale(const InRecord* in) {
    return (Factor(in->scale_x_num, in->scale_x_den) + Factor(in->scale_y_num, in->scale_y_den)) *
           0.5;
}

int32_t BuildLevelTables(const InRecord* in, float max_radius, int32_t count,
                         LevelTables* tables) {
    if (!in->utils || !in->utils->log) return ErrHostService;
    const HostLogFn log = in->utils->log;
    const float rs = float(RenderScale(in) * double(max_radius));
    const double ln2 = log(2.0);
    for (int32_t q = 0; q < 256; ++q) {
        const double r = q == 0 ? 0.0 : double(float(q) * rs) / 255.0;
        const double p = LevelPosition(r, r > 1.0, log, ln2);
        const int32_t l = ClampLevel(p, count);
        int32_t next = TruncToInt32((p - double(l)) * 256.0);
        // Past the last level the pair is never read; keep it in int16.
        if (next > 32767) next = 32767;
        tables->level[q] = uint8_t(l);
        tables->weight_next[q] = int16_t(next);
        tables->weight_this[q] = int16_t(256 - next);
    }
    return ErrNone;
}

FloatMapping MakeFloatMapping(const InRecord* in, double focal_plane, double thickness,
                              double bias, float max_radius) {
    FloatMapping m{};
    m.shape = MakeAmountShape(focal_plane, thickness, bias);
    const float hx = float(Factor(in->scale_x_num, in->scale_x_den));
    const float sum = float(double(hx) + Factor(in->scale_y_num, in->scale_y_den));
    m.radius_scale = float(double(sum) * 0.5 * double(max_radius));
    m.log = in->utils ? in->utils->log : nullptr;
    m.ln2 = m.log ? m.log(2.0) : 0.0;
    return m;
}

LevelWeights LevelForDepth(const FloatMapping& m, int32_t count, float depth) {
    const double amount = BlurAmountF(m.shape, depth);
    // An infinite radius scale with a sharp pixel gives NaN: that pixel is sharp.
    const float r = float(double(m.radius_scale) * amount);
    const double p = LevelPosition(double(r), !(r < 1.0f), m.log, m.ln2);
    LevelWeights w;
    w.level = ClampLevel(p, count);
    w.weight_next = float(p - double(w.level));
    w.weight_this = float(1.0 - double(w.weight_next));
    return w;
}

LevelWeights LevelForDepth(const InRecord* in, double focal_plane, double thickness,
                           double bias, float max_radius, int32_t count, float depth) {
    return LevelForDepth(MakeFloatMapping(in, focal_plane, thickness, bias, max_radius), count,
                         depth);
}

// Beside the mapping it feeds, so that whatever compiles the mapping (the
// command's layered render) turns the slider exactly as smart render does.
float BiasFromFocalBias(float focal_bias) {
    return float(1.0 - (double(focal_bias) * 0.006 + 0.2));
}

}  // namespace kv
