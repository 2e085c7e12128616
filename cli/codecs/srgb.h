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
#include <cstdint>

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

}  // namespace dcli
