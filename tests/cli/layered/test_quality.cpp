// The layered render's quality on small scenes with an exact ground truth
// (bench/quality_scenes.h; the benchmark runs them at 960 x 540): the PSNR in
// the bands around every silhouette, where a single gather pass goes wrong,
// must stay well above what the plain pass scores there.
#include <gtest/gtest.h>

#include "bench/quality_scenes.h"
#include "cli/layered/layered.h"
#include "cli/layered/module_renderer.h"
#include "tests/support/fixture.h"

using namespace dcli::layered;

namespace {

struct QualityCase {
    quality::Scene (*scene)(int, int, float);
    // Below these the layered render got worse: each is some 3 dB under
    // what it scores, the bands far above the plain pass's.
    double min_bands, min_each_band, min_frame;
    double max_plain_bands;  // the artefacts are there to mend
};

class LayeredQuality : public testing_kv::EffectTest {};

TEST_F(LayeredQuality, EdgeBandsStayWellAboveThePlainPass) {
    const QualityCase cases[] = {
        {quality::Overlap, 34.5, 33.0, 40.0, 29.0},
        {quality::Empty, 39.0, 33.5, 44.0, 26.0},
    };
    for (const QualityCase& c : cases) {
        const quality::Scene scene = c.scene(240, 136, 8.f);
        const quality::Frame frame = quality::Flatten(scene);
        ModuleRenderer renderer(*host, scene.sliders);
        const auto truth = quality::GroundTruth(scene, renderer);
        Options options;
        options.empty_far = scene.empty_far;
        const LayeredFrame layered =
            RenderLayered(*frame.image, frame.depth, scene.sliders, options, renderer.Layers());
        const quality::Score got = quality::ScoreAgainst(*layered.image, *truth, scene);
        const quality::Score plain = quality::ScoreAgainst(*renderer.Render(frame.image, frame.depth), *truth, scene);
        EXPECT_GE(got.bands_psnr, c.min_bands) << scene.name;
        EXPECT_GE(got.frame_psnr, c.min_frame) << scene.name;
        for (const quality::Band& b : got.bands) EXPECT_GE(b.psnr, c.min_each_band) << scene.name << ", " << b.name;
        EXPECT_LE(plain.bands_psnr, c.max_plain_bands) << scene.name;
    }
}

// A deep frame holds what the near bar hides of the card and of the far
// plane: each layer is its planes' samples, with nothing to guess, and the
// bands come out as the truth has them (the frame flattened first guesses
// them by a fill).
TEST_F(LayeredQuality, DeepSamplesTakeTheGuessOutOfTheHiddenSurfaces) {
    const quality::Scene scene = quality::Crossing(240, 136, 8.f);
    const quality::Frame frame = quality::Flatten(scene);
    ModuleRenderer renderer(*host, scene.sliders);
    const auto truth = quality::GroundTruth(scene, renderer);
    const quality::Score flat = quality::ScoreAgainst(
        *RenderLayered(*frame.image, frame.depth, scene.sliders, {}, renderer.Layers()).image, *truth, scene);
    const quality::Score deep =
        quality::ScoreAgainst(*LayeredRenderer().Render(quality::Deep(scene), scene.sliders, {}, renderer.Layers()).image,
                              *truth, scene);
    EXPECT_LE(flat.bands_psnr, 40.0) << "the fill is a guess";
    EXPECT_GE(deep.bands_psnr, 80.0);
    EXPECT_GE(deep.frame_psnr, 80.0);
}

}  // namespace
