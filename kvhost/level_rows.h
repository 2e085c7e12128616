// The row steps of the pyramid's callbacks (resample.cpp): halving two rows
// into one, 1-2-1 across a row, 1-2-1 down three rows. Four values a pixel,
// alpha first. With SSE2 the 8-bit and float rows go several values at a
// time; every lane does the plain step's own operations in the same order,
// so the results are the plain ones to the bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvhost::level_rows {

// The sums a row is smoothed in: 8 and 16 bits keep them whole (scaled by 4
// a step, rounded once at the end), floats take b + ((a - b) + (c - b)) / 4,
// exact for equal values.
template <typename T>
using Sum = std::conditional_t<std::is_same_v<T, uint8_t>, uint16_t,
                               std::conditional_t<std::is_same_v<T, uint16_t>, uint32_t, float>>;

template <typename T>
inline Sum<T> Smooth(Sum<T> a, Sum<T> b, Sum<T> c) {
    if constexpr (std::is_same_v<T, float>) return b + 0.25f * ((a - b) + (c - b));
    else return Sum<T>(a + 2 * b + c);
}

// One pixel's value of the halved row: the mean of its 2 x 2 block.
template <typename T>
inline T HalveValue(const T* r0, const T* r1, size_t j) {
    if constexpr (std::is_same_v<T, float>) return 0.25f * ((r0[j] + r0[j + 4]) + (r1[j] + r1[j + 4]));
    else return T((uint32_t(r0[j]) + r0[j + 4] + r1[j] + r1[j + 4] + 2) >> 2);
}

// Rows r0 and r1 (2 * width pixels each) halved into `out` (width pixels).
template <typename T>
inline void Halve(const T* r0, const T* r1, T* out, int width) {
    int x = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, uint8_t>) {
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
        for (; x + 2 <= width; x += 2) {  // four source pixels, two out
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + size_t(x) * 8));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + size_t(x) * 8));
            const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
            __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
            s = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(x) * 4), _mm_packus_epi16(s, s));
        }
    } else if constexpr (std::is_same_v<T, float>) {
        const __m128 quarter = _mm_set1_ps(0.25f);
        for (; x < width; ++x) {
            const float* p = r0 + size_t(x) * 8;
            const float* q = r1 + size_t(x) * 8;
            const __m128 top = _mm_add_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4));
            const __m128 bottom = _mm_add_ps(_mm_loadu_ps(q), _mm_loadu_ps(q + 4));
            _mm_storeu_ps(out + size_t(x) * 4, _mm_mul_ps(quarter, _mm_add_ps(top, bottom)));
        }
    }
#endif
    for (; x < width; ++x)
        for (size_t c = 0; c < 4; ++c) out[size_t(x) * 4 + c] = HalveValue(r0, r1, size_t(x) * 8 + c);
}

// 1-2-1 across a row of `width` pixels, the edge pixels clamped.
template <typename T>
inline void Across(const T* row, Sum<T>* out, int width) {
    using A = Sum<T>;
    auto plain = [&](int x) {
        const T* l = row + size_t(std::max(x - 1, 0)) * 4;
        const T* m = row + size_t(x) * 4;
        const T* r = row + size_t(std::min(x + 1, width - 1)) * 4;
        for (size_t c = 0; c < 4; ++c) out[size_t(x) * 4 + c] = Smooth<T>(A(l[c]), A(m[c]), A(r[c]));
    };
    if (width <= 0) return;
    plain(0);
    int x = 1;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, uint8_t>) {
        const __m128i zero = _mm_setzero_si128();
        for (; x + 5 <= width; x += 4) {  // pixels x .. x + 3, their right neighbours inside
            const uint8_t* m = row + size_t(x) * 4;
            const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m - 4));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 4));
            auto sum = [](__m128i a, __m128i b, __m128i d) {
                return _mm_add_epi16(_mm_add_epi16(a, _mm_add_epi16(b, b)), d);
            };
            const __m128i lo = sum(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(r, zero));
            const __m128i hi = sum(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(r, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 4), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 4 + 8), hi);
        }
    } else if constexpr (std::is_same_v<T, float>) {
        const __m128 quarter = _mm_set1_ps(0.25f);
        for (; x + 1 < width; ++x) {
            const float* m = row + size_t(x) * 4;
            const __m128 b = _mm_loadu_ps(m);
            const __m128 d = _mm_add_ps(_mm_sub_ps(_mm_loadu_ps(m - 4), b), _mm_sub_ps(_mm_loadu_ps(m + 4), b));
            _mm_storeu_ps(out + size_t(x) * 4, _mm_add_ps(b, _mm_mul_ps(quarter, d)));
        }
    }
#endif
    for (; x < width; ++x) plain(x);
}

// 1-2-1 down: `n` values of the row between `up` and `down`, written out
// (8 and 16 bits rounded to nearest from sums scaled by 16).
template <typename T>
inline void Down(const Sum<T>* up, const Sum<T>* mid, const Sum<T>* down, T* out, size_t n) {
    size_t k = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, uint8_t>) {
        const __m128i eight = _mm_set1_epi16(8);
        auto one = [&](size_t i) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i));
            const __m128i s = _mm_add_epi16(_mm_add_epi16(a, _mm_add_epi16(b, b)), c);
            return _mm_srli_epi16(_mm_add_epi16(s, eight), 4);
        };
        for (; k + 16 <= n; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(one(k), one(k + 8)));
    } else if constexpr (std::is_same_v<T, float>) {
        const __m128 quarter = _mm_set1_ps(0.25f);
        for (; k + 4 <= n; k += 4) {
            const __m128 b = _mm_loadu_ps(mid + k);
            const __m128 d = _mm_add_ps(_mm_sub_ps(_mm_loadu_ps(up + k), b), _mm_sub_ps(_mm_loadu_ps(down + k), b));
            _mm_storeu_ps(out + k, _mm_add_ps(b, _mm_mul_ps(quarter, d)));
        }
    }
#endif
    for (; k < n; ++k) {
        if constexpr (std::is_same_v<T, float>) out[k] = Smooth<T>(up[k], mid[k], down[k]);
        else out[k] = T((Smooth<T>(up[k], mid[k], down[k]) + 8) >> 4);
    }
}

}  // namespace kvhost::level_rows
