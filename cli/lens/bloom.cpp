/*
 * Brightens the colour of pixels above a threshold in place, each from its own values alone, so
 * rows can run in any order.
 */
#include "cli/lens/bloom.h"

#include <algorithm>

#include "threads/pool.h"

namespace dcli::lens {

void ApplyBloom(kvhost::Image& frame, double threshold, double gain, int threads) {
    threads::ParallelFor(
        frame.height(),
        [&](int64_t y) {
            kv::PixelF* p = frame.pixel<kv::PixelF>(0, int(y));
            for (int x = 0; x < frame.width(); ++x) {
                const float a = p[x].alpha;
                if (!(a > 0.f)) continue;
                // Alpha is divided out only for the test: premultiplied red 0.5 at alpha 0.5
                // counts as 1.0.
                const double m = std::max({p[x].red, p[x].green, p[x].blue}) / double(a);
                if (!(m > threshold)) continue;
                const float k = float(1.0 + gain * (m - threshold) / m);
                p[x].red *= k, p[x].green *= k, p[x].blue *= k;
            }
        },
        threads::ForPixels(threads, int64_t(frame.width()) * frame.height()));
}

}  // namespace dcli::lens
