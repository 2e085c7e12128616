// The viewer's focus map, what its overlay tints: each pixel's focus class
// (in front of the focal plane, in focus, or behind it) and how much the
// effect blurs it. One function makes the map from the depth; a layered
// render's map is its depth layers' kinds instead, and the overlay does not
// change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/codecs/raster.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/run/layered_view.h"
#include "cli/view/raster_answers.h"
#include "cli/view/settings.h"

namespace dcli {

enum class FocusClass : uint8_t { Near = 0, InFocus = 1, Far = 2 };

struct FocusMap {
    int width = 0, height = 0;
    std::vector<FocusClass> focus;  // width * height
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
FocusMap FocusMapOf(const Picture& pic, const ViewSettings& s);

// The depth layer a layered render put each pixel of `window` in (the
// view's data window, within the canvas): the class of its slice's kind,
// and as its amount the slice's largest radius over the maximum, so that
// each layer has a tint of its own. Empty pixels are in focus.
FocusMap FocusMapOfDepthLayers(const LayeredView& view, const Box& window, float max_radius);

// Each depth layer of a layered render as the overlay tints it, for the
// legend: its kind, depths, radii and pixels, and its tint (RGBA, 0..255).
std::string DepthLayersLegendJson(const LayeredView& view, float max_radius);

// The map over the ask as RGBA tints: near blue, in focus green, far
// orange, near and far the more opaque the more they are blurred.
Raster OverlayRaster(const FocusMap& m, const RasterAsk& a);

// The tint of a class and amount (RGBA, colour associated with alpha).
std::array<uint8_t, 4> TintOf(FocusClass cls, uint8_t amount);

}  // namespace dcli
