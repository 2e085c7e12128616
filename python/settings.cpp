#include "python/settings.h"

#include <cmath>
#include <sstream>

#include "cli/base/error.h"
#include "cli/run/lens_args.h"

namespace dpy {
namespace {

using dcli::UsageError;

void Finite(const char* name, double v) {
    if (!std::isfinite(v)) throw UsageError(name, Shown(v) + " is not a number");
}

void Positive(const char* name, double v) {
    Finite(name, v);
    if (!(v > 0)) throw UsageError(name, Shown(v) + " is not above 0");
}

}  // namespace

std::string Shown(double v) {
    std::ostringstream o;
    o << v;
    return o.str();
}

void CheckLens(const Lens& lens) {
    Positive("fstop", lens.fstop);
    Positive("focal_length", lens.focal_length);
    Positive("sensor_width", lens.sensor_width);
    if (lens.focus_distance) Positive("focus_distance", *lens.focus_distance);
    if (dcli::MetresPerUnit(lens.depth_unit) == 0.0)
        throw UsageError("depth_unit", "\"" + lens.depth_unit + "\" is none of " + dcli::DepthUnitNames());
    Positive("squeeze", lens.squeeze);
    if (lens.bloom && !(lens.bloom->first > 0 && std::isfinite(lens.bloom->first) && lens.bloom->second >= 0 &&
                        std::isfinite(lens.bloom->second)))
        throw UsageError("bloom", "(" + Shown(lens.bloom->first) + ", " + Shown(lens.bloom->second) +
                                      ") is not (threshold, gain), the threshold above 0, the gain 0 or more");
}

std::string Described(const Lens& l) {
    std::string s = "Lens(fstop=" + Shown(l.fstop) + ", focal_length=" + Shown(l.focal_length);
    if (l.focus_distance) s += ", focus_distance=" + Shown(*l.focus_distance);
    s += ", sensor_width=" + Shown(l.sensor_width) + ", depth_unit='" + l.depth_unit + "', aperture=";
    s += l.aperture_width ? "<" + std::to_string(l.aperture_width) + "x" + std::to_string(l.aperture_height) +
                                " image>"
                          : "'" + l.aperture + "'";
    if (l.squeeze != 1) s += ", squeeze=" + Shown(l.squeeze);
    if (l.bloom) s += ", bloom=(" + Shown(l.bloom->first) + ", " + Shown(l.bloom->second) + ")";
    return s + ")";
}

void CheckSettings(const Settings& s) {
    if (s.lens) {
        if (s.sliders.focal_plane) throw UsageError("focal_plane", "is the effect's; the lens focuses by its focus_distance");
        if (s.sliders.thickness) throw UsageError("thickness", "is the effect's; the lens focuses by its focus_distance");
        if (s.layered) throw UsageError("layered", "and lens are two renderers: give one");
        if (s.bits == 8) throw UsageError("lens", "works on the float path: leave out bits=8");
        if (s.scale != "1") throw UsageError("lens", "renders at full scale: leave out scale");
        if (!s.lens->focus_distance)
            throw UsageError("focus_distance", "the lens needs the distance in focus, in the depth's unit");
    }
    if (s.sliders.focal_plane) Finite("focal_plane", *s.sliders.focal_plane);
    if (s.sliders.max_radius) Finite("max_radius", *s.sliders.max_radius);
    if (s.sliders.thickness) Finite("thickness", *s.sliders.thickness);
    Finite("bias", s.sliders.bias);
    ScaleText(s.scale);
    if (s.bits != 0 && s.bits != 8 && s.bits != 32) throw UsageError("bits", std::to_string(s.bits) + " is not 8 or 32");
    if (s.threads < 0 || s.threads > 4096)
        throw UsageError("threads", std::to_string(s.threads) + " is outside 0 to 4096");
    if (s.empty_far && !s.layered) throw UsageError("empty_far", "goes with layered=True");
    if (s.layered) {
        if (s.bits == 8) throw UsageError("layered", "works on the float path: leave out bits=8");
        if (s.scale != "1") throw UsageError("layered", "renders at full scale: leave out scale");
    }
    if (s.lens) CheckLens(*s.lens);
}

std::string ScaleText(double scale) {
    if (scale == 1) return "1";
    if (scale == 0.5) return "1/2";
    if (scale == 0.25) return "1/4";
    throw UsageError("scale", Shown(scale) + " is not 1, 1/2 or 1/4");
}

std::string ScaleText(const std::string& scale) {
    if (scale == "1" || scale == "1/2" || scale == "1/4") return scale;
    throw UsageError("scale", "\"" + scale + "\" is not 1, 1/2 or 1/4");
}

}  // namespace dpy
