// Small scenes for the robustness tests: a patterned layer with an optional
// depth channel, and its render request.
#pragma once

#include <cstring>
#include <memory>

#include "effect/params.h"
#include "tests/support/fixture.h"

namespace testing_kv {

// A w x h layer of `bits`; with depth, a channel whose value at (x, y) is
// (x + 2y) mod 24, so in-focus, ramp and fully blurred pixels all occur for
// a focal plane near 5 and a thickness near 3.
inline kvhost::Layer SceneLayer(int w, int h, int bits, bool depth, uint32_t seed = 3) {
    kvhost::Layer layer;
    layer.image = PatternImage(w, h, bits, seed);
    if (depth) {
        kvhost::Channel c;
        c.width = w;
        c.height = h;
        c.values.reserve(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) c.values.push_back(float((x + 2 * y) % 24));
        layer.channels.push_back(std::move(c));
    }
    return layer;
}

// The four sliders, as the user set them.
inline void SetSliders(kvhost::Host& h, double focal, double radius, double thickness,
                       double bias) {
    h.SetParam(kv::ParamFocalPlane, focal);
    h.SetParam(kv::ParamMaxRadius, radius);
    h.SetParam(kv::ParamThickness, thickness);
    h.SetParam(kv::ParamFocalBias, bias);
}

inline bool SameImage(const kvhost::Image& a, const kvhost::Image& b) {
    return a.width() == b.width() && a.height() == b.height() && a.bits() == b.bits() &&
           a.row_bytes() == b.row_bytes() &&
           std::memcmp(a.data(), b.data(), a.row_bytes() * size_t(a.height())) == 0;
}

}  // namespace testing_kv
