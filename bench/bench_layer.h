// The frame the whole-frame benchmarks render: a pattern and a depth that
// runs 0..100 across and 0..20 down, with sliders that leave about a fifth
// of the frame sharp, a ramp either side and the rest fully blurred
// (bench/bench-python builds the same frame as numpy arrays).
#pragma once

#include <cstdint>
#include <memory>

#include "kvhost/kvhost.h"

namespace bench {

constexpr double kFocalPlane = 50, kThickness = 10, kBias = 50;

inline std::shared_ptr<const kvhost::Layer> MakeLayer(int w, int h, int bits) {
    auto layer = std::make_shared<kvhost::Layer>();
    auto img = std::make_shared<kvhost::Image>(w, h, bits);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img->row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t v = uint32_t(x * 7 + y * 13) & 255u;
            if (bits == 8) {
                uint8_t* p = row + size_t(x) * 4;
                p[0] = 255, p[1] = uint8_t(v), p[2] = uint8_t(255 - v), p[3] = uint8_t(v ^ 0x55);
            } else {
                float* p = reinterpret_cast<float*>(row) + size_t(x) * 4;
                p[0] = 1.f, p[1] = float(v) / 255.f, p[2] = float(255 - v) / 255.f,
                p[3] = float(v ^ 0x55) / 255.f;
            }
        }
    }
    layer->image = img;
    kvhost::Channel depth;
    depth.width = w;
    depth.height = h;
    depth.values.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            depth.values[size_t(y) * size_t(w) + size_t(x)] = float(100.0 * x / w + 20.0 * y / h);
    layer->channels.push_back(std::move(depth));
    return layer;
}

}  // namespace bench
