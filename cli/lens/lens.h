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

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cli/layered/layered.h"
#include "cli/lens/aperture.h"
#include "cli/lens/aperture_image.h"
#include "kvhost/image.h"

namespace dcli::lens {

// A deep frame's samples for the lens: pixel i's (of the frame, row-major)
// are [first[i], first[i + 1]), front to back, each its light (float,
// premultiplied) and signed CoC in pixels.
struct DeepLight {
    std::span<const size_t> first;
    std::span<const kv::PixelF> light;
    std::span<const float> coc;
};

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
    // The memory the render may hold beside the frame (bytes; 0: no limit):
    // the next layer is made while one is spread when both fit in it
    // (LensBytes), else one layer at a time (the same picture, slower).
    uint64_t memory = 0;
    // A deep frame's samples (the frame and CoC given then are it
    // flattened): each layer is made of them, what a nearer surface hides
    // is what lay behind it, and a highlight's rays are looked for among
    // them; a fill only where nothing was gathered behind what is opaque.
    const DeepLight* deep = nullptr;
};

struct LensFrame {
    std::shared_ptr<kvhost::Image> image;  // the canvas: float, premultiplied
    int origin_x = 0, origin_y = 0;        // where the frame's pixel (0, 0) lies on it
    int layers = 0;
    bool one_layer_at_a_time = false;  // to stay within LensOptions::memory
};

// The canvas a frame of width x height whose largest CoC is `widest` is
// rendered on: the frame, the margins, and beyond them the scene going on
// as its edge pixels as far as the aperture reaches.
int64_t CanvasPixels(int width, int height, float widest, const LensOptions& options);

// About what the render holds at most on a canvas of this many pixels
// beside the frame, with one layer or two at once (measured on a 4K frame
// of the demo, 100 mm at f/1.4 and f/0.5, canvases of 10.0 and 13.5
// million pixels: a command's peak above the plain render's 195 and 237
// bytes a canvas pixel with two, 139 and 175 with one).
uint64_t LensBytes(int64_t canvas_pixels, int layers_at_once);

// `frame` is float, premultiplied; `coc` its signed CoC per pixel (pixels;
// below 0 in front of the focus), width x height, row-major.
LensFrame RenderLens(const kvhost::Image& frame, std::span<const float> coc, const LensOptions& options);

}  // namespace dcli::lens
