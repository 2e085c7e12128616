// Whole frames through the stand-in host: pre-render and render of the
// loaded module, at two frame sizes, both bit depths, three radii, on one
// thread and on every core; beside them a plain memory pass over the same
// bytes (read input and depth, write the output once) as the floor each
// render can be read against. After the report, a table of what the frame
// targets are read from (parallel efficiency, r100 against r20, the frame
// against the memory pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>

#include "bench/bench_layer.h"
#include "effect/params.h"
#include "kvhost/kvhost.h"
#include "kvhost/test_probe.h"
#include "threads/pool.h"

namespace {

using bench::kBias;
using bench::kFocalPlane;
using bench::kThickness;
using bench::MakeLayer;

const kvhost::Layer& LayerFor(int w, int h, int bits) {
    static std::map<std::tuple<int, int, int>, std::shared_ptr<const kvhost::Layer>> cache;
    auto& l = cache[{w, h, bits}];
    if (!l) l = MakeLayer(w, h, bits);
    return *l;
}

void SetCounters(benchmark::State& state, int w, int h) {
    const double px = double(w) * double(h);
    state.counters["MP/s"] = benchmark::Counter(px * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ns/px"] = benchmark::Counter(
        px * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Frame(benchmark::State& state, int w, int h, int bits, double radius, int threads) {
    std::string error;
    auto host = kvhost::Host::Load(DEFOCARA_MODULE_PATH, &error);
    if (!host) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (host->GlobalSetup() != 0 || host->ParamsSetup() != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    host->SetParam(kv::ParamFocalPlane, kFocalPlane);
    host->SetParam(kv::ParamMaxRadius, radius);
    host->SetParam(kv::ParamThickness, kThickness);
    host->SetParam(kv::ParamFocalBias, kBias);
    host->SetThreads(threads);
    kvhost::RenderRequest req;
    req.layer = &LayerFor(w, h, bits);
    for (auto _ : state) {
        kvhost::RenderResult r = host->Render(req);
        if (r.code() != 0) {
            state.SkipWithError(("render failed: " + host->Message()).c_str());
            break;
        }
        benchmark::DoNotOptimize(r.output->data());
    }
    host->GlobalSetdown();
    SetCounters(state, w, h);
}

// Reads every input pixel and its depth and writes the output pixel once.
template <typename P>
void PlainPass(const kvhost::Image& in, const float* depth, kvhost::Image& out, int threads) {
    const int w = in.width();
    threads::ParallelFor(
        in.height(),
        [&](int64_t y) -> int32_t {
            const P* s = in.pixel<P>(0, int(y));
            const float* d = depth + size_t(y) * size_t(w);
            P* o = out.pixel<P>(0, int(y));
            for (int x = 0; x < w; ++x) {
                P p = s[x];
                if (d[x] < 0) p.alpha = 0;  // never true: the depth is read, not used
                o[x] = p;
            }
            return 0;
        },
        threads);
}

void Baseline(benchmark::State& state, int w, int h, int bits, int threads) {
    const kvhost::Layer& layer = LayerFor(w, h, bits);
    kvhost::Image out(w, h, bits);
    const float* depth = layer.channels[0].values.data();
    for (auto _ : state) {
        if (bits == 8) PlainPass<kv::Pixel8>(*layer.image, depth, out, threads);
        else PlainPass<kv::PixelF>(*layer.image, depth, out, threads);
        benchmark::ClobberMemory();
    }
    SetCounters(state, w, h);
}

// The host's sampler alone, along the rows of a 1920 x 1080 image at the
// positions the effect asks for (a pixel's centre plus 1/65536).
template <typename Suite, typename P>
void SampleAt(benchmark::State& state, int bits, const char* suite_name) {
    std::string error;
    auto host = kvhost::Host::Load(DEFOCARA_MODULE_PATH, &error);
    if (!host) {
        state.SkipWithError(error.c_str());
        return;
    }
    const kvhost::Layer& layer = LayerFor(1920, 1080, bits);
    kv::EffectWorld world;
    std::const_pointer_cast<kvhost::Image>(layer.image)->Bind(&world);
    kv::SampleRequest req{};
    req.source = &world;
    kvhost::UseHost use(*host);
    const void* table = nullptr;
    host->in().broker->acquire(suite_name, 1, &table);
    const auto* suite = static_cast<const Suite*>(table);
    int64_t n = 0;
    for (auto _ : state) {
        P acc{};
        for (int y = 0; y < 1080; y += 8)
            for (int x = 0; x < 1920; ++x) {
                P p;
                suite->sample_at(host->in().effect_ref, (x << 16) + 1, (y << 16) + 1, &req, &p);
                acc.red += p.red;
            }
        benchmark::DoNotOptimize(acc);
        n += 1920 * (1080 / 8);
    }
    host->in().broker->release(suite_name, 1);
    state.counters["ns/sample"] = benchmark::Counter(
        double(n) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Remembers each benchmark's real time (the median where runs are repeated)
// while the usual reporter prints them.
template <typename Base>
class Remembering : public Base {
public:
    using Base::Base;
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            std::string name = r.benchmark_name();
            if (const size_t at = name.find("/real_time"); at != std::string::npos) name.erase(at);
            const bool median = r.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate &&
                                r.aggregate_name == "median";
            if (median) {
                if (const size_t at = name.rfind("_median"); at != std::string::npos) name.erase(at);
                medians.insert(name);
            }
            if ((median || r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) &&
                (median || !medians.count(name)))
                ms[name] = r.GetAdjustedRealTime();  // every benchmark here reports milliseconds
        }
        Base::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
    std::set<std::string> medians;
};

// What the frame targets are read from, for every size and bit depth
// measured: the r100 frame on one thread and on every core, the parallel
// efficiency (one thread's time over every core's time the cores), r100
// against r20 on every core, and the frame against the plain memory pass.
void PrintTargets(FILE* out, const std::map<std::string, double>& ms, int cores) {
    auto get = [&](const std::string& name) {
        const auto it = ms.find(name);
        return it == ms.end() ? -1.0 : it->second;
    };
    std::fprintf(out, "\nFrame targets (r100 unless named; efficiency: the time on 1 thread over %d times the time on %d cores):\n",
                 cores, cores);
    std::fprintf(out, "%-18s %12s %12s %11s %12s %10s %12s\n", "", "1 thread ms", "cores ms", "efficiency",
                 "r20 cores ms", "r100/r20", "x baseline");
    const std::string all = "cores:" + std::to_string(cores);
    for (const char* size : {"1920x1080", "3840x2160"})
        for (const char* bits : {"8bit", "float"}) {
            const std::string key = std::string(size) + "/" + bits + "/";
            const double one = get("Frame/" + key + "1thread/r100"), many = get("Frame/" + key + all + "/r100");
            const double r20 = get("Frame/" + key + all + "/r20"), base = get("Baseline/" + key + all);
            if (one < 0 && many < 0) continue;
            auto cell = [](char* buf, double v, const char* fmt) {
                if (v < 0) std::snprintf(buf, 32, "-");
                else std::snprintf(buf, 32, fmt, v);
            };
            char c1[32], c2[32], c3[32], c4[32], c5[32], c6[32];
            cell(c1, one, "%.2f");
            cell(c2, many, "%.2f");
            cell(c3, one > 0 && many > 0 ? 100.0 * one / (cores * many) : -1, "%.0f %%");
            cell(c4, r20, "%.2f");
            cell(c5, r20 > 0 && many > 0 ? many / r20 : -1, "%.2f");
            cell(c6, base > 0 && many > 0 ? many / base : -1, "%.1f");
            std::fprintf(out, "%-18s %12s %12s %11s %12s %10s %12s\n", (key.substr(0, key.size() - 1)).c_str(), c1,
                         c2, c3, c4, c5, c6);
        }
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--benchmark_format=json") == 0;
    benchmark::Initialize(&argc, argv);
    const int cores = threads::Cores();
    const std::pair<int, int> sizes[] = {{1920, 1080}, {3840, 2160}};
    for (auto [w, h] : sizes)
        for (int bits : {8, 32})
            for (int threads : {1, 0}) {
                const std::string tail = std::to_string(w) + "x" + std::to_string(h) + "/" +
                                         (bits == 8 ? "8bit" : "float") + "/" +
                                         (threads == 1 ? "1thread" : "cores:" + std::to_string(cores));
                benchmark::RegisterBenchmark(("Baseline/" + tail).c_str(), Baseline, w, h, bits, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                for (double radius : {0.0, 20.0, 100.0})
                    benchmark::RegisterBenchmark(
                        ("Frame/" + tail + "/r" + std::to_string(int(radius))).c_str(), Frame, w, h,
                        bits, radius, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
            }
    benchmark::RegisterBenchmark("SampleAt/8bit", SampleAt<kv::Sampling8Suite, kv::Pixel8>, 8,
                                 kv::kSampling8Suite)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SampleAt/float", SampleAt<kv::SamplingFloatSuite, kv::PixelF>,
                                 32, kv::kSamplingFloatSuite)
        ->Unit(benchmark::kMillisecond);
    // The targets after the usual report (beside JSON, on the error stream).
    if (json) {
        Remembering<benchmark::JSONReporter> reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintTargets(stderr, reporter.ms, cores);
    } else {
        // As the library's own console report: colours on a terminal, counters in one column.
        Remembering<benchmark::ConsoleReporter> reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_Color
                                                                                 : benchmark::ConsoleReporter::OO_None);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintTargets(stdout, reporter.ms, cores);
    }
    benchmark::Shutdown();
    return 0;
}
