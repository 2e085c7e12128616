// The layered render against the plain single pass, on scenes with an exact
// ground truth (bench/quality_scenes.h): PSNR of the colour over the frame
// and in bands of the maximum radius around every silhouette, and the time
// of each mode, measured side by side in one run (runs alternate, medians).
// Last, the time alone on the command's demo scene, whose floor recedes
// through every depth (no exact truth: its depth is not made of planes).
//
//   defocara_quality_bench [--size W,H] [--radius R] [--runs N] [--threads N] [--max-blurred N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/quality_scenes.h"
#include "cli/commands/demo_scene.h"
#include "cli/layered/layered.h"
#include "cli/layered/module_renderer.h"
#include "threads/pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dcli::layered;

struct Args {
    int width = 960, height = 540;
    float radius = 30.f;
    int runs = 9;
    int threads = 0;
    int max_blurred = -1;  // -1: the library's default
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
        } else if (k == "--max-blurred") {
            a->max_blurred = std::atoi(v);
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

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Both modes on one frame, alternating: the medians, and the last results.
struct Timed {
    double plain_ms, layered_ms;
    std::shared_ptr<kvhost::Image> plain;
    LayeredFrame layered;
};
Timed TimeBoth(ModuleRenderer& renderer, const kvhost::Image& image, std::shared_ptr<const kvhost::Image> shared,
               const std::vector<float>& depth, const Sliders& sliders, const Options& options, int runs) {
    Timed t;
    std::vector<double> plain_ms, layered_ms;
    LayeredRenderer layered;  // kept from frame to frame, as a sequence's worker keeps it
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        t.plain = renderer.Render(shared, depth);
        const auto t1 = Clock::now();
        t.layered = layered.Render(image, depth, sliders, options, renderer.Layers());
        const auto t2 = Clock::now();
        plain_ms.push_back(Ms(t0, t1));
        layered_ms.push_back(Ms(t1, t2));
    }
    t.plain_ms = Median(plain_ms), t.layered_ms = Median(layered_ms);
    return t;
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
        std::fprintf(stderr, "usage: %s [--size W,H] [--radius R] [--runs N] [--threads N] [--max-blurred N]\n", argv[0]);
        return 2;
    }
    LoadedEffect effect(DEFOCARA_MODULE_PATH);
    effect.host().SetThreads(args.threads);
    std::printf("layered vs plain: %dx%d, maximum radius %g, %d runs a mode, %d cores; PSNR in dB (colour),"
                " bands of the radius around each silhouette\n",
                args.width, args.height, double(args.radius), args.runs, threads::Cores());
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
        if (args.max_blurred >= 0) options.max_blurred = args.max_blurred;

        const Timed t = TimeBoth(renderer, *frame.image, frame.image, frame.depth, scene.sliders, options, args.runs);
        plain_total += t.plain_ms, layered_total += t.layered_ms;
        PrintRow(scene.name.c_str(), "plain", quality::ScoreAgainst(*t.plain, *truth, scene), t.plain_ms, 0);
        PrintRow(scene.name.c_str(), "layered", quality::ScoreAgainst(*t.layered.image, *truth, scene), t.layered_ms,
                 int(t.layered.slices.size()));
        std::printf("%-9s time layered / plain %.2f\n", scene.name.c_str(), t.layered_ms / t.plain_ms);
    }
    std::printf("all scenes: plain %.2f ms, layered %.2f ms, layered / plain %.2f\n", plain_total, layered_total,
                layered_total / plain_total);

    const dcli::Picture demo = dcli::MakeDemoScene(args.width, args.height);
    const dcli::DemoFocus focus = dcli::DemoFocusFor(args.width);
    const Sliders sliders{float(focus.focal_plane), float(focus.max_radius), float(focus.thickness),
                          float(focus.bias)};
    ModuleRenderer renderer(effect.host(), sliders);
    Options options;
    options.threads = args.threads;
    if (args.max_blurred >= 0) options.max_blurred = args.max_blurred;
    const Timed t = TimeBoth(renderer, *demo.image, demo.image, demo.depth, sliders, options, args.runs);
    std::printf("demo (its own radius %g, no exact truth): plain %.2f ms, layered %.2f ms, %d layers, layered / plain %.2f\n",
                focus.max_radius, t.plain_ms, t.layered_ms, int(t.layered.slices.size()), t.layered_ms / t.plain_ms);
    return 0;
}
