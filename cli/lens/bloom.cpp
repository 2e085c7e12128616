#include "cli/lens/bloom.h"

#include <algorithm>

#include "threads/pool.h"

namespace dcli::lens {

namespace {

void Bloom(kv::PixelF& p, double threshold, double gain) {
    const float a = p.alpha;
    if (!(a > 0.f)) return;
    const double m = std::max({p.red, p.green, p.blue}) / double(a);
    if (!(m > threshold)) return;
    const float k = float(1.0 + gain * (m - threshold) / m);
    p.red *= k, p.green *= k, p.blue *= k;
}

}  // namespace

void ApplyBloom(kvhost::Image& frame, double threshold, double gain, int threads) {
    threads::ParallelFor(
        frame.height(),
        [&](int64_t y) {
            kv::PixelF* p = frame.pixel<kv::PixelF>(0, int(y));
            for (int x = 0; x < frame.width(); ++x) Bloom(p[x], threshold, gain);
        },
        threads::ForPixels(threads, int64_t(frame.width()) * frame.height()));
}

void ApplyBloom(std::span<kv::PixelF> samples, double threshold, double gain) {
    for (kv::PixelF& p : samples) Bloom(p, threshold, gain);
}

}  // namespace dcli::lens
