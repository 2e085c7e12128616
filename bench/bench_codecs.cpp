// The command's own codecs on a 1080p picture: PNG decode and encode at a
// few zlib levels, TIFF decode and encode at 16 bits and float; and
// OpenEXR's decode and encode of a rendered frame (RGBA half, Z float, ZIP),
// the codecs' own work a sequence of EXR frames cannot go below, two ways:
// the C++ library (zlib), and its C core with libdeflate (cli/exr, the
// "Core" cases). Each on one thread, and the EXR ones on every core too
// ("threads:N"), from and to a file in the temporary folder (page cache, no
// sync cost beyond the codec's own).
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/exr/core/read.h"
#include "cli/exr/core/write.h"
#include "cli/codecs/raster.h"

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

// A file written through a descriptor, as the command writes its
// temporaries, without the sync and rename around it.
void WriteFile(const std::string& path, const std::function<void(dcli::FileSink&)>& write) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(path + ": cannot be written");
    dcli::FileSink sink(fd);
    write(sink);
    ::close(fd);
}

void Write(benchmark::State& state, const char* format, int channels, dcli::SampleType type, int level) {
    const dcli::Raster r = Picture(channels, type);
    const std::string path = TempFile(std::string("w.") + format);
    dcli::RasterWriteOptions o;
    o.png_compression = level;
    for (auto _ : state) WriteFile(path, [&](dcli::FileSink& f) { dcli::WriteRaster(f, path, format, r, o); });
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    fs::remove(path);
}

void Read(benchmark::State& state, const char* format, int channels, dcli::SampleType type) {
    const std::string path = TempFile(std::string("r.") + format);
    WriteFile(path, [&](dcli::FileSink& f) { dcli::WriteRaster(f, path, format, Picture(channels, type), {}); });
    for (auto _ : state) benchmark::DoNotOptimize(dcli::ReadRaster(path).pixels.data());
    fs::remove(path);
}

// A rendered frame as OpenEXR holds it: R, G, B, A half and Z float, one
// buffer per channel over the frame; or, with BENCH_EXR=FILE in the
// environment, that file's frame (scripts/bench-e2e times the frames of its
// sequence so).
struct ExrFrame {
    Imf::Header header{1920, 1080};
    std::vector<std::vector<char>> channels;
    std::vector<std::string> names;  // the channels', in the same order
    Imf::FrameBuffer fb;
    ExrFrame() {
        if (const char* file = std::getenv("BENCH_EXR")) {
            Imf::InputFile in(file);
            header = in.header();
            const Imath::Box2i dw = header.dataWindow();
            const size_t w = size_t(dw.max.x - dw.min.x + 1), h = size_t(dw.max.y - dw.min.y + 1);
            for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
                const size_t bytes = c.channel().type == Imf::HALF ? 2 : 4;
                channels.emplace_back(w * h * bytes);
                names.push_back(c.name());
                fb.insert(c.name(), Imf::Slice::Make(c.channel().type, channels.back().data(), dw, bytes, bytes * w));
            }
            in.setFrameBuffer(fb);
            in.readPixels(dw.min.y, dw.max.y);
            return;
        }
        header.compression() = Imf::ZIP_COMPRESSION;
        const dcli::Raster colour = Picture(4, dcli::SampleType::Float);
        const size_t n = 1920 * 1080;
        for (const char* name : {"A", "B", "G", "R", "Z"}) {
            const bool z = name[0] == 'Z';
            header.channels().insert(name, Imf::Channel(z ? Imf::FLOAT : Imf::HALF));
            const size_t bytes = z ? 4 : 2;
            channels.emplace_back(n * bytes);
            names.push_back(name);
            char* p = channels.back().data();
            const int c = name[0] == 'R' ? 0 : name[0] == 'G' ? 1 : name[0] == 'B' ? 2 : 3;
            for (size_t i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, colour.pixels.data() + (i * 4 + size_t(c)) * 4, 4);
                if (z) {
                    v = 1.f + float(i % 1920) * 0.01f + float(i / 1920) * 0.03f;
                    std::memcpy(p + 4 * i, &v, 4);
                } else {
                    const uint16_t bits = Imath::half(v).bits();
                    std::memcpy(p + 2 * i, &bits, 2);
                }
            }
            fb.insert(name, Imf::Slice(z ? Imf::FLOAT : Imf::HALF, p, bytes, bytes * 1920));
        }
    }
    void Write(const std::string& path) {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(fb);
        out.writePixels(header.dataWindow().max.y - header.dataWindow().min.y + 1);
    }
    // The same through the core, every channel as stored.
    void WriteCore(const std::string& path, int threads) {
        std::map<std::string, dcli::exr::ChannelSource> sources;
        for (size_t c = 0; c < names.size(); ++c) sources[names[c]] = dcli::exr::ChannelSource::Stored(channels[c].data());
        WriteFile(path, [&](dcli::FileSink& f) {
            dcli::exr::CoreWriter out(f, path, {header});
            out.WritePart(0, sources, {threads, {}});
            out.Finish(false);  // as the C++ library leaves its file, not synced
        });
    }
    void ReadCore(const std::string& path, int threads) {
        std::map<std::string, dcli::exr::ChannelTarget> targets;
        for (size_t c = 0; c < names.size(); ++c) targets[names[c]] = dcli::exr::ChannelTarget::Stored(channels[c].data());
        dcli::exr::CoreFile in(path);
        dcli::exr::ReadPart(in.context(), 0, targets, {threads, {}});
    }
};

int Cores() { return std::max(1, int(std::thread::hardware_concurrency())); }

// The library's pool: none for one thread (the caller decodes), else that many.
void LibraryThreads(int threads) { Imf::setGlobalThreadCount(threads <= 1 ? 0 : threads); }

// A frame written (`core`: through the core) on `threads` threads.
void WriteExrFrame(benchmark::State& state, bool core, int threads) {
    LibraryThreads(core ? 1 : threads);
    ExrFrame f;
    const std::string path = TempFile("w.exr");
    for (auto _ : state) core ? f.WriteCore(path, threads) : f.Write(path);
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    LibraryThreads(1);
    fs::remove(path);
}

// A frame the C++ library wrote, read back so.
void ReadExrFrame(benchmark::State& state, bool core, int threads) {
    LibraryThreads(core ? 1 : threads);
    ExrFrame f;
    const std::string path = TempFile("r.exr");
    f.Write(path);
    for (auto _ : state) {
        if (core) {
            f.ReadCore(path, threads);
        } else {
            Imf::InputFile in(path.c_str());
            in.setFrameBuffer(f.fb);
            in.readPixels(f.header.dataWindow().min.y, f.header.dataWindow().max.y);
        }
        benchmark::DoNotOptimize(f.channels.front().data());
    }
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    LibraryThreads(1);
    fs::remove(path);
}

// With BENCH_EXR_DIR=FOLDER: every .exr file there decoded and re-encoded
// as the frames of a sequence, a frame per core at a time, the files' own
// compression kept: the codecs' work alone at full parallelism, the floor
// under any command that reads and writes those frames. `core`: the pixels
// decoded and encoded through the core (headers still read by the C++
// library, as the command reads them).
void ExrSequenceFloor(benchmark::State& state, bool core) {
    const char* dir = std::getenv("BENCH_EXR_DIR");
    if (!dir) {
        state.SkipWithError("BENCH_EXR_DIR is not set");
        return;
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".exr") files.push_back(e.path().string());
    Imf::setGlobalThreadCount(0);
    const std::string out = TempFile("floor");
    fs::create_directories(out);
    const int threads = Cores();
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < files.size();) {
                    Imf::InputFile in(files[i].c_str());
                    const Imf::Header h = in.header();
                    const Imath::Box2i dw = h.dataWindow();
                    const size_t w = size_t(dw.max.x - dw.min.x + 1), ht = size_t(dw.max.y - dw.min.y + 1);
                    const std::string to = out + "/" + fs::path(files[i]).filename().string();
                    std::vector<std::vector<char>> channels;
                    Imf::FrameBuffer fb;
                    std::map<std::string, dcli::exr::ChannelTarget> targets;
                    std::map<std::string, dcli::exr::ChannelSource> sources;
                    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
                        const size_t bytes = c.channel().type == Imf::HALF ? 2 : 4;
                        channels.emplace_back(w * ht * bytes);
                        fb.insert(c.name(), Imf::Slice::Make(c.channel().type, channels.back().data(), dw, bytes,
                                                             bytes * w));
                        targets[c.name()] = dcli::exr::ChannelTarget::Stored(channels.back().data());
                        sources[c.name()] = dcli::exr::ChannelSource::Stored(channels.back().data());
                    }
                    if (core) {
                        dcli::exr::CoreFile from(files[i]);
                        dcli::exr::ReadPart(from.context(), 0, targets);
                        WriteFile(to, [&](dcli::FileSink& f) {
                            dcli::exr::CoreWriter o(f, to, {h});
                            o.WritePart(0, sources);
                            o.Finish(false);  // as the C++ library leaves its file
                        });
                    } else {
                        in.setFrameBuffer(fb);
                        in.readPixels(dw.min.y, dw.max.y);
                        Imf::OutputFile o(to.c_str(), h);
                        o.setFrameBuffer(fb);
                        o.writePixels(int(ht));
                    }
                }
            });
        for (std::thread& t : workers) t.join();
    }
    double bytes = 0;  // the counters of every EXR case alike, as the CSV report wants
    for (const std::string& f : files) bytes += double(fs::file_size(f));
    state.counters["MB"] = bytes / 1e6;
    fs::remove_all(out);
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
    const std::string all = "/threads:" + std::to_string(Cores());
    for (const bool core : {false, true})
        for (const int threads : {1, Cores()}) {
            const std::string kind = std::string(core ? "Core" : "") + "/rgbaHalf+zFloat/zip" + (threads > 1 ? all : "");
            benchmark::RegisterBenchmark(("ReadExr" + kind).c_str(), ReadExrFrame, core, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("WriteExr" + kind).c_str(), WriteExrFrame, core, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    for (const bool core : {false, true})
        benchmark::RegisterBenchmark(core ? "ExrSequenceFloorCore" : "ExrSequenceFloor", ExrSequenceFloor, core)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
