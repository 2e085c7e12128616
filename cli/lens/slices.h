// Slicing a frame by its CoC into layers for the lens, near to far: what
// lies nearer covers what lies behind, so each layer is spread on its own
// and laid under the ones in front of it. Within a layer light adds; across
// layers it is covered. The in-focus layer holds the CoCs under 1 px on
// either side of the focus; then one layer per octave of the CoC on each
// side ([1, 2), [2, 4), [4, 8) ...): surfaces whose CoCs differ by less than
// an octave add where they meet (their blurs are alike), and the number of
// layers grows with the log of the largest CoC.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/layered/float4.h"
#include "cli/lens/buffer.h"

namespace dcli::lens {

using layered::Float4;

// A rectangle of the frame: columns x0..x1, rows y0..y1 (ends excluded).
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

struct LensSlice {
    int index;                // signed octave: below 0 near, 0 in focus, above 0 far
    float radius_min, radius_max;  // |CoC| in [min, max) (the last one on each side also its largest)
    Box box;                  // where its light lies
    int64_t pixels;           // pixels of light in it
    double mean_radius;       // their mean |CoC|
};

// A pixel's signed octave: 0 under 1 px, k for a CoC in [2^(k-1), 2^k)
// behind the focus, -k in front of it.
inline int SignedOctave(float coc) {
    const float r = coc < 0.f ? -coc : coc;
    if (!(r >= 2.f)) return 0;
    int j = 2;
    for (float t = r; t >= 4.f && j < 64; t *= 0.5f) ++j;
    return coc < 0.f ? -j : j;
}

struct Slicing {
    std::vector<LensSlice> slices;  // near to far, each with light
    Buffer<int8_t> octave;          // per pixel: its signed octave
};

// Slices `coc` (width x height, every value finite) by octave; a pixel
// counts in a slice's box and pixels when its light is not all 0. Rows on
// `threads` as kvhost's loops take them.
Slicing SliceByCoc(const Float4* light, const float* coc, int width, int height, int threads);

}  // namespace dcli::lens
