// The host's images: pixel storage behind the EffectWorld records it hands out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/host.h"

namespace kvhost {

// Bytes per pixel (four channels, alpha first) for 8, 16 or 32 bits.
inline size_t PixelBytes(int bits) { return size_t(bits / 8) * 4; }
uint32_t FormatForBits(int bits);  // 0 for anything but 8, 16, 32
int BitsForFormat(uint32_t format);  // 0 for an unknown format

// Storage from the host's block cache, uninitialized; given back to the
// cache when it goes. Large blocks of a size seen before are reused.
class Block {
public:
    Block() = default;
    explicit Block(size_t bytes);
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    template <typename T>
    T* as() { return reinterpret_cast<T*>(data_.get()); }
    template <typename T>
    const T* as() const { return reinterpret_cast<const T*>(data_.get()); }
    size_t size() const { return data_.get_deleter().bytes; }

private:
    struct Release {
        size_t bytes;
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], Release> data_{nullptr, Release{0}};
};

// Hands a part of the blocks the cache keeps back to the system: the
// largest first, until it keeps no more than `keep` of what it held (0:
// all of them). The last frames of a run need few of the blocks the ones
// before them left: a worker with no frame left frees its share while the
// others work, rather than all of them at the process's exit, where the
// system frees them on one thread. Returns the bytes freed.
size_t ReleaseCachedBlocks(double keep);

// An image of ARGB pixels, 8 bits (Pixel8), 16 bits (four uint16, 0..32768
// as hosts keep them) or 32-bit float (PixelF). Rows are padded, as a host's
// are, so row bytes is never just width times pixel size.
class Image {
public:
    // Every byte starts as `fill`; large images are filled on the pool, which
    // also spreads the first touch of fresh pages over the cores.
    Image(int width, int height, int bits, int row_padding = 16, uint8_t fill = 0);
    // Pixels as they come from the block cache, for an image whose every
    // byte is filled or written before anyone reads it.
    struct Unfilled {};
    Image(int width, int height, int bits, Unfilled);
    Image(const Image& other);  // a deep copy (a bound record keeps naming the original)
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;

    int width() const { return width_; }
    int height() const { return height_; }
    int bits() const { return bits_; }
    size_t row_bytes() const { return row_bytes_; }
    size_t bytes() const { return data_.size(); }  // every byte of the pixels' block
    // Every byte (row padding too) set to `byte`, on the pool when large.
    void Fill(uint8_t byte);
    // Writable pixels: what Opaque() found is forgotten.
    uint8_t* data() { return Touched(), data_.data(); }
    const uint8_t* data() const { return data_.data(); }
    uint8_t* row(int y) { return Touched(), data_.data() + size_t(y) * row_bytes_; }
    const uint8_t* row(int y) const { return data_.data() + size_t(y) * row_bytes_; }
    // True when every pixel's alpha is at its maximum. Kept until the pixels
    // are next asked for writable: a layer rendered again (the viewer's, a
    // benchmark's) is scanned once. (Pixels written through a bound record
    // are an effect's output and its own worlds, never a layer's.)
    bool Opaque() const;
    // Says what Opaque() would find, for a caller that has just written
    // every pixel and watched their alpha as it went (it spares the scan,
    // a read of the whole picture); forgotten as a scan's finding is.
    void KnowOpaque(bool opaque) { opaque_.store(opaque ? 1 : 0, std::memory_order_relaxed); }

    template <typename P>
    P* pixel(int x, int y) { return reinterpret_cast<P*>(row(y)) + x; }
    template <typename P>
    const P* pixel(int x, int y) const { return reinterpret_cast<const P*>(row(y)) + x; }

    // Fills the record the effect sees: size, full extent, origin, and our
    // private fields (format, storage, owner) in its reserved bytes.
    void Bind(kv::EffectWorld* world, int origin_x = 0, int origin_y = 0);
    // The samplers' part of a bound record, for the format it has now.
    void BindSampling(kv::EffectWorld* world) const;

    // The pixel format the record was bound with; a test can set another.
    uint32_t format = 0;

private:
    struct Sized {};  // size and storage only
    Image(int width, int height, int bits, int row_padding, Sized);
    void Touched() { opaque_.store(-1, std::memory_order_relaxed); }

    int width_, height_, bits_;
    size_t row_bytes_;
    Block data_;
    mutable std::atomic<int8_t> opaque_{-1};  // -1: not known; else what Opaque() found
};

// Our private layout inside the record's first reserved bytes.
constexpr uint32_t kRecordMagic = 0x4B565744;  // "KVWD"
struct RecordPrivate {
    uint32_t magic;
    uint32_t format;
    uint8_t* data;
    uint64_t row_bytes;
    class Image* owner;
};
static_assert(sizeof(RecordPrivate) <= sizeof(kv::EffectWorld::host_reserved_a));

// The image's own size, in the record's second reserved part: the record's
// size fields are the effect's to read, not to change, and the host bounds
// its reads by what it made.
struct RecordSize {
    int32_t width;
    int32_t height;
};

// What the samplers read, after the size in the same reserved part. The host
// checks a world once, when it binds the record: `key` is SampleKey(format)
// for a world with pixels and 0 for one without, so that a sample compares
// one word where it would otherwise check the magic, the format and the size.
struct RecordSample {
    uint32_t key;
    int32_t last_x;  // width - 1
    int32_t last_y;  // height - 1
    uint32_t unused;
    const uint8_t* data;
    uint64_t row_bytes;
};
static_assert(sizeof(RecordSize) + sizeof(RecordSample) <= sizeof(kv::EffectWorld::host_reserved_b));
constexpr uint32_t SampleKey(uint32_t format) { return kRecordMagic ^ format; }

// Read for every sample the effect asks for: inline, no call.
inline RecordSample SampleViewOf(const kv::EffectWorld& world) {
    // Field by field: loads straight from the record, no copy on the stack.
    const uint8_t* p = world.host_reserved_b + sizeof(RecordSize);
    RecordSample s;
    std::memcpy(&s.key, p + offsetof(RecordSample, key), sizeof s.key);
    std::memcpy(&s.last_x, p + offsetof(RecordSample, last_x), sizeof s.last_x);
    std::memcpy(&s.last_y, p + offsetof(RecordSample, last_y), sizeof s.last_y);
    std::memcpy(&s.data, p + offsetof(RecordSample, data), sizeof s.data);
    std::memcpy(&s.row_bytes, p + offsetof(RecordSample, row_bytes), sizeof s.row_bytes);
    s.unused = 0;
    return s;
}

// What the host reads back from a record it handed out.
struct WorldView {
    uint8_t* data = nullptr;
    size_t row_bytes = 0;
    uint32_t format = 0;
    int width = 0;
    int height = 0;
    Image* owner = nullptr;
    bool valid = false;  // false for a record the host never bound
};
inline WorldView ViewOf(const kv::EffectWorld* world) {
    WorldView v;
    if (!world) return v;
    RecordPrivate p;
    std::memcpy(&p, world->host_reserved_a, sizeof p);
    if (p.magic != kRecordMagic) return v;
    v.data = p.data;
    v.row_bytes = size_t(p.row_bytes);
    v.format = p.format;
    v.owner = p.owner;
    RecordSize size;
    std::memcpy(&size, world->host_reserved_b, sizeof size);
    v.width = size.width;
    v.height = size.height;
    v.valid = true;
    return v;
}

// An 8-bit pixel as a float pixel: every value over 255.
inline kv::PixelF FloatPixel(const kv::Pixel8& p) {
    return {p.alpha / 255.f, p.red / 255.f, p.green / 255.f, p.blue / 255.f};
}

// Nearest source index for the centre of pixel i of a length m made from a
// length n: floor((i + 0.5) * n / m), clamped to the source (a block may
// reach beyond the scaled size).
int NearestIndex(int64_t i, int64_t n, int64_t m);

// Overrides the format a bound record reports (to test unknown formats).
void SetWorldFormat(kv::EffectWorld* world, uint32_t format);

}  // namespace kvhost
