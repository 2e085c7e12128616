// The layered render: a frame split by depth into layers, each rendered
// through the unchanged effect, composited back to front, as a compositor
// does by hand with holdouts. It mends what a single gather pass
// gets wrong at depth edges: a defocused foreground keeps its spread over
// what is sharp behind it, a sharp object does not bleed into the blurred
// background, and empty pixels are not blurred as a depth.
//
// The steps (docs/design.md, "The layered render"):
//   1. slice the frame by depth (slices.h), a deep frame by its samples;
//   2. plan where each layer is made (PlanLayers): a blurred one over the
//      box its colour spreads to, the in-focus one over its colour's box;
//   3. make each layer (layer_build.h): fill its depth into its holes
//      (pull-push over the layer's own depths), so that the effect gives a
//      hole the blur of the layer around it, and what a nearer layer hid by
//      normalised filling (colour and alpha spread together, divided by the
//      spread of what is known);
//   4. render each blurred layer through the effect with the frame's
//      sliders (the in-focus one beside others is laid as it is: the effect
//      hands a sharp pixel back as it is);
//   5. composite the layers (over, laid front to back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "cli/layered/deep.h"
#include "cli/layered/depth_blur.h"
#include "cli/layered/layer_build.h"
#include "cli/layered/slices.h"
#include "kvhost/image.h"

namespace dcli::layered {

// How far the canvas reaches beyond the frame on each side, in pixels: the
// blur spreads into it rather than being cut at the frame's edge.
struct Margins {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct Options {
    bool empty_far = false;  // see SliceOptions::empty_far
    // See SliceOptions::max_blurred. 3: the frame costs at most three
    // renders, each of its layer's part of the canvas.
    int max_blurred = 3;
    Margins margin;
    int threads = 0;  // rows as kvhost's loops take them: 0 the calling thread's share
};

// Renders one layer through the effect with the frame's sliders and hands
// back the rendered float image, the layer's size. Called once a blurred
// layer (and for the in-focus one when it is the only layer), nearest
// first; throws to abandon the frame. (ModuleRenderer::Layers() is one, on
// a kvhost::Host.)
using LayerRenderer = std::function<std::shared_ptr<const kvhost::Image>(LayerToRender layer)>;

struct LayeredFrame {
    std::shared_ptr<kvhost::Image> image;  // the canvas, float, premultiplied
    int origin_x = 0, origin_y = 0;        // where the frame's pixel (0, 0) lies on it
    std::vector<Slice> slices;             // near to far
    std::vector<PixelBox> rendered;        // per slice: the canvas box its layer was rendered over (empty: laid as it is)
    // Per canvas pixel: the slice whose layer occupies it (index into
    // `slices`), kNoSlice where the frame was empty or off the frame: the
    // viewer's overlay (slices[i].kind says near, in focus or far).
    std::vector<uint8_t> layer_of;
};

// Renders frames layered, keeping what it works in for the next frame (a
// worker of a sequence holds one). One frame at a time.
class LayeredRenderer {
public:
    LayeredRenderer();
    ~LayeredRenderer();
    LayeredRenderer(const LayeredRenderer&) = delete;
    LayeredRenderer& operator=(const LayeredRenderer&) = delete;

    // `frame` is 32-bit float with premultiplied colour; `depth` its depth,
    // width x height values, row-major (+inf infinitely far). `render` is
    // called from this thread, one layer at a time; the next layer is made
    // meanwhile on another thread (of the caller's thread share). Throws
    // std::invalid_argument for a frame it cannot take, and whatever
    // `render` throws.
    LayeredFrame Render(const kvhost::Image& frame, std::span<const float> depth, const Sliders& sliders,
                        const Options& options, const LayerRenderer& render);
    // A deep frame, its samples front to back (SortFrontToBack): each
    // sample goes to its depth's layer, and a layer is filled only where
    // nearer samples hide it and none of it or behind it exists.
    LayeredFrame Render(const DeepFrame& deep, const Sliders& sliders, const Options& options,
                        const LayerRenderer& render);

    struct Work;

private:
    LayeredFrame Composite(const kvhost::Image& frame, const Slicing& slicing, LayerBuilder& builder,
                           const Sliders& sliders, const Options& options, const LayerRenderer& render);

    std::unique_ptr<Work> work_;
};

// One frame with a renderer of its own.
LayeredFrame RenderLayered(const kvhost::Image& frame, std::span<const float> depth,
                           const Sliders& sliders, const Options& options,
                           const LayerRenderer& render);

// The last level of the pyramid the effect reads with these sliders: 5 for
// a maximum radius of 30; 0 without blur.
int BlurLevels(const Sliders& sliders);

// How far beyond a pixel the effect's blur can reach, in pixels, with these
// sliders: the margin that keeps every blur whole (beyond it the effect adds
// exactly nothing). 128 for a maximum radius of 30; 0 without blur.
int BlurReach(const Sliders& sliders);

// About what a layered render holds at most on a canvas of this many
// pixels beside the frame's own pictures: the canvas, the layer being made
// and the one being rendered, their fills and depths, the effect's pyramid,
// the slicing's maps (measured on a 4K frame of the demo: a command's peak
// 1.05 GB against the plain pass's 0.41, 77 bytes a pixel).
inline uint64_t LayeredBytes(int64_t canvas_pixels) { return canvas_pixels > 0 ? uint64_t(canvas_pixels) * 96u : 0; }

// Where each slice's layer is made and rendered on the canvas, near to far.
// A blurred layer: the box of its colour (its own, and what nearer layers
// hid within twice the reach of it), grown by the reach, its corners on the
// canvas's grid of 2^BlurLevels pixels (so that the effect's pyramid of it
// has the cells of the whole canvas's), within the canvas. The in-focus
// one: its colour's box.
std::vector<LayerPlan> PlanLayers(const Slicing& slicing, const Canvas& canvas, const Sliders& sliders);

}  // namespace dcli::layered
