// What a render from Python is asked to do, by the names of the command's
// options (focal_plane for --focal-plane ...), checked before any frame is
// touched: a bad value is a usage Error naming its argument, in the
// command's words.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvhost/kvhost.h"

namespace dpy {

// A camera for the lens renderer, as the command's options name it
// (--fstop, --focal-length, --sensor-width, --focus-distance, --depth-unit,
// --aperture, --squeeze, --bloom). Lengths in millimetres, the focus
// distance in the depth's unit.
struct Lens {
    double fstop = 0;
    double focal_length = 0;
    double sensor_width = 36;
    std::optional<double> focus_distance;  // empty: none given (the lens then refuses to render)
    std::string depth_unit = "m";
    // The aperture: a shape by name ("disc", "blades:N[,rotation][,roundness]"),
    // or a picture of any shape and colour (red, green, blue weights, row-major).
    std::string aperture = "disc";
    int aperture_width = 0, aperture_height = 0;  // 0: the shape by name
    std::vector<std::array<float, 3>> aperture_pixels;
    double squeeze = 1;
    std::optional<std::pair<double, double>> bloom;  // threshold, gain
};
// A usage Error naming the first bad field.
void CheckLens(const Lens& lens);
std::string Described(const Lens& lens);  // Lens(fstop=1.4, ...)

// The four sliders. The focal plane and the radius are the effect's alone
// (empty with a lens, which focuses by its own distance; a lens takes the
// radius as the largest CoC when one is given). Without a thickness the
// command's rule chooses one (thickness.h).
struct Sliders {
    std::optional<double> focal_plane;
    std::optional<double> max_radius;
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
// values, and the combinations the command takes (the effect's focal plane
// and radius given without a lens, its focal plane and thickness not with
// one). The sliders' ranges are the effect's, checked when they are handed
// to it (Session::SetSlider).
void CheckSettings(const Settings& s);

// A number as the command shows it in a message ("0.5", "nan", "1e+07").
std::string Shown(double v);

// "1", "1/2" or "1/4" for a scale given as a number or as that text; a
// usage Error naming "scale" for anything else.
std::string ScaleText(double scale);
std::string ScaleText(const std::string& scale);

}  // namespace dpy
