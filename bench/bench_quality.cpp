// The layered render against the plain single pass, on scenes with an exact
// ground truth (bench/quality_scenes.h): PSNR of the colour over the frame
// and in bands of the maximum radius around every silhouette, and the time
// of each mode, measured side by side in one run (runs alternate, medians).
// The crossing scene also as one deep OpenEXR file (every plane's samples,
// hidden ones too), read back as the command reads it and rendered layered
// from its samples, and from the frame the command flattens it to. Last, the time alone on the
// command's demo scene, whose floor recedes through every depth (no exact
// truth: its depth is not made of planes), at 1080p and 4K.
//
//   defocara_quality_bench [--size W,H] [--radius R] [--runs N] [--threads N] [--max-blurred N]
//                          [--demo W,H]... [--write-deep FILE]
//
// --write-deep keeps the crossing scene's deep file (R, G, B, A, Z) there,
// an input for `defocara render --layered` (else it is a temporary file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputFile.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPartType.h>

#include "bench/quality_scenes.h"
#include "cli/commands/demo_scene.h"
#include "cli/exr/exr.h"
#include "cli/frames/frame.h"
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
    std::vector<std::pair<int, int>> demo;  // empty: 1080p and 4K
    std::string write_deep;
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
        } else if (k == "--demo") {
            int w = 0, h = 0;
            if (std::sscanf(v, "%d,%d", &w, &h) != 2 || w < 8 || h < 8) return false;
            a->demo.emplace_back(w, h);
        } else if (k == "--write-deep") {
            a->write_deep = v;
        } else {
            return false;
        }
        ++i;
    }
    if (a->demo.empty()) a->demo = {{1920, 1080}, {3840, 2160}};
    return true;
}

// Takes a copy, as sorting reorders it. The list must not be empty. An even count gives the upper
// of the two middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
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
using Layered = std::function<LayeredFrame(LayeredRenderer&)>;
Timed TimeBoth(ModuleRenderer& renderer, std::shared_ptr<const kvhost::Image> image, const std::vector<float>& depth,
               const Layered& layered_render, int runs) {
    Timed t;
    std::vector<double> plain_ms, layered_ms;
    LayeredRenderer layered;  // kept from frame to frame, as a sequence's worker keeps it
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        t.plain = renderer.Render(image, depth);
        const auto t1 = Clock::now();
        t.layered = layered_render(layered);
        const auto t2 = Clock::now();
        plain_ms.push_back(Ms(t0, t1));
        layered_ms.push_back(Ms(t1, t2));
    }
    t.plain_ms = Median(plain_ms), t.layered_ms = Median(layered_ms);
    return t;
}

// The scores, then the time; a layered row also its layers and its time
// against the plain render's of the same run.
void PrintRow(const char* scene, const char* mode, const quality::Score& s, double ms, const Timed* layered) {
    std::printf("%-9s %-8s %7.2f %7.2f ", scene, mode, s.frame_psnr, s.bands_psnr);
    for (const quality::Band& b : s.bands) std::printf(" %s %.2f", b.name.c_str(), b.psnr);
    std::printf("   | %7.2f ms", ms);
    if (layered)
        std::printf(", %d layers, %.2fx the plain render", int(layered->layered.slices.size()), ms / layered->plain_ms);
    std::printf("\n");
}

// The deep frame as one deep scanline OpenEXR file: R, G, B, A, Z as floats.
void WriteDeep(const DeepFrame& d, const std::string& path) {
    Imf::Header h(d.width, d.height);
    h.setType(Imf::DEEPSCANLINE);
    h.compression() = Imf::ZIPS_COMPRESSION;
    const char* names[] = {"A", "B", "G", "R", "Z"};
    for (const char* n : names) h.channels().insert(n, Imf::Channel(Imf::FLOAT));
    Imf::DeepScanLineOutputFile out(path.c_str(), h);
    const size_t n = d.pixels();
    std::vector<unsigned> counts(n);
    std::vector<std::vector<const float*>> at(5, std::vector<const float*>(n));
    for (size_t i = 0; i < n; ++i) {
        counts[i] = unsigned(d.first[i + 1] - d.first[i]);
        const kv::PixelF* c = d.colour.data() + d.first[i];
        at[0][i] = &c->alpha, at[1][i] = &c->blue, at[2][i] = &c->green, at[3][i] = &c->red;
        at[4][i] = d.depth.data() + d.first[i];
    }
    Imf::DeepFrameBuffer fb;
    fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned),
                                         sizeof(unsigned) * size_t(d.width)));
    for (int c = 0; c < 5; ++c) {
        const size_t step = c < 4 ? sizeof(kv::PixelF) : sizeof(float);
        fb.insert(names[c], Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(at[size_t(c)].data()), sizeof(float*),
                                           sizeof(float*) * size_t(d.width), step));
    }
    out.setFrameBuffer(fb);
    out.writePixels(d.height);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, &args)) {
        std::fprintf(stderr,
                     "usage: %s [--size W,H] [--radius R] [--runs N] [--threads N] [--max-blurred N] [--demo W,H]... "
                     "[--write-deep FILE]\n",
                     argv[0]);
        return 2;
    }
    LoadedEffect effect(DEFOCARA_MODULE_PATH);
    effect.host().SetThreads(args.threads);
    std::printf("layered vs plain: %dx%d, maximum radius %g, %d runs a mode, %d cores; PSNR in dB (colour),"
                " bands of the radius around each silhouette\n",
                args.width, args.height, double(args.radius), args.runs, threads::Cores());
    std::printf("%-9s %-8s %7s %7s   %s\n", "scene", "mode", "frame", "bands", "band by silhouette | time");

    using SceneFn = quality::Scene (*)(int, int, float);
    const SceneFn scenes[] = {quality::Overlap, quality::Contrast, quality::Empty, quality::Stairs, quality::Crossing};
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

        const Timed t = TimeBoth(
            renderer, frame.image, frame.depth,
            [&](LayeredRenderer& l) { return l.Render(*frame.image, frame.depth, scene.sliders, options, renderer.Layers()); },
            args.runs);
        plain_total += t.plain_ms, layered_total += t.layered_ms;
        PrintRow(scene.name.c_str(), "plain", quality::ScoreAgainst(*t.plain, *truth, scene), t.plain_ms, nullptr);
        PrintRow(scene.name.c_str(), "layered", quality::ScoreAgainst(*t.layered.image, *truth, scene), t.layered_ms, &t);
        if (make != quality::Crossing) continue;
        // The same frame as one deep file, read back as the command reads it.
        const std::string path = args.write_deep.empty() ? "/tmp/defocara-quality-" + std::to_string(getpid()) + ".exr"
                                                         : args.write_deep;
        WriteDeep(quality::Deep(scene), path);
        dcli::ReadOptions read;
        read.bits = 32;
        read.need_depth = true;
        read.deep_samples = true;
        const dcli::Frame file = dcli::ReadFrame(path, read);
        if (args.write_deep.empty()) std::remove(path.c_str());
        const dcli::Picture& pic = file.views.front();
        DeepFrame deep;
        deep.width = pic.width, deep.height = pic.height;
        deep.first = pic.deep->first, deep.colour = pic.deep->colour, deep.depth = pic.deep->depth;
        const Timed flat = TimeBoth(
            renderer, frame.image, frame.depth,
            [&](LayeredRenderer& l) { return l.Render(*pic.image, pic.depth, scene.sliders, options, renderer.Layers()); },
            args.runs);
        PrintRow(scene.name.c_str(), "flattnd", quality::ScoreAgainst(*flat.layered.image, *truth, scene), flat.layered_ms,
                 &flat);
        const Timed d = TimeBoth(
            renderer, frame.image, frame.depth,
            [&](LayeredRenderer& l) { return l.Render(deep, scene.sliders, options, renderer.Layers()); }, args.runs);
        PrintRow(scene.name.c_str(), "deep", quality::ScoreAgainst(*d.layered.image, *truth, scene), d.layered_ms, &d);
    }
    std::printf("all scenes: plain %.2f ms, layered %.2f ms, layered / plain %.2f\n", plain_total, layered_total,
                layered_total / plain_total);

    for (const auto& [w, h] : args.demo) {
        const dcli::Picture demo = dcli::MakeDemoScene(w, h);
        const dcli::DemoFocus focus = dcli::DemoFocusFor(w);
        const Sliders sliders{float(focus.focal_plane), float(focus.max_radius), float(focus.thickness),
                              float(focus.bias)};
        ModuleRenderer renderer(effect.host(), sliders);
        Options options;
        options.threads = args.threads;
        if (args.max_blurred >= 0) options.max_blurred = args.max_blurred;
        const Timed t = TimeBoth(
            renderer, demo.image, demo.depth,
            [&](LayeredRenderer& l) { return l.Render(*demo.image, demo.depth, sliders, options, renderer.Layers()); },
            args.runs);
        std::printf("demo %dx%d (radius %g, no exact truth): plain %.2f ms, layered %.2f ms, %d layers, "
                    "layered / plain %.2f\n",
                    w, h, focus.max_radius, t.plain_ms, t.layered_ms, int(t.layered.slices.size()),
                    t.layered_ms / t.plain_ms);
    }
    return 0;
}
