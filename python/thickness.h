// The thickness of a render that names none.
#pragma once

#include <optional>

#include "python/arrays.h"
#include "python/settings.h"

namespace dpy {

// The command's rule for a thickness not given, from the frame's depths
// about the focal plane; empty: the effect's own default, which is what
// the command renders with today when --thickness is not given. (The
// command's rule of a default thickness is called here once it has one.)
std::optional<double> DefaultThickness(const Sliders& sliders, const Frames& depth, int64_t frame);

}  // namespace dpy
