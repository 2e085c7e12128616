// The focal-plane thickness a render takes when none is given. The effect
// keeps its own rule that thickness 0 blurs every pixel by the full radius,
// the focal plane too; a user who gives only a focal plane (or a click) and
// a radius expects that plane sharp and the blur to grow away from it, as
// in every other defocus tool. So the command, the viewer and the farm pick
// a thickness from the depths of one frame of the shot, by this rule:
//
//   T = the distance from the focal plane within which the nearest 15 % of
//       the frame's finite depths lie (the 15th percentile of |depth - F|),
//       but never less than a twentieth of the focal plane's distance from
//       0 (|F| / 20), nor than 0.01,
//
// rounded to three significant digits (the value printed is the value
// used), and at most the slider's valid maximum. Pixels within T of the
// plane are sharp, the blur ramps up to 2T and is full beyond. The
// percentile follows the depths around the focal plane whatever the depth
// units, and is untouched by a far background (a sky at 400, a clip plane)
// that covers half the frame; the floors keep a plane that fills the frame
// (a wall in focus) sharp with the detail on it, and the pixel a click
// picked sharp although the readout gives its depth to two decimals.
//
// One value for a whole shot, so that chunks of it render the bytes of one
// run: the caller finds it once, on one frame (the command: the frame
// --focus-at focuses on, else the shot's first frame on disk) and hands it
// to every frame.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

namespace dcli {

// The thickness for focal plane `focal_plane` over a frame's depths (any
// order; NaN and infinities are not depths and are left out). Nullopt
// when the focal plane is not finite or no depth is.
std::optional<double> DefaultThickness(std::span<const float> depths, double focal_plane);

// A thickness as the command line takes it back: the shortest decimal
// that reads as `thickness` (what DefaultThickness returns reads back
// exactly).
std::string ThicknessText(double thickness);

// The smallest and largest finite depth; nullopt when no depth is finite.
std::optional<std::pair<float, float>> FiniteDepthRange(std::span<const float> depths);

}  // namespace dcli
