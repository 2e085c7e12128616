// A deep frame: what lies along each pixel's ray, as samples of colour and
// depth. Sliced as they are, the layers need no guess of what a nearer
// surface hid where a sample of it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kvhost/image.h"

namespace dcli::layered {

struct DeepFrame {
    int width = 0, height = 0;
    // Pixel i's samples are [first[i], first[i + 1]), front to back (by
    // depth); width x height + 1 entries, row-major.
    std::vector<size_t> first;
    std::vector<kv::PixelF> colour;  // a sample's premultiplied alpha, red, green, blue
    std::vector<float> depth;        // a sample's depth (+inf infinitely far)

    size_t pixels() const { return size_t(width) * size_t(height); }
    // Throws std::invalid_argument unless the offsets, colours and depths
    // agree with the size.
    void Check() const;
};

// Each pixel's samples put front to back (a stable sort by depth; NaN last).
void SortFrontToBack(DeepFrame& deep, int threads);

// Where samples nearer than a layer add up to this alpha, a deep pixel
// hides what lies behind it: renderers stop gathering samples there, so a
// layer with no sample behind it is unknown, not empty.
inline constexpr float kDeepOpaque = 0.999f;

// The frame a flat file would hold: the samples laid over each other front
// to back, and the depth of the one where the alpha reaches a half (+inf
// where it never does).
struct FlatFrame {
    std::shared_ptr<kvhost::Image> image;  // premultiplied float
    std::vector<float> depth;
};
FlatFrame Flatten(const DeepFrame& deep, int threads);

}  // namespace dcli::layered
