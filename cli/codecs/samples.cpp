/*
 * Turns single stored samples into floats and back, and gives the byte size that callers use to
 * step through interleaved pixels. Values are copied with memcpy, so a sample may start at any
 * byte address.
 */
#include "cli/codecs/samples.h"

// The half type's conversions inline, with no table from a library.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dcli {

size_t SampleBytes(SampleType t) {
    switch (t) {
    case SampleType::U8: return 1;
    case SampleType::U16:
    case SampleType::Half: return 2;
    case SampleType::Float: return 4;
    }
    return 4;
}

float DecodeSample(SampleType t, const unsigned char* p) {
    switch (t) {
    // Multiplying by the rounded reciprocal can differ in the last bit from dividing by 255, so
    // the form matters for equal results.
    case SampleType::U8: return float(*p) * (1.0f / 255.0f);
    case SampleType::U16: {
        uint16_t u;
        std::memcpy(&u, p, 2);
        return float(u) * (1.0f / 65535.0f);
    }
    case SampleType::Half: {
        uint16_t bits;
        std::memcpy(&bits, p, 2);
        return imath_half_to_float(bits);
    }
    case SampleType::Float: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
    return 0;
}

void EncodeSample(SampleType t, float v, unsigned char* p) {
    // NaN is replaced first because clamp would let it through, and converting it to an integer is
    // undefined. Only the integer cases use c; 0.5 as U8 gives 127.5 + 0.5 = 128.
    const float c = std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f);
    switch (t) {
    case SampleType::U8: *p = uint8_t(c * 255.f + 0.5f); break;
    case SampleType::U16: {
        const uint16_t u = uint16_t(c * 65535.f + 0.5f);
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Half: {
        // Takes v, not c, so values below 0 or above 1 are kept.
        const uint16_t u = imath_float_to_half(v);
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Float: std::memcpy(p, &v, 4); break;
    }
}

}  // namespace dcli
