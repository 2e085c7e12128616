#include "cli/frames/nonfinite.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace dcli {

size_t ClearNonFinite(kvhost::Image& image, bool replace) {
    if (image.bits() != 32) return 0;
    size_t found = 0;
    for (int y = 0; y < image.height(); ++y) {
        float* s = reinterpret_cast<float*>(image.row(y));
        const int n = image.width() * 4;
        // Counted without a branch (the compiler's vector loop: every frame
        // read goes through here, and rows with a NaN are rare), then
        // replaced where there are any.
        size_t bad = 0;
        for (int i = 0; i < n; ++i) bad += (std::bit_cast<uint32_t>(s[i]) & 0x7f800000u) == 0x7f800000u;
        if (bad && replace)
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(s[i])) s[i] = 0.f;
        found += bad;
    }
    return found;
}

}  // namespace dcli
