/*
 * Checks lens and render settings before any rendering, turning a bad value into a usage error
 * that carries the Python argument's name. Single values are checked first, then the combinations
 * that cannot go together. Scales are reduced to one of three texts, which lets later checks
 * compare strings. Slider values are only required to be finite here; their ranges are checked
 * when they are handed to the effect.
 */
#include "python/settings.h"

#include <cmath>
#include <cstdio>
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
    static const char* const units[] = {"m", "cm", "mm", "km", "in", "ft"};
    bool known = false;
    for (const char* u : units) known = known || lens.depth_unit == u;
    if (!known) throw UsageError("depth_unit", "\"" + lens.depth_unit + "\" is not m, cm, mm, km, in or ft");
    if (lens.aperture.empty()) throw UsageError("aperture", "is empty: \"disc\", \"blades:N[,rotation][,roundness]\" or an image");
}

// Runs the lens through the command's own argument parser by writing its numbers out as text, and
// keeps the result in `lens.parsed`. `CheckLens` goes first so that plain range errors name the
// Python argument, not a command option.
void ParseLens(Lens& lens) {
    CheckLens(lens);
    auto text = [](double v) {
        char t[40];
        // Seventeen significant digits bring a double back exactly when parsed; the longest such
        // text is 24 characters, well inside the buffer.
        std::snprintf(t, sizeof t, "%.17g", v);
        return std::string(t);
    };
    dcli::LensArgs a;
    a.on = true;
    a.fstop = text(lens.fstop), a.focal_length = text(lens.focal_length), a.sensor_width = text(lens.sensor_width);
    if (lens.focus_distance) a.focus_distance = text(*lens.focus_distance);
    a.depth_unit = lens.depth_unit;
    a.aperture = lens.aperture == "disc" ? "" : lens.aperture;
    try {
        lens.parsed = std::make_shared<const dcli::LensSettings>(dcli::ParseLensArgs(a));
    } catch (const dcli::Error& e) {
        // The command names its option: here it is the argument.
        const std::string said = e.what();
        // The prefix is 12 characters long, so `substr(12)` leaves just the reason; errors about
        // other options pass through unchanged.
        if (said.rfind("--aperture: ", 0) == 0) throw UsageError("aperture", said.substr(12));
        throw;
    }
}

std::string Described(const Lens& l) {
    std::string s = "Lens(fstop=" + Shown(l.fstop) + ", focal_length=" + Shown(l.focal_length) +
                    ", sensor_width=" + Shown(l.sensor_width) + ", aperture='" + l.aperture + "'";
    if (l.focus_distance) s += ", focus_distance=" + Shown(*l.focus_distance);
    return s + ", depth_unit='" + l.depth_unit + "')";
}

void CheckSettings(const Settings& s) {
    Finite("focal_plane", s.sliders.focal_plane);
    Finite("max_radius", s.sliders.max_radius);
    if (s.sliders.thickness) Finite("thickness", *s.sliders.thickness);
    Finite("bias", s.sliders.bias);
    // Called only for its throw; past this point the scale is one of the three accepted texts, so
    // the `!= "1"` tests below mean a half or a quarter.
    ScaleText(s.scale);
    if (s.bits != 0 && s.bits != 8 && s.bits != 32) throw UsageError("bits", std::to_string(s.bits) + " is not 8 or 32");
    if (s.threads < 0 || s.threads > 4096)
        throw UsageError("threads", std::to_string(s.threads) + " is outside 0 to 4096");
    if (s.empty_far && !s.layered) throw UsageError("empty_far", "goes with layered=True");
    if (s.layered) {
        if (s.bits == 8) throw UsageError("layered", "works on the float path: leave out bits=8");
        if (s.scale != "1") throw UsageError("layered", "renders at full scale: leave out scale");
    }
    if (s.lens) {
        CheckLens(*s.lens);
        if (s.layered) throw UsageError("lens", "and layered are two renderers: give one");
        if (s.bits == 8) throw UsageError("lens", "works on the float path: leave out bits=8");
        if (s.scale != "1") throw UsageError("lens", "renders at full scale: leave out scale");
        if (s.empty_far) throw UsageError("empty_far", "goes with layered=True");
    }
}

std::string ScaleText(double scale) {
    // Exact comparison works because 1, 0.5 and 0.25 have exact binary forms; 0.3 or NaN matches
    // none of them and is refused.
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
