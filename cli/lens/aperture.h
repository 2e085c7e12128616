// The aperture: the shape a point of light spreads to when it is out of
// focus, at a CoC radius of one pixel. A disc, or a regular polygon of
// blades (straight or rounded), either squeezed across as an anamorphic lens
// squeezes it. (An image of any shape and colour: aperture_image.h.)
//
// The shape is kept as the span each row of pixels cuts from it: its left
// and right edges x(v) over its height, and their integrals, so that the span
// a row strip [lo, hi] of a shape of any radius holds (its area, where it is
// centred) costs two look-ups. Strips that tile the shape sum to its area
// exactly: a point's light is spread whole.
//
// Coordinates are the picture's: x to the right, v down. A point behind the
// plane of focus spreads to the aperture as it stands; one in front of it to
// the aperture turned half a turn (its rays cross before they land): the
// caller says which.
#pragma once

#include <algorithm>
#include <array>
#include <vector>

namespace dcli::lens {

struct ApertureShape {
    int blades = 0;          // 0: a disc; 3 or more: a regular polygon inscribed in the unit circle
    double rotation = 0.0;   // degrees, counter-clockwise (at 0, corners at 90 + k 360 / blades
                             // degrees from the right less half a blade: 6 blades stand flat at the sides)
    double roundness = 0.0;  // 0: straight blades .. 1: a disc
    double squeeze = 1.0;    // anamorphic: the shape's width divided by this
};

class Aperture {
public:
    // Throws std::invalid_argument for a shape it cannot make (1 or 2
    // blades, a roundness outside 0..1, a rotation or squeeze not finite, a
    // squeeze not above 0).
    explicit Aperture(const ApertureShape& shape = {});

    // The span a row strip cuts from the shape at radius r centred at 0:
    // rows lo..hi (pixels, v down, relative to the centre, hi - lo <= 1),
    // turned half a turn about the centre when `turned`. area 0: it misses.
    struct Span {
        double area = 0.0;    // square pixels
        double centre = 0.0;  // the span's middle, x relative to the centre
    };
    Span Strip(double r, double lo, double hi, bool turned) const;

    // The left and right edges' x integrated from the top down to v (radius
    // 1), or the same of the turned shape: the differences of two heights'
    // give the strip between them (Strip).
    struct Edges {
        double left, right;
    };
    Edges IntegralAt(double v, bool turned) const {
        if (turned) {
            const Edges e = At(-v);
            return {e.right - total_.right, e.left - total_.left};
        }
        return At(v);
    }

    // The shape's rows at radius 1 (v down): top() <= v <= bottom(); turned,
    // -bottom() .. -top().
    double top() const { return top_; }
    double bottom() const { return bottom_; }
    // Its area at radius 1 (pi for the disc).
    double area() const { return area_; }
    // The farthest its edge lies from the centre at radius 1 (1 unless a
    // squeeze below 1 widens it).
    double reach() const { return reach_; }
    // Half its narrower extent at radius 1, across or down (1 for the
    // disc, 0.5 squeezed by 2): its edges soften by the grid it is spread
    // on as a shape this wide would.
    double narrow() const { return narrow_; }
    // True when turning it half a turn leaves it as it is (a disc, an even
    // number of blades): points either side of the focus spread alike.
    bool symmetric() const { return symmetric_; }

    // The shape as a picture (the viewer's): size x size coverages in 0..1,
    // row-major, the square [-reach, reach]^2 filling it.
    std::vector<float> Picture(int size) const;

    const ApertureShape& shape() const { return shape_; }

private:
    ApertureShape shape_;
    std::vector<std::array<double, 2>> outline_;  // counter-clockwise in x, v
    double top_ = -1, bottom_ = 1, area_ = 0, reach_ = 1, narrow_ = 1;
    bool symmetric_ = true;
    Edges At(double v) const {
        const double f = (std::clamp(v, top_, bottom_) - top_) * per_step_;
        const int i = std::min(int(f), rows_ - 1);
        const Edges& a = integral_[size_t(i)];
        const Edges& b = integral_[size_t(i) + 1];
        const double t = f - i;
        return {a.left + t * (b.left - a.left), a.right + t * (b.right - a.right)};
    }
    // The integrals at rows_ + 1 heights a step apart, top to bottom.
    std::vector<Edges> integral_;
    Edges total_{0, 0};
    int rows_ = 1;
    double per_step_ = 1;
};

}  // namespace dcli::lens
