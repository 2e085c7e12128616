/*
 * Checks a lens and reduces it to the constants CocLaw::Signed needs, so that each depth costs one
 * division.
 */
#include "cli/lens/coc.h"

#include <stdexcept>

namespace dcli::lens {

CocLaw::CocLaw(const ThinLens& l, int width_px) {
    if (!(l.focal_length_mm > 0.0 && std::isfinite(l.focal_length_mm)))
        throw std::invalid_argument("the focal length is a number above 0");
    if (!(l.fstop > 0.0 && std::isfinite(l.fstop))) throw std::invalid_argument("the f-stop is a number above 0");
    if (!(l.sensor_width_mm > 0.0 && std::isfinite(l.sensor_width_mm)))
        throw std::invalid_argument("the sensor width is a number above 0");
    // Infinity passes here, unlike in the other checks: k_over_s_ is then 0 and every finite depth
    // counts as in front of the focus.
    if (!(l.focus_distance > 0.0)) throw std::invalid_argument("the focus distance is a number above 0");
    if (!(l.metres_per_unit > 0.0 && std::isfinite(l.metres_per_unit)))
        throw std::invalid_argument("the depth's unit is a length above 0");
    // 50 mm at f/2.8, a 36 mm sensor and 1920 pixels give about 23.8 px m.
    const double f = l.focal_length_mm / 1000.0;
    k_metres_ = f * f / (2.0 * l.fstop) * double(width_px) / (l.sensor_width_mm / 1000.0);
    k_per_unit_ = k_metres_ / l.metres_per_unit;
    k_over_s_ = std::isinf(l.focus_distance) ? 0.0 : k_per_unit_ / l.focus_distance;
}

}  // namespace dcli::lens
