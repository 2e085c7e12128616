#include "cli/frames/nonfinite.h"

#include <cmath>

namespace dcli {

size_t ClearNonFinite(kvhost::Image& image, bool replace) {
    if (image.bits() != 32) return 0;
    size_t found = 0;
    for (int y = 0; y < image.height(); ++y) {
        float* s = reinterpret_cast<float*>(image.row(y));
        for (int i = 0, n = image.width() * 4; i < n; ++i) {
            if (std::isfinite(s[i])) continue;
            ++found;
            if (replace) s[i] = 0.f;
        }
    }
    return found;
}

}  // namespace dcli
