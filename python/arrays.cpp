#include "python/arrays.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/base/error.h"
#include "cli/base/memory.h"
#include "cli/codecs/samples.h"
#include "threads/pool.h"

namespace dpy {
namespace {

using dcli::SampleType;
using dcli::UsageError;

// The widest picture the host's records describe: a row's bytes (16 a
// float pixel, with the host's padding) are a 32-bit count.
constexpr int64_t kMaxSide = (INT32_MAX - 64) / 16;

std::string Shape(const std::vector<int64_t>& shape) {
    std::string s;
    for (const int64_t n : shape) s += (s.empty() ? "" : "x") + std::to_string(n);
    return s.empty() ? "a scalar" : s;
}

// A sample at `p` as a float: the command's decoder for integers and half.
template <Sample S>
float Load(const uint8_t* p) {
    if constexpr (S == Sample::F32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (S == Sample::F64) {
        double v;
        std::memcpy(&v, p, 8);
        return float(v);
    } else if constexpr (S == Sample::U8) {
        return dcli::DecodeSample(SampleType::U8, p);
    } else if constexpr (S == Sample::U16) {
        return dcli::DecodeSample(SampleType::U16, p);
    } else {
        return dcli::DecodeSample(SampleType::Half, p);
    }
}

// `v` stored at `p` as the command's writers store it.
template <Sample S>
void Store(float v, uint8_t* p) {
    if constexpr (S == Sample::F32) {
        std::memcpy(p, &v, 4);
    } else if constexpr (S == Sample::F64) {
        const double d = v;
        std::memcpy(p, &d, 8);
    } else if constexpr (S == Sample::U8) {
        dcli::EncodeSample(SampleType::U8, v, p);
    } else if constexpr (S == Sample::U16) {
        dcli::EncodeSample(SampleType::U16, v, p);
    } else {
        dcli::EncodeSample(SampleType::Half, v, p);
    }
}

// Calls f.template operator()<S>() for the sample type `s`.
template <typename F>
void BySample(Sample s, F&& f) {
    switch (s) {
    case Sample::U8: return f.template operator()<Sample::U8>();
    case Sample::U16: return f.template operator()<Sample::U16>();
    case Sample::F16: return f.template operator()<Sample::F16>();
    case Sample::F32: return f.template operator()<Sample::F32>();
    case Sample::F64: return f.template operator()<Sample::F64>();
    }
}

// The copies in and out are bound by memory, which a few threads fill: on
// a 15-core machine a 1080p float frame copies in 0.9 ms on 3 threads and
// 1.8 ms on all 15 (each thread's share of the loop's start and end, and a
// loaded machine's late threads, cost more than the bandwidth they add).
constexpr int kCopyThreads = 4;

int RowThreads(int threads, int64_t w, int64_t h) {
    const int asked = threads > 0 ? threads : threads::Share::Current();
    return threads::ForPixels(std::min(asked, kCopyThreads), w * h);
}

#if defined(__SSE2__)
// The lanes of a float pixel that are not finite: all ones there.
inline __m128i NotFinite(__m128 p) {
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(p), exponent), exponent);
}

// RGBA float pixels that lie one after another (numpy's C order) into the
// host's ARGB, a pixel a vector: the frame's largest copy, so it goes at
// the speed of memory.
size_t PackedRgbaRow(const uint8_t* s, kv::PixelF* d, int64_t w, bool keep) {
    __m128i bad = _mm_setzero_si128();
    float* out = reinterpret_cast<float*>(d);
    for (int64_t x = 0; x < w; ++x) {
        __m128 p = _mm_loadu_ps(reinterpret_cast<const float*>(s) + 4 * x);
        const __m128i nonfinite = NotFinite(p);
        bad = _mm_sub_epi32(bad, nonfinite);
        if (!keep) p = _mm_andnot_ps(_mm_castsi128_ps(nonfinite), p);
        _mm_storeu_ps(out + 4 * x, _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 1, 0, 3)));  // a, r, g, b
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bad);
    return size_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}
#endif

// One row of a frame into the host's float pixels; returns the samples
// that are not finite (and clears them unless `keep`).
template <Sample S>
size_t FloatRow(const Frames& f, const uint8_t* row, kv::PixelF* d, bool keep) {
#if defined(__SSE2__)
    if constexpr (S == Sample::F32)
        if (f.c == 4 && f.sx == 16 && f.sc == 4) return PackedRgbaRow(row, d, f.w, keep);
#endif
    size_t bad = 0;
    auto take = [&](float v) {
        const bool finite = (std::bit_cast<uint32_t>(v) & 0x7f800000u) != 0x7f800000u;
        bad += !finite;
        return finite || keep ? v : 0.f;
    };
    for (int64_t x = 0; x < f.w; ++x, row += f.sx) {
        const float r = Load<S>(row), g = Load<S>(row + f.sc), b = Load<S>(row + 2 * f.sc);
        const float a = f.c == 4 ? Load<S>(row + 3 * f.sc) : 1.f;
        if constexpr (S == Sample::U8 || S == Sample::U16) {
            d[x] = {a, r, g, b};  // integers are always finite
        } else {
            d[x] = {take(a), take(r), take(g), take(b)};
        }
    }
    return bad;
}

template <Sample S>
void ByteRow(const Frames& f, const uint8_t* row, kv::Pixel8* d) {
    for (int64_t x = 0; x < f.w; ++x, row += f.sx) {
        if constexpr (S == Sample::U8) {
            d[x] = {f.c == 4 ? row[3 * f.sc] : uint8_t(255), row[0], row[f.sc], row[2 * f.sc]};
        } else {
            uint8_t q[4] = {255, 0, 0, 0};
            for (int64_t c = 0; c < f.c; ++c) Store<Sample::U8>(Load<S>(row + c * f.sc), &q[(c + 1) & 3]);
            d[x] = {q[0], q[1], q[2], q[3]};
        }
    }
}

// Whether every pixel of a row of the host's picture is opaque, as the host
// asks of a layer (kvhost::Image::Opaque), read while the row is still in
// the cache that wrote it.
bool RowOpaque(const uint8_t* row, int64_t w, int bits) {
    if (bits == 8) {
        for (int64_t x = 0; x < w; ++x)
            if (row[4 * x] != 255) return false;
        return true;
    }
    const kv::PixelF* p = reinterpret_cast<const kv::PixelF*>(row);
    for (int64_t x = 0; x < w; ++x)
        if (!(p[x].alpha >= 1.0f)) return false;
    return true;
}

}  // namespace

const char* SampleName(Sample s) {
    switch (s) {
    case Sample::U8: return "uint8";
    case Sample::U16: return "uint16";
    case Sample::F16: return "float16";
    case Sample::F32: return "float32";
    case Sample::F64: return "float64";
    }
    return "?";
}

size_t SampleBytes(Sample s) {
    switch (s) {
    case Sample::U8: return 1;
    case Sample::U16:
    case Sample::F16: return 2;
    case Sample::F32: return 4;
    case Sample::F64: return 8;
    }
    return 4;
}

Frames ImageFrames(const Strided& a, bool batch) {
    const size_t dims = batch ? 4 : 3;
    if (a.shape.size() != dims)
        throw UsageError("image", "is " + std::to_string(a.shape.size()) + "-dimensional (" + Shape(a.shape) + "); " +
                                      (batch ? "a batch is NxHxWx3 or NxHxWx4" : "a frame is HxWx3 or HxWx4"));
    const size_t o = batch ? 1 : 0;
    Frames f;
    f.data = a.data;
    f.n = batch ? a.shape[0] : 1;
    f.sn = batch ? a.strides[0] : 0;
    f.h = a.shape[o], f.w = a.shape[o + 1], f.c = a.shape[o + 2];
    f.sy = a.strides[o], f.sx = a.strides[o + 1], f.sc = a.strides[o + 2];
    if (f.c != 3 && f.c != 4)
        throw UsageError("image", "has " + std::to_string(f.c) + " channels (" + Shape(a.shape) +
                                      "); a frame holds 3 (RGB) or 4 (RGBA)");
    if (!a.sample)
        throw UsageError("image", a.type_name + " samples are not taken: uint8, uint16, float16, float32 or float64");
    f.sample = *a.sample;
    if (f.w <= 0 || f.h <= 0)
        throw UsageError("image", "the frame is " + std::to_string(f.w) + "x" + std::to_string(f.h) +
                                      " pixels: nothing to render");
    if (f.w > kMaxSide || f.h > kMaxSide)
        throw UsageError("image", "the frame is " + std::to_string(f.w) + "x" + std::to_string(f.h) +
                                      " pixels: a host's picture is at most " + std::to_string(kMaxSide) +
                                      " pixels a side");
    return f;
}

Frames DepthFrames(const Strided& a, bool batch) {
    const size_t dims = batch ? 3 : 2;
    // A trailing axis of one (HxWx1) is a depth too: loaders make them.
    const bool single = a.shape.size() == dims + 1 && a.shape.back() == 1;
    if (a.shape.size() != dims && !single)
        throw UsageError("depth", "is " + std::to_string(a.shape.size()) + "-dimensional (" + Shape(a.shape) + "); " +
                                      (batch ? "a batch's depth is NxHxW" : "a frame's depth is HxW"));
    if (!a.sample || *a.sample == Sample::U8 || *a.sample == Sample::U16)
        throw UsageError("depth", a.type_name + " samples are not distances: float16, float32 or float64");
    const size_t o = batch ? 1 : 0;
    Frames d;
    d.data = a.data;
    d.sample = *a.sample;
    d.n = batch ? a.shape[0] : 1;
    d.sn = batch ? a.strides[0] : 0;
    d.h = a.shape[o], d.w = a.shape[o + 1];
    d.sy = a.strides[o], d.sx = a.strides[o + 1];
    if (d.w <= 0 || d.h <= 0)
        throw UsageError("depth", "is " + std::to_string(d.w) + "x" + std::to_string(d.h) + " pixels: nothing to read");
    if (d.w > kMaxSide || d.h > kMaxSide)
        throw UsageError("depth", "is " + std::to_string(d.w) + "x" + std::to_string(d.h) +
                                      " pixels: a host's picture is at most " + std::to_string(kMaxSide) +
                                      " pixels a side");
    return d;
}

Frames DepthFrames(const Strided& a, const Frames& image, bool batch) {
    const Frames d = DepthFrames(a, batch);
    if (batch && d.n != image.n)
        throw UsageError("depth", "holds " + std::to_string(d.n) + " frames but the image " + std::to_string(image.n));
    if (d.w != image.w || d.h != image.h)
        throw UsageError("depth", "is " + std::to_string(d.w) + "x" + std::to_string(d.h) + " but the image is " +
                                      std::to_string(image.w) + "x" + std::to_string(image.h));
    return d;
}

void CheckMemory(const Frames& f, int bits) {
    const uint64_t bytes = FrameBytes(f, bits);
    if (bytes > dcli::MemoryLimit())
        throw dcli::Error("image", "a frame of " + std::to_string(f.w) + "x" + std::to_string(f.h) + " needs about " +
                                       dcli::ShowBytes(bytes) + " of memory, more than the " +
                                       dcli::ShowBytes(dcli::MemoryLimit()) + " allowed");
}

uint64_t FrameBytes(const Frames& f, int bits) {
    return dcli::FrameFootprint(f.w, f.h, uint64_t(f.c) * SampleBytes(f.sample), bits);
}

std::shared_ptr<kvhost::Image> HostImage(const Frames& f, int64_t i, int bits, bool keep, size_t* nonfinite,
                                         int threads) {
    auto image = std::make_shared<kvhost::Image>(int(f.w), int(f.h), bits, kvhost::Image::Unfilled{});
    std::atomic<size_t> bad{0};
    std::atomic<bool> opaque{true};  // a frame of three channels is, by making
    BySample(f.sample, [&]<Sample S>() {
        threads::ParallelFor(
            f.h,
            [&](int64_t y) {
                const uint8_t* row = f.At(i, y, 0);
                // The host's padding after the pixels is never read; it is
                // set all the same, as the host's own pictures have it.
                uint8_t* out = image->row(int(y));
                const size_t pixels = size_t(f.w) * kvhost::PixelBytes(bits);
                std::memset(out + pixels, 0, image->row_bytes() - pixels);
                if (bits == 8) {
                    ByteRow<S>(f, row, reinterpret_cast<kv::Pixel8*>(out));
                } else if (const size_t n = FloatRow<S>(f, row, reinterpret_cast<kv::PixelF*>(out), keep)) {
                    bad.fetch_add(n, std::memory_order_relaxed);
                }
                if (f.c == 4 && opaque.load(std::memory_order_relaxed) && !RowOpaque(out, f.w, bits))
                    opaque.store(false, std::memory_order_relaxed);
            },
            RowThreads(threads, f.w, f.h));
    });
    if (nonfinite) *nonfinite += bad.load();
    // What the host would scan the whole picture for (its layers' opacity),
    // found here as the rows went.
    image->KnowOpaque(opaque.load());
    return image;
}

namespace {

// A renderer's background depth (1e10 and beyond), as the command keeps it.
inline float Mended(float v) { return v >= 1e10f ? std::numeric_limits<float>::infinity() : v; }

}  // namespace

std::vector<float> DepthValues(const Frames& d, int64_t i, int threads) {
    std::vector<float> values(size_t(d.w) * size_t(d.h));
    BySample(d.sample, [&]<Sample S>() {
        threads::ParallelFor(
            d.h,
            [&](int64_t y) {
                const uint8_t* s = d.At(i, y, 0);
                float* out = values.data() + size_t(y) * size_t(d.w);
                for (int64_t x = 0; x < d.w; ++x, s += d.sx) out[x] = Mended(Load<S>(s));
            },
            RowThreads(threads, d.w, d.h));
    });
    return values;
}

kvhost::Channel DepthChannel(const Frames& d, int64_t i, int threads) {
    kvhost::Channel c;
    c.width = int(d.w);
    c.height = int(d.h);
    // Handed out where it lies as it is: the effect gives a depth of 1e10
    // or more the full blur, as it gives infinity (no focal plane and
    // thickness in the sliders' ranges come near them), so what the command
    // mends would make no pixel differ.
    if (d.sample == Sample::F32 && d.sx == 4 && d.sy == 4 * d.w &&
        reinterpret_cast<uintptr_t>(d.At(i, 0, 0)) % alignof(float) == 0) {
        c.view = std::span<const float>(reinterpret_cast<const float*>(d.At(i, 0, 0)), size_t(d.w) * size_t(d.h));
        return c;
    }
    c.values = DepthValues(d, i, threads);
    return c;
}

Target Packed(uint8_t* data, Sample sample, int64_t h, int64_t w, int64_t c) {
    const int64_t b = int64_t(SampleBytes(sample));
    return {data, sample, h, w, c, w * c * b, c * b, b};
}

namespace {

// One rendered row (the host's ARGB at `bits`) into row `y` of `t`.
template <Sample S>
void WriteRowAs(const uint8_t* row, int bits, const Target& t, int64_t y) {
    uint8_t* d = t.data + y * t.sy;
    if (bits == 8) {
        const kv::Pixel8* s = reinterpret_cast<const kv::Pixel8*>(row);
        for (int64_t x = 0; x < t.w; ++x, d += t.sx) {
            if constexpr (S == Sample::U8) {
                d[0] = s[x].red, d[t.sc] = s[x].green, d[2 * t.sc] = s[x].blue;
                if (t.c == 4) d[3 * t.sc] = s[x].alpha;
            } else {
                const kv::PixelF p = kvhost::FloatPixel(s[x]);
                Store<S>(p.red, d), Store<S>(p.green, d + t.sc), Store<S>(p.blue, d + 2 * t.sc);
                if (t.c == 4) Store<S>(p.alpha, d + 3 * t.sc);
            }
        }
        return;
    }
    const kv::PixelF* s = reinterpret_cast<const kv::PixelF*>(row);
#if defined(__SSE2__)
    if constexpr (S == Sample::F32)
        if (t.c == 4 && t.sx == 16 && t.sc == 4) {  // C-ordered RGBA: a pixel a vector
            for (int64_t x = 0; x < t.w; ++x) {
                const __m128 argb = _mm_loadu_ps(&s[x].alpha);
                _mm_storeu_ps(reinterpret_cast<float*>(d) + 4 * x, _mm_shuffle_ps(argb, argb, _MM_SHUFFLE(0, 3, 2, 1)));
            }
            return;
        }
#endif
    for (int64_t x = 0; x < t.w; ++x, d += t.sx) {
        Store<S>(s[x].red, d), Store<S>(s[x].green, d + t.sc), Store<S>(s[x].blue, d + 2 * t.sc);
        if (t.c == 4) Store<S>(s[x].alpha, d + 3 * t.sc);
    }
}

void WriteRow(const uint8_t* row, int bits, const Target& t, int64_t y) {
    BySample(t.sample, [&]<Sample S>() { WriteRowAs<S>(row, bits, t, y); });
}

// A rendered row's pixels from the host's ARGB to RGBA where they lie.
void ToRgbaRow(uint8_t* row, int64_t w, int bits) {
    if (bits == 8) {
        uint32_t* p = reinterpret_cast<uint32_t*>(row);
        static_assert(std::endian::native == std::endian::little);
        // A, R, G, B in memory order is a little-endian word
        // B<<24 | G<<16 | R<<8 | A: rotated right by 8, R, G, B, A.
        for (int64_t x = 0; x < w; ++x) p[x] = std::rotr(p[x], 8);
        return;
    }
    float* p = reinterpret_cast<float*>(row);
#if defined(__SSE2__)
    for (int64_t x = 0; x < w; ++x, p += 4) {
        const __m128 argb = _mm_loadu_ps(p);
        _mm_storeu_ps(p, _mm_shuffle_ps(argb, argb, _MM_SHUFFLE(0, 3, 2, 1)));  // r, g, b, a
    }
#else
    for (int64_t x = 0; x < w; ++x, p += 4) {
        const float a = p[0];
        p[0] = p[1], p[1] = p[2], p[2] = p[3], p[3] = a;
    }
#endif
}

}  // namespace

RowsOut::RowsOut(int64_t height, int bits, std::optional<Target> target)
    : done_(size_t(std::max<int64_t>(height, 0)), 0), bits_(bits), target_(std::move(target)) {}

void RowsOut::operator()(int y, uint8_t* row, int width) {
    if (y < 0 || size_t(y) >= done_.size()) return;
    if (target_) {
        if (width != target_->w) return;
        WriteRow(row, bits_, *target_, y);
    } else {
        ToRgbaRow(row, width, bits_);
    }
    done_[size_t(y)] = 1;  // each row by one thread; read once the render has joined them
}

void RowsOut::Finish(kvhost::Image& rendered, int threads) {
    const int64_t h = std::min<int64_t>(rendered.height(), int64_t(done_.size()));
    // Most often the effect has done every row: then no loop is started.
    if (std::all_of(done_.begin(), done_.begin() + h, [](uint8_t d) { return d != 0; })) return;
    uint8_t* data = rendered.data();
    const size_t row_bytes = rendered.row_bytes();
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            if (done_[size_t(y)]) return;
            uint8_t* row = data + size_t(y) * row_bytes;
            if (target_) WriteRow(row, bits_, *target_, y);
            else ToRgbaRow(row, rendered.width(), bits_);
        },
        RowThreads(threads, rendered.width(), h));
}

}  // namespace dpy
