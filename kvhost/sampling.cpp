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

// The four pixels around a position (a b above, c d below), and its
// fractions in 1/65536. Inside the world (the usual case) b and d follow a
// and c; at the edges the indices are clamped.
struct Taps {
    const uint8_t *a, *b, *c, *d;
    uint32_t fx, fy;
    bool inside;
};

template <size_t kPixelBytes>
inline Taps TapsAt(const RecordSample& v, kv::Fixed x, kv::Fixed y) {
    Taps t;
    const int ix = x >> 16, iy = y >> 16;  // floor, also below zero
    t.fx = uint32_t(x) & 0xFFFF;
    t.fy = uint32_t(y) & 0xFFFF;
    t.inside = unsigned(ix) < unsigned(v.last_x) && unsigned(iy) < unsigned(v.last_y);
    if (t.inside) {
        t.a = v.data + size_t(iy) * v.row_bytes + size_t(ix) * kPixelBytes;
        t.b = t.a + kPixelBytes;
        t.c = t.a + v.row_bytes;
        t.d = t.c + kPixelBytes;
        return t;
    }
    const size_t x0 = size_t(std::clamp(ix, 0, v.last_x)) * kPixelBytes;
    const size_t x1 = size_t(std::clamp(ix + 1, 0, v.last_x)) * kPixelBytes;
    const uint8_t* row0 = v.data + size_t(std::clamp(iy, 0, v.last_y)) * v.row_bytes;
    const uint8_t* row1 = v.data + size_t(std::clamp(iy + 1, 0, v.last_y)) * v.row_bytes;
    t.a = row0 + x0;
    t.b = row0 + x1;
    t.c = row1 + x0;
    t.d = row1 + x1;
    return t;
}

// a + w (b - a): exactly a when w is 0 or b equals a.
inline float Lerp(float a, float b, float w) { return a + w * (b - a); }

// In integers, with the fractions taken to 1/256: across each row exactly
// (a * (256 - wx) + b * wx fits 16 bits), then down the column in 32 bits,
// rounded to nearest. A short dependency chain: this runs for every sample
// of every output pixel.
inline void Mix8(const Taps& t, kv::Pixel8* out) {
    const uint8_t *a = t.a, *b = t.b, *c = t.c, *d = t.d;
    const int wx = int(t.fx >> 8), wy = int(t.fy >> 8);
#if defined(__SSE2__)
    // Rows a|c and b|d side by side as 16-bit lanes. Across: a * 256 +
    // (b - a) * wx, which is a * (256 - wx) + b * wx to the bit (it fits 16
    // bits, so the lanes' wrap-around cancels); down: 32-bit products.
    __m128i ab, cd;
    if (t.inside) {  // b and d follow a and c
        ab = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
        cd = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
    } else {
        auto load = [](const uint8_t* p) {
            int32_t bytes;
            std::memcpy(&bytes, p, 4);
            return _mm_cvtsi32_si128(bytes);
        };
        ab = _mm_unpacklo_epi32(load(a), load(b));
        cd = _mm_unpacklo_epi32(load(c), load(d));
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i acbd = _mm_unpacklo_epi32(ab, cd);  // bytes a c b d
    const __m128i ac = _mm_unpacklo_epi8(acbd, zero), bd = _mm_unpackhi_epi8(acbd, zero);
    const __m128i h = _mm_add_epi16(_mm_slli_epi16(ac, 8),
                                    _mm_mullo_epi16(_mm_sub_epi16(bd, ac), _mm_set1_epi16(short(wx))));
    // (256 - wy) in the top row's four lanes, wy in the bottom row's.
    __m128i wv = _mm_cvtsi32_si128((256 - wy) | (wy << 16));
    wv = _mm_unpacklo_epi16(wv, wv);
    wv = _mm_unpacklo_epi32(wv, wv);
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
}

inline void MixF(const Taps& t, kv::PixelF* out) {
    const float* a = reinterpret_cast<const float*>(t.a);
    const float* b = reinterpret_cast<const float*>(t.b);
    const float* c = reinterpret_cast<const float*>(t.c);
    const float* d = reinterpret_cast<const float*>(t.d);
    // A zero fraction reads one pixel only, so that a neighbour's inf or
    // NaN cannot leak into an exact centre.
    if (t.fx == 0) b = a, d = c;
    if (t.fy == 0) c = a, d = b;
    const float wx = float(t.fx) * (1.0f / 65536.0f), wy = float(t.fy) * (1.0f / 65536.0f);
#if defined(__SSE2__)
    // The same single-precision steps as below, four channels at a time.
    auto lerp = [](__m128 p, __m128 q, __m128 w) { return _mm_add_ps(p, _mm_mul_ps(w, _mm_sub_ps(q, p))); };
    const __m128 vx = _mm_set1_ps(wx);
    const __m128 top = lerp(_mm_loadu_ps(a), _mm_loadu_ps(b), vx);
    const __m128 bottom = lerp(_mm_loadu_ps(c), _mm_loadu_ps(d), vx);
    float r[4];
    _mm_storeu_ps(r, lerp(top, bottom, _mm_set1_ps(wy)));
#else
    float r[4];
    for (int k = 0; k < 4; ++k) r[k] = Lerp(Lerp(a[k], b[k], wx), Lerp(c[k], d[k], wx), wy);
#endif
    *out = {r[0], r[1], r[2], r[3]};
}

// Every call that is not the usual one: the checks in their order (the
// host, the fault switch, the request, the world), and the host's waiting
// work on its worlds done before any pixel is read (deferred.h). The world
// was checked when the host bound it: its key says whether this sampler can
// read it, unless the iterate service is filling it row by row.
template <typename P, size_t kPixelBytes, void (*Mix)(const Taps&, P*)>
[[gnu::noinline]] int32_t SampleChecked(void* ref, kv::Fixed x, kv::Fixed y,
                                        const kv::SampleRequest* req, P* out, uint32_t key) {
    if (!ref) return kv::ErrHostService;
    HostState& h = HostState::Of(ref);
    SamplerFaults& f = h.sampler;
    if (f.armed())
        if (int32_t err = f.Next()) return err;
    if (!req || !out || !req->source) return kv::ErrHostService;
    RecordSample v = SampleViewOf(*req->source);
    if (v.key != key) {
        const WorldView w = ViewOf(req->source);
        if (!h.deferred.FillingByRows(w.owner) || SampleKey(w.format) != key || w.width <= 0 || w.height <= 0)
            return kv::ErrHostService;
        v = {key, w.width - 1, w.height - 1, 0u, w.data, uint64_t(w.row_bytes)};
    }
    h.deferred.Settle(h.rows.Now());
    Mix(TapsAt<kPixelBytes>(v, x, y), out);
    return 0;
}

// The usual call (a host with no fault armed and no work waiting, a
// request, a world this sampler reads) goes straight through; anything else
// takes the checked path, which answers it as the checks in order do.
template <typename P, size_t kPixelBytes, void (*Mix)(const Taps&, P*)>
inline int32_t SampleAt(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req, P* out,
                        uint32_t key) {
    if (ref && req && out && req->source && !HostState::Of(ref).sampler.armed() &&
        !HostState::Of(ref).deferred.any()) {
        const RecordSample v = SampleViewOf(*req->source);
        if (v.key == key) {
            Mix(TapsAt<kPixelBytes>(v, x, y), out);
            return 0;
        }
    }
    return SampleChecked<P, kPixelBytes, Mix>(ref, x, y, req, out, key);
}

int32_t Sample8(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req,
                kv::Pixel8* out) {
    return SampleAt<kv::Pixel8, 4, Mix8>(ref, x, y, req, out, SampleKey(kv::kFormat8));
}

int32_t SampleF(void* ref, kv::Fixed x, kv::Fixed y, const kv::SampleRequest* req,
                kv::PixelF* out) {
    return SampleAt<kv::PixelF, 16, MixF>(ref, x, y, req, out, SampleKey(kv::kFormat32));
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
