// The blur law of a camera: how large a circle of confusion a point at each
// depth makes, by the thin lens a path tracer uses. Its rays start on the
// aperture, a disc of radius f / (2 N), and meet on the plane of focus at
// distance s (the sensor does not move to focus), so a point at planar depth
// z spreads over a disc of radius
//
//     r = f^2 / (2 N) * (W / sensor) * |1/s - 1/z|   pixels,
//
// f, s, z and the sensor's width in one unit, W the picture's width in
// pixels. Steep in front of the focus, flattening behind it toward
// f^2 / (2 N s) * W / sensor at infinity.
#pragma once

#include <cmath>

namespace dcli::lens {

struct ThinLens {
    double focal_length_mm = 50.0;
    double fstop = 2.8;
    double sensor_width_mm = 36.0;
    double focus_distance = 1.0;  // in the depth's unit
    double metres_per_unit = 1.0;  // the depth's unit, in metres
};

// The signed CoC of each depth: radius in pixels, above 0 behind the plane
// of focus and below 0 in front of it (where the shape is turned).
class CocLaw {
public:
    CocLaw(const ThinLens& lens, int width_px);

    // k(1/s - 1/z), the depth in its unit. Infinity and depths not above 0
    // or NaN (no depth: nothing was hit) lie infinitely far.
    double Signed(double z) const {
        if (!(z > 0.0) || std::isinf(z)) return k_over_s_;
        return k_over_s_ - k_per_unit_ / z;
    }
    // px * m: the law's constant f^2 / (2 N) * W / sensor in metres.
    double k_metres() const { return k_metres_; }
    // The CoC at infinity, the largest behind the focus.
    double at_infinity() const { return k_over_s_; }

private:
    double k_metres_;    // f^2 / (2N) * W / sensor, f in metres: px * m
    double k_per_unit_;  // the same over the depth's unit: px * unit
    double k_over_s_;
};

}  // namespace dcli::lens
