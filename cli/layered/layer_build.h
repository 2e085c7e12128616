// One layer of a sliced frame made ready for the effect, over a box of the
// canvas: its own colour and depth, what nearer layers hid filled from the
// colour around it (normalised pull-push), and the depth of every hole
// filled from the layer's own depths, so that the effect gives a hole the
// blur of the layer around it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cli/layered/deep.h"
#include "cli/layered/depth_blur.h"
#include "cli/layered/pull_push.h"
#include "cli/layered/slices.h"
#include "kvhost/image.h"

namespace dcli::layered {

// The canvas a frame is rendered on: the frame at (left, top), and margins
// around it that hold nothing (the blur spreads into them).
struct Canvas {
    int width = 0, height = 0;
    int left = 0, top = 0;
    int frame_width = 0, frame_height = 0;
    size_t pixels() const { return size_t(width) * size_t(height); }
    PixelBox box() const { return {0, 0, width, height}; }
    PixelBox frame() const { return {left, top, left + frame_width, top + frame_height}; }
};

// One layer for the effect: float pixels (premultiplied alpha, red, green,
// blue) and a depth for every pixel, row-major, the picture's pixel (0, 0)
// at (x, y) on the canvas.
struct LayerToRender {
    int slice = 0;  // index into the slicing's slices
    int x = 0, y = 0;
    std::shared_ptr<kvhost::Image> image;
    std::vector<float> depth;
};

// What a layer is made over, in canvas pixels.
struct LayerPlan {
    int slice = 0;
    // The box the layer is made over.
    PixelBox region;
    // The box its colour may take: hidden pixels outside it are left empty
    // (their fill would lie beyond the reach of anything that shows it).
    PixelBox colour;
    // The box the effect's blur of that colour stays within: beyond it the
    // render is 0 at any depth, so pixels there get a depth the effect
    // leaves sharp (a sharp pixel costs a third of a blurred one).
    PixelBox spread;
    // Handed over cut to the box its colour lies in (a sharp layer: the
    // effect reads every pixel where it stands), else the whole region.
    bool cut_to_colour = false;
    // Laid as it is, not rendered (a sharp layer beside others): no depth.
    bool laid_as_is = false;
    // A nearer layer occupies pixels in its colour box: it may have holes.
    bool holes = false;
};

// A depth the pyramid can average: an infinite or NaN depth stands in for
// a finite one on the same side that the effect blurs just as much (beyond
// twice the thickness every depth gets the full radius).
struct FiniteDepths {
    float near, far;
    explicit FiniteDepths(const Sliders& s);
    float operator()(float z) const { return z - z == 0.f ? z : (z < 0.f ? near : far); }
};

// The depths a layer's pixels get where their depth does not matter: the
// focal plane when the effect leaves it sharp (not at thickness 0), else
// NaN: none.
float SharpDepth(const Sliders& s);

// What layers are made in, kept from layer to layer and frame to frame:
// two masks of what is known and the fill's levels.
struct LayerWork {
    kvhost::Block colour_known, depth_known;
    PullPush fill;
    void Fit(size_t pixels);
};

// Makes the layers of one frame, one at a time, on `threads` (kvhost's
// loops; 0 the calling thread's share).
class LayerBuilder {
public:
    // `frame` is premultiplied float, `depth` its depth (frame_width x
    // frame_height, row-major), `slicing` how it was sliced; all outlive
    // the builder.
    LayerBuilder(const kvhost::Image& frame, std::span<const float> depth, const Slicing& slicing,
                 const Canvas& canvas, const Sliders& sliders, int threads, LayerWork& work);
    // A deep frame's layers: each sample goes to its slice's layer (the
    // slicing's sample_slice); a layer's pixel is its samples laid over each
    // other, with the depth of the first that holds colour. Only where no
    // sample of the layer or behind it exists and the samples in front of it
    // are opaque (kDeepOpaque) is it filled. `flat` is the deep frame
    // flattened, which `slicing` was made from.
    LayerBuilder(const DeepFrame& deep, const FlatFrame& flat, const Slicing& slicing, const Canvas& canvas,
                 const Sliders& sliders, int threads, LayerWork& work);

    // The layer of plan.slice over plan.region; an empty picture when
    // cut_to_colour finds no colour.
    LayerToRender Build(const LayerPlan& plan);

private:
    struct RowCount {
        int64_t hidden = 0, stand_ins = 0;
        int first = INT32_MAX, end = -1;  // the canvas columns that hold colour, or will when filled
    };
    struct FrameRow;
    FrameRow RowAt(int y) const;
    // What a layer's making writes: the mask of known colour (for a fill of
    // what nearer layers hid), its depth, the mask of known depth.
    struct Wants {
        bool colour_mask, depth, depth_fill;
    };
    // Canvas row y of a layer and of the masks, each from the region's first column.
    struct LayerRow {
        kv::PixelF* pixels;
        float* z;  // null without depth
        uint8_t* colour_known;
        uint8_t* depth_known;
    };
    LayerRow RowOf(const LayerPlan& plan, int y, LayerToRender& layer);
    RowCount BuildRow(const LayerPlan& plan, const Wants& wants, int y, const float* flat, LayerToRender& layer);
    // The frame's columns [begin, end) of canvas row y, from a deep frame.
    void DeepColumns(const LayerPlan& plan, const Wants& wants, int y, int begin, int end, const float* flat,
                     RowCount& n, const LayerRow& row);
    void RestoreRow(const LayerPlan& plan, int y, bool stand_ins, LayerToRender& layer) const;
    LayerToRender Cut(LayerToRender full, const PixelBox& box) const;

    const kvhost::Image& frame_;
    std::span<const float> depth_;
    const DeepFrame* deep_ = nullptr;
    const Slicing& slicing_;
    Canvas canvas_;
    FiniteDepths finite_;
    float sharp_;
    int threads_;
    LayerWork& work_;
};

}  // namespace dcli::layered
