#include "cli/layered/composite.h"

#include <stdexcept>

#include "cli/layered/float4.h"
#include "kvhost/thread_pool.h"

namespace dcli::layered {

void CompositeOver(const kvhost::Image& front, kvhost::Image& behind, int threads, int ox, int oy) {
    if (front.bits() != 32 || behind.bits() != 32 || ox < 0 || oy < 0 ||
        front.width() > behind.width() - ox || front.height() > behind.height() - oy)
        throw std::invalid_argument("over takes two float pictures, the front inside the behind");
    const int w = front.width();
    kvhost::ParallelFor(
        front.height(),
        [&](int64_t y) {
            const kv::PixelF* f = front.pixel<kv::PixelF>(0, int(y));
            kv::PixelF* b = behind.pixel<kv::PixelF>(ox, oy + int(y));
            static_assert(sizeof(kv::PixelF) == sizeof(Float4));
            for (int x = 0; x < w; ++x) {
                const Float4 fv = Load4(f + x);
                // Most of a blurred layer is empty: behind stays, unread.
                if (fv[0] == 0.f && fv[1] == 0.f && fv[2] == 0.f && fv[3] == 0.f) continue;
                Store4(b + x, fv + (1.f - fv[0]) * Load4(b + x));  // alpha comes first
            }
        },
        kvhost::ThreadsForPixels(threads, int64_t(w) * front.height()));
}

void CompositeUnder(const kvhost::Image& behind, kvhost::Image& front, int threads, int ox, int oy) {
    if (front.bits() != 32 || behind.bits() != 32 || ox < 0 || oy < 0 ||
        behind.width() > front.width() - ox || behind.height() > front.height() - oy)
        throw std::invalid_argument("under takes two float pictures, the behind inside the front");
    const int w = behind.width();
    kvhost::ParallelFor(
        behind.height(),
        [&](int64_t y) {
            const kv::PixelF* b = behind.pixel<kv::PixelF>(0, int(y));
            kv::PixelF* f = front.pixel<kv::PixelF>(ox, oy + int(y));
            for (int x = 0; x < w; ++x) {
                const Float4 fv = Load4(f + x);
                if (fv[0] >= 1.f) continue;  // opaque in front: nothing behind shows
                const Float4 bv = Load4(b + x);
                if (bv[0] == 0.f && bv[1] == 0.f && bv[2] == 0.f && bv[3] == 0.f) continue;
                Store4(f + x, fv + (1.f - fv[0]) * bv);
            }
        },
        kvhost::ThreadsForPixels(threads, int64_t(w) * behind.height()));
}

}  // namespace dcli::layered
