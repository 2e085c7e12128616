// A run of one channel's samples between the file's bytes (little-endian)
// and floats or this machine's own samples, converted as OpenEXR's C++
// library converts them: half to float exactly, whole numbers to the
// nearest float; float to half rounded to the nearest (Imath), to whole
// numbers as the library's floatToUint does.
#pragma once

#include <Imath/half.h>
#include <OpenEXR/ImfConvert.h>
#include <OpenEXR/openexr.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dcli::exr {

namespace samples {

inline uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace samples

// `n` samples of `type` from the file's bytes to floats `stride` apart.
inline void FileToFloats(exr_pixel_type_t type, const uint8_t* from, size_t n, float* to, size_t stride) {
    using namespace samples;
    if (type == EXR_PIXEL_HALF) {
        for (size_t i = 0; i < n; ++i, from += 2) {
            Imath::half h;
            h.setBits(Load16(from));
            to[i * stride] = float(h);
        }
    } else if (type == EXR_PIXEL_FLOAT) {
        for (size_t i = 0; i < n; ++i, from += 4) to[i * stride] = std::bit_cast<float>(Load32(from));
    } else {
        for (size_t i = 0; i < n; ++i, from += 4) to[i * stride] = float(Load32(from));
    }
}

// `n` floats `stride` apart to half's bytes, as Imath rounds them: by the
// processor's own conversion where it has one (core_halves.cpp; Imath's
// takes a dozen steps a sample, and every rendered half sample of a
// written frame goes through here).
void FloatsToHalves(const float* from, size_t stride, size_t n, uint8_t* to);

// `n` floats `stride` apart to the file's bytes of `type`.
inline void FloatsToFile(exr_pixel_type_t type, const float* from, size_t stride, size_t n, uint8_t* to) {
    using namespace samples;
    if (type == EXR_PIXEL_HALF) {
        FloatsToHalves(from, stride, n, to);
    } else if (type == EXR_PIXEL_FLOAT) {
        for (size_t i = 0; i < n; ++i, to += 4) Store32(to, std::bit_cast<uint32_t>(from[i * stride]));
    } else {
        for (size_t i = 0; i < n; ++i, to += 4) Store32(to, Imf::floatToUint(from[i * stride]));
    }
}

// `bytes` of samples `sample_bytes` wide between the file's byte order and
// this machine's (the same bytes where it is little-endian).
inline void FileOrderCopy(const uint8_t* from, size_t bytes, size_t sample_bytes, uint8_t* to) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, from, bytes);
    } else {
        for (size_t i = 0; i < bytes; i += sample_bytes)
            for (size_t b = 0; b < sample_bytes; ++b) to[i + b] = from[i + sample_bytes - 1 - b];
    }
}

}  // namespace dcli::exr
