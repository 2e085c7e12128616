#include "cli/layered/depth_blur.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "render/render.h"

namespace dcli::layered {
namespace {

double Log(double x) { return std::log(x); }

// The mapping as the effect builds it from the host's records at scale 1,
// with the host's logarithm.
kv::FloatMapping MappingOf(const Sliders& s) {
    static kv::UtilityTable utils = [] {
        kv::UtilityTable u{};
        u.log = Log;
        return u;
    }();
    kv::InRecord in{};
    in.utils = &utils;
    in.scale_x_num = in.scale_y_num = 1;
    in.scale_x_den = in.scale_y_den = 1;
    return kv::MakeFloatMapping(&in, s.focal_plane, s.thickness, kv::BiasFromFocalBias(s.focal_bias),
                                s.max_radius);
}

// Floats in order as integers: a bisection over every float between two.
int64_t Key(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i >= 0 ? int64_t(i) : -int64_t(i & 0x7fffffff);
}
float FromKey(int64_t k) {
    const int32_t i = k >= 0 ? int32_t(k) : int32_t(uint32_t(-k) | 0x80000000u);
    float f;
    std::memcpy(&f, &i, sizeof f);
    return f;
}

// The first float in [lo, hi] where `past` turns true (false before,
// true after, true at hi).
template <typename F>
float FirstTrue(float lo, float hi, F past) {
    int64_t a = Key(lo), b = Key(hi);
    while (a < b) {
        const int64_t m = a + (b - a) / 2;
        if (past(FromKey(m))) b = m;
        else a = m + 1;
    }
    return FromKey(a);
}

}  // namespace

DepthBlur::DepthBlur(const Sliders& sliders)
    : mapping_(MappingOf(sliders)), focal_plane_(sliders.focal_plane) {
    max_position_ = LevelPosition(std::numeric_limits<float>::quiet_NaN());  // NaN: full blur
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const int n = octaves_ = int(std::ceil(max_position_));
    const float f = sliders.focal_plane;
    if (!(f - f == 0.f)) return;  // no finite focal plane: every depth has the same blur
    for (int j = 0; j < n; ++j) {
        auto past = [&](float z) { return LevelPosition(z) > float(j); };
        far_from_.push_back(FirstTrue(f, kInf, past));
        // Near: true far below, false up to the focal plane; the last true
        // (NaN, which no depth is at or below, when none is).
        const float first_false = FirstTrue(-kInf, f, [&](float z) { return !past(z); });
        near_to_.push_back(first_false == -kInf ? std::numeric_limits<float>::quiet_NaN()
                                                : std::nextafter(first_false, -kInf));
    }
}

int DepthBlur::OctaveBetween(float depth) const {
    if (far_from_.empty()) {  // one blur for every depth
        const float p = LevelPosition(depth);
        return p > 0.f ? int(std::ceil(p)) : 0;
    }
    int k = 0;
    if (Near(depth)) {
        while (k < int(near_to_.size()) && depth <= near_to_[size_t(k)]) ++k;
        return -k;
    }
    if (depth != depth) return Octaves();
    while (k < int(far_from_.size()) && depth >= far_from_[size_t(k)]) ++k;
    return k;
}

float DepthBlur::LevelPosition(float depth) const {
    const kv::LevelWeights w = kv::LevelForDepth(mapping_, kv::kMaxLevels, depth);
    return float(w.level) + w.weight_next;
}

float DepthBlur::Radius(float depth) const { return RadiusOfLevelPosition(LevelPosition(depth)); }

float RadiusOfLevelPosition(float p) { return p < 1.f ? p : std::exp2(p) - 1.f; }

}  // namespace dcli::layered
