/*
 * Picks a render's thickness, reading the frame's depths only when none is given.
 */
#include "python/thickness.h"

#include "cli/thickness/thickness.h"

namespace dpy {

std::optional<double> DefaultThickness(const Sliders& sliders, const Frames& depth, int64_t frame) {
    // Tests presence, not value: an explicit 0 is returned as it stands.
    if (sliders.thickness) return sliders.thickness;
    return dcli::DefaultThickness(DepthValues(depth, frame, 0), sliders.focal_plane);
}

}  // namespace dpy
