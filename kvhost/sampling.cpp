// "PF Sampling8 Suite" 1 and "PF SamplingFloat Suite" 1: SampleAt.
//
// Bilinear interpolation where whole Fixed numbers lie on pixel centres
// (x = 0 is the centre of column 0), clamped at the edges: a position
// outside the world reads its nearest edge pixels. 8-bit results are
// rounded to nearest from the exact interpolation.
//
// Called for every output pixel from every row thread: no lock, no
// allocation, no shared counter; the fault switch costs one relaxed load
// when it is not armed.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvhost/services.h"

namespace kvhost {
namespace {

// The four pixels around a position, and its fractions in 1/65536.
struct Taps {
    const uint8_t* row0;
    const uint8_t* row1;
    int x0, x1;
    uint32_t fx, fy;
};

inline Taps TapsAt(const WorldView& v, kv::Fixed x, kv::Fixed y) {
    Taps t;
    const int ix = x >> 16, iy = y >> 16;  // floor, also below zero
    t.fx = uint32_t(x) & 0xFFFF;
    t.fy = uint32_t(y) & 0xFFFF;
    t.x0 = std::clamp(ix, 0, v.width - 1);
    t.x1 = std::clamp(ix + 1, 0, v.width - 1);
    const int y0 = std::clamp(iy, 0, v.height - 1);
    const int y1 = std::clamp(iy + 1, 0, v.height - 1);
    t.row0 = v.data + size_t(y0) * v.row_bytes;
    t.row1 = v.data + size_t(y1) * v.row_bytes;
    return t;
}

inline int32_t Enter(void* ref, const kv::SampleRequest* req, const void* out, uint32_t format,
                     WorldView* v) {
    if (!ref) return kErrHost;
    Host& h = HostServices::Of(ref);
    if (HostServices::SampleFaultArmed(h))
        if (int32_t err = HostServices::SampleFault(h)) return err;
    if (!req || !out) return kErrHost;
    *v = ViewOf(req->source);
    if (!v->valid || v->format != format || v->width <= 0 || v->height <= 0) return kErrHost;
    return 0;
}

// a + w (b - a): exactly a when w is 0 or b equals a.
inline float Lerp(float a, float b, float w) { return a + w * (b - a); }

// In single precision: the across step is exact (8-bit values, 16-bit
// fractions), the down step within 2^-16 of a level, then rounded half up.
int32_t Sample8(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req,
                kv::Pixel8* out) {
    WorldView v;
    if (int32_t err = Enter(ref, req, out, kv::kFormat8, &v)) return err;
    const Taps t = TapsAt(v, x, y);
    const uint8_t* a = t.row0 + size_t(t.x0) * 4;
    const uint8_t* b = t.row0 + size_t(t.x1) * 4;
    const uint8_t* c = t.row1 + size_t(t.x0) * 4;
    const uint8_t* d = t.row1 + size_t(t.x1) * 4;
    const float wx = float(t.fx) * (1.0f / 65536.0f), wy = float(t.fy) * (1.0f / 65536.0f);
#if defined(__SSE2__)
    // The four channels at once: widen to floats, interpolate, round, narrow.
    const __m128i zero = _mm_setzero_si128();
    auto widen = [zero](const uint8_t* p) {
        int32_t bytes;
        std::memcpy(&bytes, p, 4);
        return _mm_cvtepi32_ps(
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero));
    };
    const __m128 pa = widen(a), pb = widen(b), pc = widen(c), pd = widen(d);
    const __m128 vx = _mm_set1_ps(wx), vy = _mm_set1_ps(wy);
    const __m128 top = _mm_add_ps(pa, _mm_mul_ps(vx, _mm_sub_ps(pb, pa)));
    const __m128 bottom = _mm_add_ps(pc, _mm_mul_ps(vx, _mm_sub_ps(pd, pc)));
    const __m128 mixed = _mm_add_ps(_mm_add_ps(top, _mm_mul_ps(vy, _mm_sub_ps(bottom, top))),
                                    _mm_set1_ps(0.5f));
    const __m128i n = _mm_cvttps_epi32(mixed);
    const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(n, n), zero));
    std::memcpy(out, &packed, 4);
#else
    uint8_t r[4];
    for (int k = 0; k < 4; ++k) {
        const float top = Lerp(float(a[k]), float(b[k]), wx);
        const float bottom = Lerp(float(c[k]), float(d[k]), wx);
        r[k] = uint8_t(int(Lerp(top, bottom, wy) + 0.5f));
    }
    std::memcpy(out, r, 4);
#endif
    return 0;
}

int32_t SampleF(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req,
                kv::PixelF* out) {
    WorldView v;
    if (int32_t err = Enter(ref, req, out, kv::kFormat32, &v)) return err;
    const Taps t = TapsAt(v, x, y);
    const float* a = reinterpret_cast<const float*>(t.row0) + size_t(t.x0) * 4;
    const float* b = reinterpret_cast<const float*>(t.row0) + size_t(t.x1) * 4;
    const float* c = reinterpret_cast<const float*>(t.row1) + size_t(t.x0) * 4;
    const float* d = reinterpret_cast<const float*>(t.row1) + size_t(t.x1) * 4;
    // A zero fraction reads one pixel only, so that a neighbour's inf or
    // NaN cannot leak into an exact centre.
    if (t.fx == 0) b = a, d = c;
    if (t.fy == 0) c = a, d = b;
    const float wx = float(t.fx) * (1.0f / 65536.0f), wy = float(t.fy) * (1.0f / 65536.0f);
    float r[4];
    for (int k = 0; k < 4; ++k) r[k] = Lerp(Lerp(a[k], b[k], wx), Lerp(c[k], d[k], wx), wy);
    *out = {r[0], r[1], r[2], r[3]};
    return 0;
}

kv::Sampling8Suite MakeSampling8() {
    kv::Sampling8Suite s{};
    s.sample_at = Sample8;
    return s;
}
kv::SamplingFloatSuite MakeSamplingF() {
    kv::SamplingFloatSuite s{};
    s.sample_at = SampleF;
    return s;
}
const kv::Sampling8Suite kSampling8 = MakeSampling8();
const kv::SamplingFloatSuite kSamplingF = MakeSamplingF();

}  // namespace

void Host::FailSampleAt(int64_t nth, int32_t code) {
    sample_fail_nth_.store(0, std::memory_order_relaxed);
    sample_calls_.store(0, std::memory_order_relaxed);
    sample_fail_code_.store(code, std::memory_order_relaxed);
    sample_fail_nth_.store(nth, std::memory_order_relaxed);
}

void HostServices::InstallSampling(Host& h) {
    h.RegisterSuite(kv::kSampling8Suite, kv::kSuiteVersion1, &kSampling8);
    h.RegisterSuite(kv::kSamplingFloatSuite, kv::kSuiteVersion1, &kSamplingF);
}

}  // namespace kvhost
