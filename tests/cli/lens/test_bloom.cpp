// Bloom: what lies above the threshold multiplied, the hue kept, alpha
// undone for the comparison and kept.
#include <gtest/gtest.h>

#include "cli/lens/bloom.h"

using namespace dcli::lens;

TEST(LensBloom, LightAboveTheThresholdGainsItsHueKept) {
    struct Case {
        kv::PixelF in;
        float red, green;  // expected
    };
    const Case cases[] = {
        {{1, 1.0f, 1.0f, 1.0f}, 3.0f, 3.0f},      // clipped white: 1 + 20 (0.1) / 1
        {{1, 0.8f, 0.4f, 0.2f}, 0.8f, 0.4f},      // below: as it was
        {{1, 1.0f, 0.5f, 0.0f}, 3.0f, 1.5f},      // its hue kept
        {{0.5f, 0.5f, 0.5f, 0.5f}, 1.5f, 1.5f},   // premultiplied: white at half cover
        {{0, 2.0f, 2.0f, 2.0f}, 2.0f, 2.0f},      // no cover: left alone
    };
    kvhost::Image img(int(std::size(cases)), 1, 32);
    for (size_t i = 0; i < std::size(cases); ++i) *img.pixel<kv::PixelF>(int(i), 0) = cases[i].in;
    ApplyBloom(img, 0.9, 20.0, 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const kv::PixelF p = *img.pixel<kv::PixelF>(int(i), 0);
        EXPECT_NEAR(p.red, cases[i].red, 1e-5) << i;
        EXPECT_NEAR(p.green, cases[i].green, 1e-5) << i;
        EXPECT_EQ(p.alpha, cases[i].in.alpha) << i;
    }
}
