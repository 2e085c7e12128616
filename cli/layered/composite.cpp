#include "cli/layered/composite.h"

#include <stdexcept>

#include "cli/layered/float4.h"
#include "threads/pool.h"

namespace dcli::layered {
namespace {

static_assert(sizeof(kv::PixelF) == sizeof(Float4));

inline bool Empty(const Float4& v) { return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f && v[3] == 0.f; }

// `small` read into `large` at (ox, oy), pixel by pixel, rows on the pool:
// op(small's pixel, large's pixel) writes the latter.
template <typename Op>
void Over(const kvhost::Image& small, kvhost::Image& large, int threads, int ox, int oy, Op op) {
    if (small.bits() != 32 || large.bits() != 32 || ox < 0 || oy < 0 || small.width() > large.width() - ox ||
        small.height() > large.height() - oy)
        throw std::invalid_argument("over takes two float pictures, one wholly inside the other");
    const int w = small.width();
    threads::ParallelFor(
        small.height(),
        [&](int64_t y) {
            const kv::PixelF* s = small.pixel<kv::PixelF>(0, int(y));
            kv::PixelF* l = large.pixel<kv::PixelF>(ox, oy + int(y));
            for (int x = 0; x < w; ++x) op(s + x, l + x);
        },
        threads::ForPixels(threads, int64_t(w) * small.height()));
}

}  // namespace

void CompositeOver(const kvhost::Image& front, kvhost::Image& behind, int threads, int ox, int oy) {
    Over(front, behind, threads, ox, oy, [](const kv::PixelF* f, kv::PixelF* b) {
        const Float4 fv = Load4(f);
        if (Empty(fv)) return;  // most of a blurred layer: behind stays, unread
        Store4(b, fv + (1.f - fv[0]) * Load4(b));  // alpha comes first
    });
}

void CompositeUnder(const kvhost::Image& behind, kvhost::Image& front, int threads, int ox, int oy) {
    Over(behind, front, threads, ox, oy, [](const kv::PixelF* b, kv::PixelF* f) {
        const Float4 fv = Load4(f);
        if (fv[0] >= 1.f) return;  // opaque in front: nothing behind shows
        const Float4 bv = Load4(b);
        if (Empty(bv)) return;
        Store4(f, fv + (1.f - fv[0]) * bv);
    });
}

}  // namespace dcli::layered
