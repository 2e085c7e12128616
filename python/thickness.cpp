#include "python/thickness.h"

namespace dpy {

std::optional<double> DefaultThickness(const Sliders& /*sliders*/, const Frames& /*depth*/, int64_t /*frame*/) {
    return std::nullopt;
}

}  // namespace dpy
