// An image aperture: a picture of any shape and colour the light of an
// out-of-focus point spreads over (a star, a heart, a coloured filter),
// fitted to the CoC's circle (its longer side is the CoC's diameter) and
// normalised so that white light keeps its energy: each channel's weights
// sum to its share of the three (a grey image's to one each), so a tinted
// aperture tints the light, and alpha spreads by their mean.
//
// Its rows are laid as the picture's own values, resampled to each radius
// 1/4 px apart by the exact average over each pixel (a summed-area table):
// a row makes a step wherever its value changes. A row of a convex shape
// makes two (spans.h); an image's row as many as its pixels, so an image
// aperture is spread on coarser grids sooner (LevelScale) and costs more.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cli/layered/float4.h"

namespace dcli::lens {

struct ApertureImage {
    int width = 0, height = 0;
    std::vector<std::array<float, 3>> pixels;  // red, green, blue weights, row-major, top row first
};

class ImageAperture {
public:
    static constexpr int kPerPixel = 4;  // radii a pixel apart

    // Radii up to the largest a level spreads it at; throws
    // std::invalid_argument for an empty image, one with no weight above 0
    // (all black), or a squeeze not above 0.
    ImageAperture(const ApertureImage& image, double squeeze);
    // The factor its radius is taken by when its level is chosen
    // (levels.h): its rows cost as many steps as they are wide, so it goes
    // to coarser grids at half the radius a shape does.
    double level_scale() const { return 2.0 * narrow_; }

    struct Step {
        int32_t dx;            // the pixel, relative to the source's
        layered::Float4 add;   // what the row's value gains there (alpha, red, green, blue)
    };
    struct Radius {
        int32_t first = 0, count = 0;  // rows, the first relative to the source's
        int32_t lowest = 0, highest = 0;  // the least and greatest dx of any step
        std::vector<uint32_t> row_begin;   // count + 1 offsets into steps
        std::vector<Step> steps;
    };
    const Radius& At(double r, bool turned) const;

    // Half the narrower of its extents at radius 1, and the farthest reach
    // of its pixels (as Aperture's).
    double narrow() const { return narrow_; }
    double reach() const { return reach_; }
    double top() const { return -half_h_; }
    double bottom() const { return half_h_; }
    // The weights' mean, 0..1 of the brightest, as a size x size picture.
    std::vector<float> Picture(int size) const;

private:
    Radius Build(double r, bool turned) const;

    int width_, height_;
    std::vector<double> sat_;   // summed-area table of (mean, r, g, b): (w + 1) x (h + 1) x 4
    double share_[3] = {1, 1, 1};
    double half_w_ = 1, half_h_ = 1;  // the image's half extents at radius 1 (squeezed across)
    double narrow_ = 1, reach_ = 1;
    long last_;
    std::vector<Radius> upright_, turned_;
};

}  // namespace dcli::lens
