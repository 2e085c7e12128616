#include "python/thickness.h"

#include "cli/thickness/thickness.h"

namespace dpy {

std::optional<double> DefaultThickness(const Sliders& sliders, const Frames& depth, int64_t frame) {
    if (sliders.thickness) return sliders.thickness;
    if (!sliders.focal_plane) return std::nullopt;  // the lens's: no effect renders
    return dcli::DefaultThickness(DepthValues(depth, frame, 0), *sliders.focal_plane);
}

}  // namespace dpy
