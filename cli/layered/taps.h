// The bilinear reading of a picture twice as coarse, the two taps along one
// axis: fine pixel x lies at coarse (x - 0.5) / 2, between x/2 - 1 and x/2
// (even x, weights 1/4 and 3/4) or (x - 1)/2 and (x + 1)/2 (odd x, 3/4 and
// 1/4), clamped to the coarse picture's n pixels.
#pragma once

#include <algorithm>
#include <cstddef>

namespace dcli::layered {

struct Taps {
    size_t a, b;
    float wa, wb;
};
inline Taps TapsAt(int x, int n) {
    const int c = x >> 1;
    const bool odd = x & 1;
    const float wa = odd ? 0.75f : 0.25f;
    return {size_t(std::clamp(odd ? c : c - 1, 0, n - 1)), size_t(std::clamp(odd ? c + 1 : c, 0, n - 1)),
            wa, 1.f - wa};
}

}  // namespace dcli::layered
