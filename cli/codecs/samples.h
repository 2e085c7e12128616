// One sample of a flat picture as a float and back: the one decoder every
// reader and writer of rasters uses. Integers scale to 0..1 as the image
// library scales them (x * (1/255), x * (1/65535)), so that a file reads the
// same whether our codec or the library decoded it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcli {

// How a file stores its samples.
enum class SampleType { U8, U16, Half, Float };
size_t SampleBytes(SampleType t);

// The sample stored at `p` (native byte order) as a float.
float DecodeSample(SampleType t, const unsigned char* p);

// `v` stored at `p` as `t`: integers clamped to 0..1 (NaN as 0) and rounded
// to the nearest step; half rounded as the half type rounds.
void EncodeSample(SampleType t, float v, unsigned char* p);

}  // namespace dcli
