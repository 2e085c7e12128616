// One layer of the lens's frame: made (its own light, what nearer layers
// hide of it filled, the light no lens could see left out, the rest gathered
// onto the grids it is spread at), then spread and laid under the layers in
// front of it. The making of a layer reads nothing the laying of another
// writes, so the next layer is made while this one is spread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cli/layered/pull_push.h"
#include "cli/lens/buffer.h"
#include "cli/lens/levels.h"
#include "cli/lens/scatter.h"
#include "cli/lens/slices.h"
#include "kvhost/image.h"

namespace dcli::lens {

// What every layer of a frame is made from: the canvas (the frame and the
// room around it, and the scene going on beyond it as its edge pixels).
struct CanvasLight {
    int width = 0, height = 0;
    Buffer<Float4> light;  // premultiplied alpha, red, green, blue
    Buffer<float> coc;     // signed, finite
    Slicing slicing;
    // Per 4 x 4 block: the farthest slice of its pixels, where every one of
    // them is opaque; kNotCovered where one is not.
    Buffer<int8_t> cover;
    int cover_width = 0, cover_height = 0;
    static constexpr int8_t kNotCovered = 127;
};

// A layer made, ready to spread; kept from layer to layer.
class Layer {
public:
    // Makes the layer of `slice` (index into canvas.slicing.slices): its
    // box reaches `front_reach` (the largest reach of the nearer layers)
    // beyond its light for the fill. Rows on `threads`.
    void Make(const CanvasLight& canvas, size_t slice, int front_reach, const Shape& shape, int threads);
    // Room for a box of up to `pixels` in `rows` rows, fetched now.
    void Reserve(size_t pixels, int rows);
    // Spreads it and lays it under `result` (the canvas, float): the first
    // layer is laid over nothing.
    void Lay(const Shape& shape, kvhost::Image& result, bool first, int threads);

    int reach() const { return reach_; }

private:
    Box box_;
    int base_ = 0;        // its base grid is 2^base_ coarser than the canvas
    int grid_w_ = 0, grid_h_ = 0;
    int reach_ = 0;
    Buffer<Float4> light_;
    Buffer<float> coc_;
    Buffer<uint8_t> known_, own_, keep_, marks_, sure_, across_marks_;
    std::vector<uint8_t> row_hidden_;
    std::vector<std::vector<std::pair<size_t, Float4>>> bright_;  // by row: the highlights the fill reads as white
    layered::PullPush fill_;
    Levels levels_;
    Buffer<Float4> across_;  // a lay-up's rows across
    Buffer<Float4> laid_[2];  // the grids the spread is laid up on toward the canvas's, in turn
};

}  // namespace dcli::lens
