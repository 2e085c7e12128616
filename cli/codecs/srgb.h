// The sRGB transfer curve both ways, exactly, without a colour processor:
// the default conversion of a linear picture to an 8- or 16-bit display
// output, and of an sRGB-encoded integer picture to linear light.
//
// Encoding gives the code the curve rounds to, computed once per code in
// double precision: a float at or above a code's threshold takes it, so
// every float gets the code that the curve evaluated in double precision
// and rounded to nearest gives. Decoding is a table of one float per code.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cli/codecs/samples.h"

namespace dcli {

// The curve itself, in double precision: linear 0..1 to encoded 0..1.
double SrgbEncode(double linear);
double SrgbDecode(double encoded);

// A linear value as an 8-bit (0..255) or 16-bit (0..65535) sRGB code;
// below 0 and NaN give 0, above 1 the largest code.
uint8_t LinearToSrgb8(float linear);
uint16_t LinearToSrgb16(float linear);

// An sRGB code as linear light.
float Srgb8ToLinear(uint8_t code);
float Srgb16ToLinear(uint16_t code);

// A pixel's linear colour value as the 8- or 16-bit sRGB code (`type`) at
// `at`, as a display output that holds alpha holds it: a pixel neither
// opaque nor empty (`alpha`, premultiplied colour) has its colour divided
// by its alpha before the curve and its code multiplied by it after, so
// that its straight colour gets the code the curve gives. An output
// without alpha passes 1.
inline void SrgbCodeOf(float value, float alpha, SampleType type, unsigned char* at) {
    if (alpha > 0.f && alpha < 1.f) {
        EncodeSample(type, float(SrgbEncode(std::max(0.0, double(value) / alpha)) * alpha), at);
    } else if (type == SampleType::U16) {
        const uint16_t code = LinearToSrgb16(value);
        std::memcpy(at, &code, 2);
    } else {
        *at = LinearToSrgb8(value);
    }
}

}  // namespace dcli
