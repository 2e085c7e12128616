// What the overlay tints: each pixel in front of the focal plane, in focus,
// or behind it, and how much the effect blurs it. One function makes the
// map, so that another source of it (layers of a render mode) can take its
// place without the overlay changing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/codecs/raster.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/run/layered_view.h"
#include "cli/view/picture.h"
#include "cli/view/settings.h"

namespace dcli {

enum class FocusClass : uint8_t { Near = 0, InFocus = 1, Far = 2 };

struct ClassMap {
    int width = 0, height = 0;
    std::vector<FocusClass> cls;   // width * height
    std::vector<uint8_t> amount;   // 0..255: the blur amount, 255 the maximum radius
};

// The blur amount the effect gives a depth for the sliders at `frame`
// (docs/design.md, "Depth -> amount -> radius"): 0 within the thickness of
// the focal plane, the bias curve up to twice the thickness, 1 beyond and
// for a depth that is not a number.
double BlurAmountAt(float depth, const ViewSettings& s);

// The map of `pic` for the sliders of `s` at its frame. With a maximum
// radius of 0, no depth, or a picture too small to blur, every pixel is in
// focus: the output is the input.
ClassMap FocusClasses(const Picture& pic, const ViewSettings& s);

// The layer a layered render put each pixel of `window` in (the view's data
// window, within the canvas): the class of its slice, and as its amount
// the slice's largest radius over the maximum, so that each layer has a
// tint of its own (LayerTints). Empty pixels are in focus.
ClassMap ClassesOfLayers(const LayeredView& view, const Box& window, float max_radius);

// Each layer of a layered render as the overlay tints it, for the legend:
// its kind, depths, radii and pixels, and its tint (RGBA, 0..255).
std::string LayerLegendJson(const LayeredView& view, float max_radius);

// The map over the ask as RGBA tints: near blue, in focus green, far
// orange, near and far the more opaque the more they are blurred.
Raster OverlayRaster(const ClassMap& m, const PictureAsk& a);

// The tint of a class and amount (RGBA, colour associated with alpha).
std::array<uint8_t, 4> TintOf(FocusClass cls, uint8_t amount);

}  // namespace dcli
