// The command's own codecs on a 1080p picture: PNG decode and encode at a
// few zlib levels, TIFF decode and encode at 16 bits and float, each on one
// thread, from and to a file in the temporary folder (page cache, no sync
// cost beyond the codec's own).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cli/raster.h"

namespace {

namespace fs = std::filesystem;

// A picture with some texture, like a rendered frame: smooth gradients and
// a fine pattern.
dcli::Raster Picture(int channels, dcli::SampleType type) {
    dcli::Raster r;
    r.width = 1920;
    r.height = 1080;
    r.channels = channels;
    r.type = type;
    r.names = {"R", "G", "B", "A"};
    r.names.resize(size_t(channels));
    r.alpha = channels == 4 ? 3 : -1;
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    const size_t s = dcli::SampleBytes(type);
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const float v = c == 3 ? 1.f : float((x * (c + 1) + y * 3 + ((x ^ y) & 7)) % 1024) / 1023.f;
                unsigned char* p = r.pixels.data() + ((size_t(y) * size_t(r.width) + size_t(x)) * size_t(channels) + size_t(c)) * s;
                if (type == dcli::SampleType::U8) *p = uint8_t(v * 255.f);
                if (type == dcli::SampleType::U16) {
                    const uint16_t u = uint16_t(v * 65535.f);
                    std::memcpy(p, &u, 2);
                }
                if (type == dcli::SampleType::Float) std::memcpy(p, &v, 4);
            }
    return r;
}

std::string TempFile(const std::string& name) {
    return (fs::temp_directory_path() / ("defocara-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

void Write(benchmark::State& state, const char* format, int channels, dcli::SampleType type, int level) {
    const dcli::Raster r = Picture(channels, type);
    const std::string path = TempFile(std::string("w.") + format);
    dcli::RasterWriteOptions o;
    o.png_compression = level;
    for (auto _ : state) dcli::WriteRaster(path, path, format, r, o);
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    fs::remove(path);
}

void Read(benchmark::State& state, const char* format, int channels, dcli::SampleType type) {
    const std::string path = TempFile(std::string("r.") + format);
    dcli::WriteRaster(path, path, format, Picture(channels, type), {});
    for (auto _ : state) benchmark::DoNotOptimize(dcli::ReadRaster(path).pixels.data());
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    using T = dcli::SampleType;
    benchmark::RegisterBenchmark("ReadPng/rgb8", Read, "png", 3, T::U8)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadPng/gray16", Read, "png", 1, T::U16)->Unit(benchmark::kMillisecond);
    for (int level : {0, 1, 2, 6})
        benchmark::RegisterBenchmark(("WritePng/rgb8/level" + std::to_string(level)).c_str(), Write, "png", 3,
                                     T::U8, level)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WritePng/rgba16/level2", Write, "png", 4, T::U16, 2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadTiff/rgb16", Read, "tiff", 3, T::U16)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadTiff/rgbaFloat", Read, "tiff", 4, T::Float)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WriteTiff/rgb16", Write, "tiff", 3, T::U16, -1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WriteTiff/rgbaFloat", Write, "tiff", 4, T::Float, -1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
