// The layered render's one line of the effect's own: the Focal Bias slider
// turned into the bias curve's parameter as smart render turns it.
#include <gtest/gtest.h>

#include <cstring>

#include "cli/layered/depth_blur.h"
#include "render/render.h"

namespace {

TEST(LayeredBias, FocalBiasBecomesTheCurvesParameterAsSmartRenderMakesIt) {
    for (int i = -40; i <= 1040; ++i) {  // beyond the slider's range too
        const float slider = float(i) * 0.1f + (i % 7 == 0 ? 1e-3f : 0.f);
        const float mine = dcli::layered::BiasOfFocalBias(slider), effect = kv::BiasFromFocalBias(slider);
        EXPECT_EQ(std::memcmp(&mine, &effect, sizeof mine), 0) << slider;
    }
}

}  // namespace
