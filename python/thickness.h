// The thickness of a render that names none.
#pragma once

#include <optional>

#include "python/arrays.h"
#include "python/settings.h"

namespace dpy {

// The thickness given, else the command's rule for one not given
// (cli/thickness), from the frame's depths about the focal plane; empty
// where the frame has no finite depth (the effect's own default then).
std::optional<double> DefaultThickness(const Sliders& sliders, const Frames& depth, int64_t frame);

}  // namespace dpy
