#include "cli/codecs/srgb.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

namespace dcli {

double SrgbEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
double SrgbDecode(double e) { return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4); }

namespace {

// The code `linear` rounds to among `codes` (the reference the tables keep).
uint32_t Reference(float linear, uint32_t codes) {
    const double v = std::clamp(double(linear), 0.0, 1.0);
    return uint32_t(std::floor(SrgbEncode(v) * double(codes - 1) + 0.5));
}

// For each code k > 0 the smallest float that the reference gives k or
// more: a float then has code k exactly when it lies in [t[k], t[k+1]).
std::vector<float> Thresholds(uint32_t codes) {
    std::vector<float> t(codes, 0.f);
    for (uint32_t k = 1; k < codes; ++k) {
        float f = float(SrgbDecode((double(k) - 0.5) / double(codes - 1)));
        // The double threshold rounded to a float can land a step either
        // side: walk to the first float the reference gives k.
        while (f > 0.f && Reference(std::nextafter(f, 0.f), codes) >= k) f = std::nextafter(f, 0.f);
        while (Reference(f, codes) < k) f = std::nextafter(f, 2.f);
        t[k] = f;
    }
    return t;
}

template <class Code>
Code Encode(float linear, const std::vector<float>& t) {
    if (!(linear > 0.f)) return 0;  // NaN too
    // The last threshold at or below the value.
    return Code(std::upper_bound(t.begin() + 1, t.end(), linear) - t.begin() - 1);
}

const std::vector<float>& Thresholds8() {
    static const std::vector<float> t = Thresholds(256);
    return t;
}
const std::vector<float>& Thresholds16() {
    static const std::vector<float> t = Thresholds(65536);
    return t;
}

// The 8-bit code at the start of every run of 2^16 float bit patterns
// below 1 (a run spans under 1 % of its value: at most two codes), so that
// a float's code is its run's, stepped over the thresholds inside the run:
// the same codes as the search, without its unpredictable branches (the
// viewer encodes three per pixel of every picture).
struct Runs8 {
    const std::vector<float>& t = Thresholds8();
    std::vector<uint8_t> start;
    Runs8() {
        const uint32_t one = std::bit_cast<uint32_t>(1.f);
        start.resize((one >> 16) + 1);
        for (uint32_t r = 0; r < start.size(); ++r)
            start[r] = Encode<uint8_t>(std::bit_cast<float>(r << 16), t);
    }
};

const Runs8& TheRuns8() {
    static const Runs8 runs;
    return runs;
}

std::vector<float> Decoded(uint32_t codes) {
    std::vector<float> d(codes);
    for (uint32_t k = 0; k < codes; ++k) d[k] = float(SrgbDecode(double(k) / double(codes - 1)));
    return d;
}

}  // namespace

uint8_t LinearToSrgb8(float linear) {
    const Runs8& r = TheRuns8();
    if (!(linear > 0.f)) return 0;  // NaN too
    if (!(linear < 1.f)) return 255;
    uint32_t code = r.start[std::bit_cast<uint32_t>(linear) >> 16];
    while (code < 255 && linear >= r.t[code + 1]) ++code;
    return uint8_t(code);
}
uint16_t LinearToSrgb16(float linear) { return Encode<uint16_t>(linear, Thresholds16()); }

float Srgb8ToLinear(uint8_t code) {
    static const std::vector<float> d = Decoded(256);
    return d[code];
}
float Srgb16ToLinear(uint16_t code) {
    static const std::vector<float> d = Decoded(65536);
    return d[code];
}

}  // namespace dcli
