#include "cli/exr/core/samples.h"

#include <cmath>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dcli::exr {

namespace {

template <std::endian E>
void HalvesByImath(const float* from, size_t stride, size_t n, uint8_t* to) {
    for (size_t i = 0; i < n; ++i, to += 2) samples::Store16<E>(to, Imath::half(from[i * stride]).bits());
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// The processor's conversion rounds to nearest even as Imath does, to the
// bit, for every float but a signalling NaN, which it quiets: NaNs keep
// Imath's way, so a NaN passed through (--keep-nonfinite) keeps its bits.
template <std::endian E>
[[gnu::target("f16c")]] void HalvesByF16c(const float* from, size_t stride, size_t n, uint8_t* to) {
    for (size_t i = 0; i < n; ++i, to += 2) {
        const float f = from[i * stride];
        const uint16_t h = std::isnan(f) ? Imath::half(f).bits()
                                         : uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        samples::Store16<E>(to, h);
    }
}

bool HasF16c() {
    static const bool has = __builtin_cpu_supports("f16c");
    return has;
}
#endif

}  // namespace

template <std::endian E>
void FloatsToHalves(const float* from, size_t stride, size_t n, uint8_t* to) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    if (HasF16c()) return HalvesByF16c<E>(from, stride, n, to);
#endif
    HalvesByImath<E>(from, stride, n, to);
}

template void FloatsToHalves<std::endian::little>(const float*, size_t, size_t, uint8_t*);
template void FloatsToHalves<std::endian::big>(const float*, size_t, size_t, uint8_t*);

}  // namespace dcli::exr
