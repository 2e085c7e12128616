// Spreading light over the aperture (scatter, not gather): every source
// pixel's light is laid over the shape of its own CoC, all of it, so an
// isolated bright point becomes a flat, hard-edged shape of its CoC's size
// at the brightness its light makes there.
//
// Each row the shape covers takes the row's span as two steps in a row of
// differences (the step's own pixel takes its fraction: the edge is the box
// filter of the span), and a running sum along each row makes the picture:
// a source costs a few writes per row it covers, whatever its width. The
// differences are summed in double precision: a row may carry a light of
// thousands beside a shadow of a thousandth.
//
// Rows are worked in bands, each band by one thread, its sources visited in
// the same order whatever the threads: the sums are the same to the bit
// however many threads make them.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/layered/float4.h"
#include "cli/lens/aperture.h"
#include "cli/lens/aperture_image.h"
#include "cli/lens/spans.h"

namespace dcli::lens {

using layered::Float4;

// One source: a pixel's light (premultiplied alpha, red, green, blue), its
// column, and its signed CoC radius in the grid's pixels (below 0 in front
// of the focus: the shape turned).
struct Source {
    Float4 light;
    float coc;
    int32_t x;
};

// One grid of light to spread: the sources of each row, left to right
// (pixels without light are left out).
struct Sources {
    int width = 0, height = 0;
    const std::vector<Source>* rows = nullptr;  // height of them
    float max_radius = 0.f;                     // no |coc| above it
};

// The shape every source is spread over, at radius 1: a convex aperture's
// rows (spans.h), or an image's (aperture_image.h).
struct Shape {
    const Aperture* aperture = nullptr;  // the convex shape itself (with its table)
    const SpanTable* spans = nullptr;
    const ImageAperture* image = nullptr;
    double reach = 1.0;              // the farthest its edge lies from the centre
    double top = -1.0, bottom = 1.0;  // its rows (turned: -bottom .. -top)
    // A CoC of radius r is spread at LevelOf(r * level_scale) (levels.h):
    // the shape's narrower half extent, and more for an image, whose rows
    // cost as many steps as they are wide.
    double level_scale = 1.0;
};
Shape ShapeOf(const Aperture& aperture, const SpanTable& spans);
Shape ShapeOf(const ImageAperture& image);

// Writes `out` (width x height, row-major) with the light of every source
// spread over the shape at its radius. Light falling off the grid is lost.
// Bands of rows on `threads` as the pool's loops take them (0: the calling
// thread's share).
void Scatter(const Sources& sources, const Shape& shape, Float4* out, int threads);

}  // namespace dcli::lens
