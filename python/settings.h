// What a render from Python is asked to do, by the names of the command's
// options (focal_plane for --focal-plane ...), checked before any frame is
// touched: a bad value is a usage Error naming its argument, in the
// command's words.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kvhost/kvhost.h"

namespace dcli {
struct LensSettings;
}

namespace dpy {

// A camera for the lens renderer (the command's own, not the effect), as
// its options name it (--fstop, --focal-length, --sensor-width, --aperture,
// --focus-distance, --depth-unit). Lengths in millimetres, the focus
// distance in depth units.
struct Lens {
    double fstop = 0;
    double focal_length = 0;
    double sensor_width = 36;
    std::string aperture = "disc";
    std::optional<double> focus_distance;  // empty: the focal plane's
    std::string depth_unit = "m";
    // As `render --lens` takes these options (ParseLens): the aperture's
    // shape made, or its image read, once.
    std::shared_ptr<const dcli::LensSettings> parsed;
};
// A usage Error naming the first bad field.
void CheckLens(const Lens& lens);
// CheckLens, then `parsed` made; an aperture the command refuses is a usage
// Error naming "aperture".
void ParseLens(Lens& lens);
std::string Described(const Lens& lens);  // Lens(fstop=1.4, ...)

// The four sliders. Without a thickness the command's rule chooses one
// (thickness.h).
struct Sliders {
    double focal_plane = 0;
    double max_radius = 0;
    std::optional<double> thickness;
    double bias = 50;
};

struct Settings {
    Sliders sliders;
    bool layered = false;
    bool empty_far = false;  // with layered: alpha-0 pixels of depth 0 or none are empty
    std::optional<Lens> lens;
    std::string scale = "1";  // "1", "1/2" or "1/4", as --scale
    int threads = 0;          // 0: every core
    int bits = 0;             // 0: by the image and the result; 8 or 32 force a path
    bool keep_nonfinite = false;
};

// Every slider a number, scale, bits and threads among the command's
// values, and the combinations the command takes. The sliders' ranges are
// the effect's, checked when they are handed to it (Session::SetSlider).
void CheckSettings(const Settings& s);

// A number as the command shows it in a message ("0.5", "nan", "1e+07").
std::string Shown(double v);

// "1", "1/2" or "1/4" for a scale given as a number or as that text; a
// usage Error naming "scale" for anything else.
std::string ScaleText(double scale);
std::string ScaleText(const std::string& scale);

}  // namespace dpy
