// Whole frames through the stand-in host: pre-render and render of the
// loaded module, at two frame sizes, both bit depths, three radii, on one
// thread and on every core; beside them a plain memory pass over the same
// bytes (read input and depth, write the output once) as the floor each
// render can be read against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "effect/params.h"
#include "kvhost/kvhost.h"
#include "kvhost/test_probe.h"
#include "kvhost/thread_pool.h"

namespace {

constexpr double kFocalPlane = 50, kThickness = 10, kBias = 50;

// A layer with a pattern and a depth that runs 0..100 across and 0..20
// down: about a fifth of the frame sharp, a ramp either side, the rest
// fully blurred.
std::shared_ptr<const kvhost::Layer> MakeLayer(int w, int h, int bits) {
    auto layer = std::make_shared<kvhost::Layer>();
    auto img = std::make_shared<kvhost::Image>(w, h, bits);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img->row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t v = uint32_t(x * 7 + y * 13) & 255u;
            if (bits == 8) {
                uint8_t* p = row + size_t(x) * 4;
                p[0] = 255, p[1] = uint8_t(v), p[2] = uint8_t(255 - v), p[3] = uint8_t(v ^ 0x55);
            } else {
                float* p = reinterpret_cast<float*>(row) + size_t(x) * 4;
                p[0] = 1.f, p[1] = float(v) / 255.f, p[2] = float(255 - v) / 255.f,
                p[3] = float(v ^ 0x55) / 255.f;
            }
        }
    }
    layer->image = img;
    kvhost::Channel depth;
    depth.width = w;
    depth.height = h;
    depth.values.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            depth.values[size_t(y) * size_t(w) + size_t(x)] =
                float(100.0 * x / w + 20.0 * y / h);
    layer->channels.push_back(std::move(depth));
    return layer;
}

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
    kvhost::ParallelFor(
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int cores = kvhost::HardwareThreads();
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
