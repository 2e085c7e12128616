// Highlights traced through what lies in front of them. A far bright point
// half behind a nearer edge is not dimmed where that edge's blur lies over
// its disc, as laying blurred layers over one another has it: the edge takes
// away the rays it is in the way of, and its disc is cut along a line (the
// nearer the edge, the sharper the cut) and keeps its brightness elsewhere.
// So the light of a highlight above diffuse white is taken out of its layer
// and spread on its own: each pixel of its shape gets it as far as the ray
// from the pixel through that point of the aperture passes no opaque nearer
// pixel (visibility per ray). A ray through aperture point u from pixel p
// meets the surface of CoC c at pinhole position p - c u; a nearer layer is
// looked up at its mean CoC, then at the CoC of the pixel found there.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/lens/layer.h"
#include "cli/lens/scatter.h"

namespace dcli::lens {

struct Highlight {
    int x, y;       // on the canvas
    float coc;      // signed
    int8_t octave;  // its slice's
    Float4 light;   // what lies above white (alpha 0)
};

// Takes the highlights out of the canvas's light (each left as white), as
// many as the budget of lookups allows, the brightest first: the convex
// shape's rows are traced, an image aperture's are not (its highlights stay
// in their layers).
std::vector<Highlight> TakeHighlights(CanvasLight& canvas, const Shape& shape, int threads);

// Adds each highlight's light over its shape, ray by ray, to `result` (the
// canvas laid, float).
void LayHighlights(const std::vector<Highlight>& highlights, const CanvasLight& canvas, const Shape& shape,
                   kvhost::Image& result, int threads);

}  // namespace dcli::lens
