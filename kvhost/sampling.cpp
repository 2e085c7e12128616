// "PF Sampling8 Suite" 1 and "PF SamplingFloat Suite" 1: SampleAt.
//
// Bilinear interpolation where whole Fixed numbers lie on pixel centres
// (x = 0 is the centre of column 0), clamped at the edges: a position
// outside the world reads its nearest edge pixels. 8-bit results take the
// fractions to 1/256 and are rounded to nearest.
//
// Called for every output pixel from every row thread: no lock, no
// allocation, no shared counter; the fault switch costs one relaxed load
// when it is not armed.
#include "kvhost/sampling.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvhost/host_state.h"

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
    if (!ref) return kv::ErrHostService;
    SamplerFaults& f = HostState::Of(ref).sampler;
    if (f.armed())
        if (int32_t err = f.Next()) return err;
    if (!req || !out) return kv::ErrHostService;
    *v = ViewOf(req->source);
    if (!v->valid || v->format != format || v->width <= 0 || v->height <= 0) return kv::ErrHostService;
    return 0;
}

// a + w (b - a): exactly a when w is 0 or b equals a.
inline float Lerp(float a, float b, float w) { return a + w * (b - a); }

// In integers, with the fractions taken to 1/256: across each row exactly
// (a * (256 - wx) + b * wx fits 16 bits), then down the column in 32 bits,
// rounded to nearest. A short dependency chain: this runs for every sample
// of every output pixel.
int32_t Sample8(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req,
                kv::Pixel8* out) {
    WorldView v;
    if (int32_t err = Enter(ref, req, out, kv::kFormat8, &v)) return err;
    const Taps t = TapsAt(v, x, y);
    const uint8_t* a = t.row0 + size_t(t.x0) * 4;
    const uint8_t* b = t.row0 + size_t(t.x1) * 4;
    const uint8_t* c = t.row1 + size_t(t.x0) * 4;
    const uint8_t* d = t.row1 + size_t(t.x1) * 4;
    const int wx = int(t.fx >> 8), wy = int(t.fy >> 8);
#if defined(__SSE2__)
    // Rows a|c and b|d side by side as 16-bit lanes: one multiply-add does
    // the horizontal step of both rows, 32-bit products the vertical one.
    auto load = [](const uint8_t* p) {
        int32_t bytes;
        std::memcpy(&bytes, p, 4);
        return _mm_cvtsi32_si128(bytes);
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i ac = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load(a), load(c)), zero);
    const __m128i bd = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load(b), load(d)), zero);
    const __m128i h = _mm_add_epi16(_mm_mullo_epi16(ac, _mm_set1_epi16(short(256 - wx))),
                                    _mm_mullo_epi16(bd, _mm_set1_epi16(short(wx))));
    const short wt = short(256 - wy), wb = short(wy);
    const __m128i wv = _mm_set_epi16(wb, wb, wb, wb, wt, wt, wt, wt);
    const __m128i lo = _mm_mullo_epi16(h, wv), hi = _mm_mulhi_epu16(h, wv);
    const __m128i top = _mm_unpacklo_epi16(lo, hi), bottom = _mm_unpackhi_epi16(lo, hi);
    const __m128i sum = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(top, bottom), _mm_set1_epi32(32768)), 16);
    const __m128i n = _mm_packs_epi32(sum, sum);
    const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(n, n));
    std::memcpy(out, &packed, 4);
#else
    uint8_t r[4];
    for (int k = 0; k < 4; ++k) {
        const uint32_t top = uint32_t(a[k] * (256 - wx) + b[k] * wx);
        const uint32_t bottom = uint32_t(c[k] * (256 - wx) + d[k] * wx);
        r[k] = uint8_t((top * uint32_t(256 - wy) + bottom * uint32_t(wy) + 32768) >> 16);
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

void SamplerFaults::Arm(int64_t nth, int32_t code) {
    nth_.store(0, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
    code_.store(code, std::memory_order_relaxed);
    nth_.store(nth, std::memory_order_relaxed);
}

int32_t SamplerFaults::Next() {
    const int64_t n = calls_.load(std::memory_order_relaxed) + 1;
    calls_.store(n, std::memory_order_relaxed);
    return n == nth_.load(std::memory_order_relaxed) ? code_.load(std::memory_order_relaxed) : 0;
}

void InstallSampling(HostState& h) {
    h.suites.Register(kv::kSampling8Suite, kv::kSuiteVersion1, &kSampling8);
    h.suites.Register(kv::kSamplingFloatSuite, kv::kSuiteVersion1, &kSamplingF);
}

}  // namespace kvhost
