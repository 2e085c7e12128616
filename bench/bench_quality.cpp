// The layered render against the plain single pass, on scenes with an exact
// ground truth (bench/quality_scenes.h): PSNR of the colour over the frame
// and in bands of the maximum radius around every silhouette, and the time
// of each mode, measured side by side in one run (runs alternate, medians).
//
//   defocara_quality_bench [--size W,H] [--radius R] [--runs N] [--threads N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/quality_scenes.h"
#include "cli/layered/layered.h"
#include "cli/layered/module_renderer.h"
#include "kvhost/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dcli::layered;

struct Args {
    int width = 960, height = 540;
    float radius = 30.f;
    int runs = 9;
    int threads = 0;
};

bool ParseArgs(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (k == "--size") {
            if (std::sscanf(v, "%d,%d", &a->width, &a->height) != 2 || a->width < 8 || a->height < 8) return false;
        } else if (k == "--radius") {
            a->radius = std::strtof(v, nullptr);
        } else if (k == "--runs") {
            a->runs = std::max(1, std::atoi(v));
        } else if (k == "--threads") {
            a->threads = std::atoi(v);
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void PrintRow(const char* scene, const char* mode, const quality::Score& s, double ms, int layers) {
    std::printf("%-9s %-8s %7.2f %7.2f ", scene, mode, s.frame_psnr, s.bands_psnr);
    for (const quality::Band& b : s.bands) std::printf(" %s %.2f", b.name.c_str(), b.psnr);
    std::printf("   | %7.2f ms", ms);
    if (layers) std::printf(", %d layers", layers);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, &args)) {
        std::fprintf(stderr, "usage: %s [--size W,H] [--radius R] [--runs N] [--threads N]\n", argv[0]);
        return 2;
    }
    LoadedEffect effect(DEFOCARA_MODULE_PATH);
    effect.host().SetThreads(args.threads);
    std::printf("layered vs plain: %dx%d, maximum radius %g, %d runs a mode, %d cores; PSNR in dB (colour),"
                " bands of the radius around each silhouette\n",
                args.width, args.height, double(args.radius), args.runs, kvhost::HardwareThreads());
    std::printf("%-9s %-8s %7s %7s   %s\n", "scene", "mode", "frame", "bands", "band by silhouette | time");

    using SceneFn = quality::Scene (*)(int, int, float);
    const SceneFn scenes[] = {quality::Overlap, quality::Contrast, quality::Empty, quality::Stairs};
    double plain_total = 0, layered_total = 0;
    for (SceneFn make : scenes) {
        const quality::Scene scene = make(args.width, args.height, args.radius);
        const quality::Frame frame = quality::Flatten(scene);
        ModuleRenderer renderer(effect.host(), scene.sliders);
        const auto truth = quality::GroundTruth(scene, renderer);
        Options options;
        options.empty_far = scene.empty_far;
        options.threads = args.threads;

        std::shared_ptr<kvhost::Image> plain;
        LayeredFrame layered;
        std::vector<double> plain_ms, layered_ms;
        for (int r = 0; r < args.runs; ++r) {
            auto t0 = Clock::now();
            plain = renderer.Render(frame.image, frame.depth);
            auto t1 = Clock::now();
            layered = RenderLayered(*frame.image, frame.depth, scene.sliders, options, renderer.Layers());
            auto t2 = Clock::now();
            plain_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            layered_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        const double pm = Median(plain_ms), lm = Median(layered_ms);
        plain_total += pm, layered_total += lm;
        PrintRow(scene.name.c_str(), "plain", quality::ScoreAgainst(*plain, *truth, scene), pm, 0);
        PrintRow(scene.name.c_str(), "layered", quality::ScoreAgainst(*layered.image, *truth, scene), lm,
                 int(layered.slices.size()));
        std::printf("%-9s time layered / plain %.2f\n", "", lm / pm);
    }
    std::printf("all scenes: plain %.2f ms, layered %.2f ms, layered / plain %.2f\n", plain_total, layered_total,
                layered_total / plain_total);
    return 0;
}
