// What bench/bench-python holds the Python module's figures against, each
// in a process of its own as the Python side is:
//   defocara_python_peer frame W H RADIUS RENDERS
//       the in-process render of the benchmarks' frame (bench_layer.h) on
//       every core, as defocara_bench's Frame benchmark renders it: each
//       render's milliseconds, and the memory the renders took beyond the
//       frame as built;
//   defocara_python_peer batch FRAMES W H RADIUS RUNS
//       the command's sequence (RunFrames: a session per worker, each frame
//       rendered once on the worker's growing share) on float frames held in
//       memory, the files excluded: each run's frames per second.
// Prints one line of JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_layer.h"
#include "cli/frames/nonfinite.h"
#include "cli/run/progress.h"
#include "cli/run/run_frames.h"
#include "cli/run/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
    return 0;
}

std::string List(const std::vector<double>& v) {
    std::string s;
    for (const double x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return "[" + s + "]";
}

void SetSliders(dcli::Session& s, double radius) {
    s.SetSlider(dcli::kFocalPlane, "--focal-plane", bench::kFocalPlane);
    s.SetSlider(dcli::kMaxRadius, "--max-radius", radius);
    s.SetSlider(dcli::kThickness, "--thickness", bench::kThickness);
    s.SetSlider(dcli::kBias, "--bias", bench::kBias);
}

int Frame(int w, int h, double radius, int renders) {
    dcli::Session session(DEFOCARA_MODULE_PATH);
    SetSliders(session, radius);
    const auto layer = bench::MakeLayer(w, h, 32);
    const double before = StatusBytes("VmRSS");
    kvhost::RenderRequest req;
    req.layer = layer.get();
    std::vector<double> ms;
    for (int i = 0; i < renders + 2; ++i) {  // two to warm up
        const auto start = Clock::now();
        kvhost::RenderResult r = session.host().Render(req);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (r.code() != 0) {
            std::fprintf(stderr, "render failed: %s\n", session.host().Message().c_str());
            return 1;
        }
        if (i >= 2) ms.push_back(took);
    }
    std::printf("{\"ms\": %s, \"peak_growth\": %.0f}\n", List(ms).c_str(), StatusBytes("VmHWM") - before);
    return 0;
}

int Batch(int frames, int w, int h, double radius, int runs) {
    const auto layer = bench::MakeLayer(w, h, 32);
    const auto image = std::const_pointer_cast<kvhost::Image>(layer->image);
    const std::vector<float>& depth = layer->channels[0].values;
    std::vector<std::unique_ptr<dcli::Session>> sessions;  // kept warm from run to run
    std::vector<int> numbers(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) numbers[size_t(i)] = i + 1;
    dcli::FrameStages stages;
    stages.prepare = [&](int workers, const std::atomic<int>& rows) {
        while (sessions.size() < size_t(workers)) {
            sessions.push_back(std::make_unique<dcli::Session>(DEFOCARA_MODULE_PATH));
            SetSliders(*sessions.back(), radius);
        }
        for (auto& s : sessions) s->host().ShareThreads(rows);
    };
    // The frame as a read hands it over (the host's picture and its depth),
    // and what the command's read then does (colour that is not finite).
    stages.read = [&](dcli::FrameJob& job) {
        dcli::Picture pic;
        pic.image = image;
        pic.depth = depth;
        dcli::ClearNonFinite(*pic.image, true);
        job.input.views.push_back(std::move(pic));
    };
    stages.render = [&](dcli::FrameJob& job) {
        job.output.push_back(sessions[size_t(job.worker)]->RenderOnce(job.input.views[0], {}, job.frame, "", nullptr));
    };
    stages.write = [](dcli::FrameJob& job) { job.output.clear(); };
    stages.failed = [](int, std::exception_ptr) { std::abort(); };
    std::vector<double> fps;
    for (int run = 0; run < runs + 1; ++run) {  // one to warm up
        dcli::Progress progress(frames, dcli::Verbosity::Quiet);
        const auto start = Clock::now();
        dcli::RunFrames(numbers, stages, progress, [](int) { return std::string(); });
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (run > 0) fps.push_back(frames / s);
    }
    std::printf("{\"fps\": %s}\n", List(fps).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) { return i < argc ? std::atof(argv[i]) : 0.0; };
    if (mode == "frame" && argc == 6) return Frame(int(arg(2)), int(arg(3)), arg(4), int(arg(5)));
    if (mode == "batch" && argc == 7) return Batch(int(arg(2)), int(arg(3)), int(arg(4)), arg(5), int(arg(6)));
    std::fprintf(stderr, "usage: %s frame W H RADIUS RENDERS | batch FRAMES W H RADIUS RUNS\n", argv[0]);
    return 2;
}
