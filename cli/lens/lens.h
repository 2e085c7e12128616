// The lens renderer: the command's own picture of a camera's defocus,
// beside the effect (which it does not use). Each pixel's light spreads over
// the aperture at its own circle of confusion, all of it (scatter), and what
// lies nearer covers what lies behind as a lens sees it:
//   1. slice the frame by CoC into layers, near to far (slices.h);
//   2. fill what a nearer layer hid from the layer's own pixels around it
//      (the layered render's pull-push), so that a blurred layer does not
//      darken at the edge of what covers it;
//   3. spread each layer's light at the resolution its CoCs call for
//      (levels.h, scatter.h);
//   4. composite the layers front to back.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "cli/layered/layered.h"
#include "cli/lens/aperture.h"
#include "cli/lens/aperture_image.h"
#include "kvhost/image.h"

namespace dcli::lens {

struct LensOptions {
    std::shared_ptr<const Aperture> aperture;  // null: a disc
    std::shared_ptr<const ImageAperture> image_aperture;  // an image instead
    // Room around the frame the blur may spread into (empty); beyond the
    // canvas the scene goes on as its edge pixels.
    layered::Margins margin;
    int threads = 0;  // 0: the calling thread's share
    // Highlights (light above white) traced ray by ray through what lies
    // in front of them (highlights.h), rather than laid with their layers.
    bool trace_highlights = true;
};

struct LensFrame {
    std::shared_ptr<kvhost::Image> image;  // the canvas: float, premultiplied
    int origin_x = 0, origin_y = 0;        // where the frame's pixel (0, 0) lies on it
    int layers = 0;
};

// `frame` is float, premultiplied; `coc` its signed CoC per pixel (pixels;
// below 0 in front of the focus), width x height, row-major.
LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& options);

}  // namespace dcli::lens
