#include "cli/exr/core/deflate_chunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dcli::exr {
namespace {

// The transform's four steps, each with SSE2 where the machine has it (the
// scalar loops finish what the vectors leave, and do it all elsewhere).

// Even-numbered bytes to the first (n + 1) / 2 of `to`, odd-numbered after.
void Split(const uint8_t* from, size_t n, uint8_t* to) {
    uint8_t* even = to;
    uint8_t* odd = to + (n + 1) / 2;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00ff);
    for (; i + 32 <= n; i += 32, even += 16, odd += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
#endif
    for (; i + 1 < n; i += 2) {
        *even++ = from[i];
        *odd++ = from[i + 1];
    }
    if (i < n) *even = from[i];
}

// The inverse of Split.
void Interleave(const uint8_t* from, size_t n, uint8_t* to) {
    const uint8_t* even = from;
    const uint8_t* odd = from + (n + 1) / 2;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= n; i += 32, even += 16, odd += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; i + 1 < n; i += 2) {
        to[i] = *even++;
        to[i + 1] = *odd++;
    }
    if (i < n) to[i] = *even;
}

// In place, t[i] = t[i] - t[i - 1] + 128 for every i but 0, from the end
// down so that each difference is taken from bytes not yet replaced.
void Predict(uint8_t* t, size_t n) {
    size_t i = n;  // [i, n) done
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(char(0x80));
    while (i >= 17) {
        i -= 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_add_epi8(_mm_sub_epi8(v, before), bias));
    }
#endif
    for (; i > 1; --i) t[i - 1] = uint8_t(t[i - 1] - t[i - 2] + 128);
}

// The inverse of Predict: a running sum of the differences less 128 each,
// which 16 bytes at a time is a prefix sum within the vector (four shifted
// adds) plus the last sum of the vector before.
void Unpredict(uint8_t* t, size_t n) {
    if (n == 0) return;
    size_t i = 1;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(char(0x80));
    __m128i carry = _mm_set1_epi8(char(t[0]));
    for (; i + 16 <= n; i += 16) {
        __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)), bias);
        d = _mm_add_epi8(d, _mm_slli_si128(d, 1));
        d = _mm_add_epi8(d, _mm_slli_si128(d, 2));
        d = _mm_add_epi8(d, _mm_slli_si128(d, 4));
        d = _mm_add_epi8(d, _mm_slli_si128(d, 8));
        d = _mm_add_epi8(d, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), d);
        // The last byte in every lane, for the next vector.
        const __m128i high = _mm_unpackhi_epi8(d, d);
        carry = _mm_shuffle_epi32(_mm_unpackhi_epi16(high, high), 0xff);
    }
#endif
    for (uint8_t prev = t[i - 1]; i < n; ++i) t[i] = prev = uint8_t(prev + t[i] - 128);
}

int LibdeflateLevel(int zlib_level) {
    if (zlib_level < 0) return 6;  // zlib's Z_DEFAULT_COMPRESSION
    return std::min(zlib_level, 12);
}

}  // namespace

DeflateChunks::DeflateChunks(int level) : level_(LibdeflateLevel(level)) {}

DeflateChunks::~DeflateChunks() {
    libdeflate_free_compressor(compressor_);
    libdeflate_free_decompressor(decompressor_);
}

size_t DeflateChunks::Compress(const uint8_t* pixels, size_t n, uint8_t* out) {
    if (n == 0) return 0;
    if (!compressor_ && !(compressor_ = libdeflate_alloc_compressor(level_))) throw std::bad_alloc();
    scratch_.resize(std::max(scratch_.size(), n));
    Split(pixels, n, scratch_.data());
    Predict(scratch_.data(), n);
    // No room for as many bytes as the pixels: a stream that does not get
    // smaller comes back as 0, and the pixels are stored instead.
    const size_t m = libdeflate_zlib_compress(compressor_, scratch_.data(), n, out, n - 1);
    if (m > 0) return m;
    std::memcpy(out, pixels, n);
    return n;
}

InflateResult DeflateChunks::Inflate(const uint8_t* stored, size_t m, size_t n) {
    if (!decompressor_ && !(decompressor_ = libdeflate_alloc_decompressor())) throw std::bad_alloc();
    scratch_.resize(std::max(scratch_.size(), n));
    // The exact size asked for: a stream that ends short fails too.
    switch (libdeflate_zlib_decompress(decompressor_, stored, m, scratch_.data(), n, nullptr)) {
        case LIBDEFLATE_SUCCESS:
            return InflateResult::Ok;
        case LIBDEFLATE_SHORT_OUTPUT:
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return InflateResult::WrongSize;
        default:
            return InflateResult::BadData;
    }
}

InflateResult DeflateChunks::Decompress(const uint8_t* stored, size_t m, uint8_t* pixels, size_t n) {
    if (const InflateResult r = Inflate(stored, m, n); r != InflateResult::Ok) return r;
    Unpredict(scratch_.data(), n);
    Interleave(scratch_.data(), n, pixels);
    return InflateResult::Ok;
}

InflateResult DeflateChunks::CheckStream(const uint8_t* stored, size_t m, size_t n) { return Inflate(stored, m, n); }

}  // namespace dcli::exr
