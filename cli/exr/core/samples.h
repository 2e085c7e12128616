// The one set of sample conversions both of OpenEXR's paths use (the C
// core's chunks, cli/exr/core/read.cpp and write.cpp, and the C++
// library's buffers, cli/exr/read.cpp and write.cpp): a run of one
// channel's samples between their bytes and floats, converted as OpenEXR's
// C++ library converts them: half to float exactly, whole numbers to the
// nearest float; float to half rounded to the nearest (Imath), to whole
// numbers as the library's floatToUint does. The bytes are in the file's
// order (little-endian, a chunk's pixels) or this machine's (samples kept
// as stored).
#pragma once

#include <Imath/half.h>
#include <OpenEXR/ImfConvert.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/openexr.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dcli::exr {

inline constexpr std::endian kFileOrder = std::endian::little;
inline constexpr std::endian kStoredOrder = std::endian::native;

// The C++ library's pixel types are the core's, by number.
inline exr_pixel_type_t PixelTypeOf(Imf::PixelType t) {
    static_assert(int(Imf::UINT) == EXR_PIXEL_UINT && int(Imf::HALF) == EXR_PIXEL_HALF &&
                  int(Imf::FLOAT) == EXR_PIXEL_FLOAT);
    return exr_pixel_type_t(t);
}

namespace samples {

template <std::endian E>
uint16_t Load16(const uint8_t* p) {
    return E == std::endian::little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(p[1] | (p[0] << 8));
}
template <std::endian E>
uint32_t Load32(const uint8_t* p) {
    if constexpr (E == std::endian::little)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    else
        return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
template <std::endian E>
void Store16(uint8_t* p, uint16_t v) {
    const int lo = E == std::endian::little ? 0 : 1;
    p[lo] = uint8_t(v);
    p[1 - lo] = uint8_t(v >> 8);
}
template <std::endian E>
void Store32(uint8_t* p, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[E == std::endian::little ? b : 3 - b] = uint8_t(v >> (8 * b));
}

}  // namespace samples

// `n` samples of `type` from their bytes to floats `stride` apart.
template <std::endian E = kFileOrder>
void SamplesToFloats(exr_pixel_type_t type, const uint8_t* from, size_t n, float* to, size_t stride) {
    using namespace samples;
    if (type == EXR_PIXEL_HALF) {
        for (size_t i = 0; i < n; ++i, from += 2) {
            Imath::half h;
            h.setBits(Load16<E>(from));
            to[i * stride] = float(h);
        }
    } else if (type == EXR_PIXEL_FLOAT) {
        for (size_t i = 0; i < n; ++i, from += 4) to[i * stride] = std::bit_cast<float>(Load32<E>(from));
    } else {
        for (size_t i = 0; i < n; ++i, from += 4) to[i * stride] = float(Load32<E>(from));
    }
}

// `n` floats `stride` apart to half's bytes, as Imath rounds them: by the
// processor's own conversion where it has one (samples.cpp; Imath's takes a
// dozen steps a sample, and every rendered half sample of a written frame
// goes through here). Made for both byte orders.
template <std::endian E = kFileOrder>
void FloatsToHalves(const float* from, size_t stride, size_t n, uint8_t* to);

// `n` floats `stride` apart to the bytes of `type`.
template <std::endian E = kFileOrder>
void FloatsToSamples(exr_pixel_type_t type, const float* from, size_t stride, size_t n, uint8_t* to) {
    using namespace samples;
    if (type == EXR_PIXEL_HALF) {
        FloatsToHalves<E>(from, stride, n, to);
    } else if (type == EXR_PIXEL_FLOAT) {
        for (size_t i = 0; i < n; ++i, to += 4) Store32<E>(to, std::bit_cast<uint32_t>(from[i * stride]));
    } else {
        for (size_t i = 0; i < n; ++i, to += 4) Store32<E>(to, Imf::floatToUint(from[i * stride]));
    }
}

// `bytes` of samples `sample_bytes` wide between the file's byte order and
// this machine's (the same bytes where it is little-endian).
inline void FileOrderCopy(const uint8_t* from, size_t bytes, size_t sample_bytes, uint8_t* to) {
    if constexpr (kStoredOrder == kFileOrder) {
        std::memcpy(to, from, bytes);
    } else {
        for (size_t i = 0; i < bytes; i += sample_bytes)
            for (size_t b = 0; b < sample_bytes; ++b) to[i + b] = from[i + sample_bytes - 1 - b];
    }
}

}  // namespace dcli::exr
