// The sRGB curve of our own: each code exactly the curve rounded, and
// within half a step of the image library's own conversion.
#include <gtest/gtest.h>

#include <OpenImageIO/color.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cli/codecs/srgb.h"

namespace {

uint32_t Rounded(float v, uint32_t codes) {
    const double c = std::fmin(std::fmax(double(v), 0.0), 1.0);
    return uint32_t(std::floor(dcli::SrgbEncode(c) * double(codes - 1) + 0.5));
}

float FloatOfBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Every float's code is the curve rounded: a sweep of the floats in 0..1,
// and the floats on either side of every code's edge.
TEST(Srgb, EachFloatGetsTheCodeTheCurveRoundsTo) {
    const uint32_t one = 0x3f800000u;
    for (uint32_t bits = 0; bits <= one; bits += 997) {
        const float v = FloatOfBits(bits);
        ASSERT_EQ(dcli::LinearToSrgb8(v), Rounded(v, 256)) << v;
        ASSERT_EQ(dcli::LinearToSrgb16(v), Rounded(v, 65536)) << v;
    }
    for (uint32_t codes : {256u, 65536u})
        for (uint32_t k = 1; k < codes; ++k) {
            const float edge = float(dcli::SrgbDecode((double(k) - 0.5) / double(codes - 1)));
            for (float v : {std::nextafter(edge, 0.f), edge, std::nextafter(edge, 2.f)}) {
                const uint32_t ours = codes == 256 ? dcli::LinearToSrgb8(v) : dcli::LinearToSrgb16(v);
                ASSERT_EQ(ours, Rounded(v, codes)) << "code " << k << " of " << codes << " at " << v;
            }
        }
    for (float v : {-1.f, -0.f, NAN, -INFINITY}) EXPECT_EQ(dcli::LinearToSrgb8(v), 0) << v;
    for (float v : {1.f, 2.f, INFINITY}) EXPECT_EQ(dcli::LinearToSrgb16(v), 65535) << v;
}

// Decoding and encoding again gives the code back.
TEST(Srgb, EveryCodeComesBack) {
    for (int k = 0; k < 256; ++k) ASSERT_EQ(dcli::LinearToSrgb8(dcli::Srgb8ToLinear(uint8_t(k))), k);
    for (int k = 0; k < 65536; ++k) ASSERT_EQ(dcli::LinearToSrgb16(dcli::Srgb16ToLinear(uint16_t(k))), k);
}

// Against the image library's own conversion, both ways: within half an
// 8-bit step (and half a 16-bit one), over the whole range.
TEST(Srgb, AgreesWithTheImageLibrary) {
    OIIO::ColorConfig config;
    auto encode = config.createColorProcessor("linear", "sRGB");
    auto decode = config.createColorProcessor("sRGB", "linear");
    ASSERT_TRUE(encode && decode);
    std::vector<float> linear, codes8, codes16;
    for (int i = 0; i <= 200000; ++i) linear.push_back(float(std::pow(double(i) / 200000.0, 2.2)));
    std::vector<float> theirs = linear;
    encode->apply(theirs.data(), int(theirs.size()), 1, 1, sizeof(float), sizeof(float), sizeof(float) * theirs.size());
    double worst8 = 0, worst16 = 0;
    for (size_t i = 0; i < linear.size(); ++i) {
        worst8 = std::fmax(worst8, std::fabs(dcli::LinearToSrgb8(linear[i]) - double(theirs[i]) * 255.0));
        worst16 = std::fmax(worst16, std::fabs(dcli::LinearToSrgb16(linear[i]) - double(theirs[i]) * 65535.0));
    }
    EXPECT_LE(worst8, 0.5 + 1e-3) << "8-bit steps";
    EXPECT_LE(worst16, 0.5 + 0.1) << "16-bit steps";  // the library works in float
    std::vector<float> back(256);
    for (int k = 0; k < 256; ++k) back[size_t(k)] = float(k) / 255.f;
    decode->apply(back.data(), 256, 1, 1, sizeof(float), sizeof(float), sizeof(float) * 256);
    for (int k = 0; k < 256; ++k) EXPECT_NEAR(dcli::Srgb8ToLinear(uint8_t(k)), back[size_t(k)], 2e-6 + 1e-5 * back[size_t(k)]) << k;
}

}  // namespace
