#include "kvhost/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "threads/pool.h"

namespace kvhost {
namespace {

// A large block is asked for in whole 2 MB pages and marked for the
// kernel's huge pages where it offers them on request: its first touch then
// faults once a 2 MB page rather than once a 4 KB one, and page faults are
// what many threads first writing fresh buffers wait on (a lens render at
// 1080p spent a fifth of its time in the kernel's page-table lock).
#if defined(__linux__)
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(8) << 20;

uint8_t* Allocate(size_t bytes) {
    if (bytes < kHugeFrom) return new uint8_t[bytes];
    const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, whole);
    if (!p) throw std::bad_alloc();
    madvise(p, whole, MADV_HUGEPAGE);  // advice: without it the block is as good
    return static_cast<uint8_t*>(p);
}

void Free(uint8_t* p, size_t bytes) {
    if (bytes < kHugeFrom) {
        delete[] p;
    } else {
        std::free(p);
    }
}
#else
// Elsewhere a block is plain memory: the advice is the Linux kernel's.
uint8_t* Allocate(size_t bytes) { return new uint8_t[bytes]; }
void Free(uint8_t* p, size_t) { delete[] p; }
#endif

// Large pixel blocks are kept for the next image of the same size, as a host
// keeps its frame buffers: every frame makes an output, pyramid levels and a
// depth block of the same sizes, and fresh memory costs a page fault per page,
// which the kernel takes one at a time per process however many threads touch
// it. Small blocks, and whatever exceeds the cap, go straight back.
class BlockCache {
public:
    uint8_t* Take(size_t bytes) {
        if (bytes >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = free_.find(bytes);
            if (it != free_.end()) {
                uint8_t* p = it->second;
                free_.erase(it);
                held_ -= bytes;
                return p;
            }
        }
        return Allocate(bytes);
    }
    size_t Release(double keep) {
        std::vector<std::pair<uint8_t*, size_t>> going;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t target = size_t(double(held_) * std::clamp(keep, 0.0, 1.0));
            while (held_ > target && !free_.empty()) {
                auto last = std::prev(free_.end());
                going.emplace_back(last->second, last->first);
                held_ -= last->first;
                free_.erase(last);
            }
        }
        size_t freed = 0;
        for (auto& [p, bytes] : going) {  // outside the lock: freeing takes time
            Free(p, bytes);
            freed += bytes;
        }
        return freed;
    }
    void Give(uint8_t* p, size_t bytes) {
        if (bytes >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_ + bytes <= kMaxHeld) {
                free_.emplace(bytes, p);
                held_ += bytes;
                return;
            }
        }
        Free(p, bytes);
    }
private:
    static constexpr size_t kMinBytes = size_t(1) << 20;
    static constexpr size_t kMaxHeld = size_t(1) << 30;
    std::mutex mutex_;
    std::multimap<size_t, uint8_t*> free_;
    size_t held_ = 0;
};

// Never destroyed: images held by other static objects may still give
// their blocks back while the process exits.
BlockCache& Blocks() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}

}  // namespace

size_t ReleaseCachedBlocks(double keep) { return Blocks().Release(keep); }

// Zero is raised to one in both places, so the deleter hands back the same size that was
// allocated.
Block::Block(size_t bytes) : data_(Blocks().Take(bytes ? bytes : 1), Release{bytes ? bytes : 1}) {}

void Block::Release::operator()(uint8_t* p) const { Blocks().Give(p, bytes); }

uint32_t FormatForBits(int bits) {
    switch (bits) {
        case 8: return kv::kFormat8;
        case 16: return kv::kFormat16;
        case 32: return kv::kFormat32;
        default: return 0;
    }
}

int BitsForFormat(uint32_t format) {
    switch (format) {
        case kv::kFormat8: return 8;
        case kv::kFormat16: return 16;
        case kv::kFormat32: return 32;
        default: return 0;
    }
}

Image::Image(int width, int height, int bits, int row_padding, uint8_t fill)
    : Image(width, height, bits, row_padding, Sized{}) {
    Fill(fill);
}

// The pixels are undefined until the caller writes them. Each row gets 16 bytes of padding.
Image::Image(int width, int height, int bits, Unfilled) : Image(width, height, bits, 16, Sized{}) {}

Image::Image(int width, int height, int bits, int row_padding, Sized)
    : width_(width < 0 ? 0 : width), height_(height < 0 ? 0 : height), bits_(bits) {
    format = FormatForBits(bits);
    // The width is widened to size_t before multiplying, so a large image does not overflow int.
    // At 4 bytes a pixel, width 100 with padding 16 gives rows of 416 bytes, and 50 rows take
    // 20801 bytes with the extra one.
    row_bytes_ = size_t(width_) * PixelBytes(bits) + size_t(row_padding < 0 ? 0 : row_padding);
    data_ = Block(row_bytes_ * size_t(height_) + 1);  // never an empty block
}

void Image::Fill(uint8_t byte) {
    constexpr size_t kChunk = size_t(1) << 20;
    uint8_t* p = data();
    const size_t n = data_.size();
    if (n <= kChunk) {
        std::memset(p, byte, n);
        return;
    }
    threads::ParallelFor(int64_t((n + kChunk - 1) / kChunk), [&](int64_t i) {
        const size_t begin = size_t(i) * kChunk;
        std::memset(p + begin, byte, std::min(kChunk, n - begin));
        return int32_t(0);
    });
}

Image::Image(const Image& other)
    : format(other.format),
      width_(other.width_),
      height_(other.height_),
      bits_(other.bits_),
      row_bytes_(other.row_bytes_) {
    const size_t n = row_bytes_ * size_t(height_) + 1;
    data_ = Block(n);
    std::memcpy(data_.data(), other.data_.data(), n);
}

Image& Image::operator=(const Image& other) {
    // The copy is complete before anything here is replaced, so a failed allocation leaves this
    // image as it was.
    if (this != &other) *this = Image(other);
    return *this;
}

// Written out by hand because an atomic member cannot be moved; its value is loaded and stored
// instead.
Image::Image(Image&& other) noexcept
    : format(other.format),
      width_(other.width_),
      height_(other.height_),
      bits_(other.bits_),
      row_bytes_(other.row_bytes_),
      data_(std::move(other.data_)),
      opaque_(other.opaque_.load(std::memory_order_relaxed)) {}

Image& Image::operator=(Image&& other) noexcept {
    format = other.format;
    width_ = other.width_;
    height_ = other.height_;
    bits_ = other.bits_;
    row_bytes_ = other.row_bytes_;
    data_ = std::move(other.data_);
    opaque_.store(other.opaque_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

bool Image::Opaque() const {
    if (width_ <= 0 || height_ <= 0) return false;
    if (const int8_t known = opaque_.load(std::memory_order_relaxed); known >= 0) return known == 1;
    // A row that is not opaque stops the scan early (its "error").
    const bool opaque = threads::ParallelFor(height_, [&](int64_t y) {
               const uint8_t* r = row(int(y));
               for (int x = 0; x < width_; ++x) {
                   bool solid;
                   if (bits_ == 8) solid = r[size_t(x) * 4] == 255;
                   else if (bits_ == 16) solid = reinterpret_cast<const uint16_t*>(r)[x * 4] == 32768;
                   else solid = reinterpret_cast<const kv::PixelF*>(r)[x].alpha >= 1.0f;
                   if (!solid) return int32_t(1);
               }
               return int32_t(0);
           }, threads::ForPixels(0, int64_t(width_) * height_)) == 0;
    opaque_.store(opaque ? 1 : 0, std::memory_order_relaxed);
    return opaque;
}

// The record keeps this image's address and its raw pixel pointer, so the image must stay alive
// and in place while the record is used. Clearing comes first, as it wipes the reserved bytes
// written below.
void Image::Bind(kv::EffectWorld* world, int origin_x, int origin_y) {
    std::memset(world, 0, sizeof *world);
    world->width = width_;
    world->height = height_;
    world->extent = {0, 0, width_, height_};
    world->origin_x = origin_x;
    world->origin_y = origin_y;
    RecordPrivate p{kRecordMagic, format, data_.data(), row_bytes_, this};
    std::memcpy(world->host_reserved_a, &p, sizeof p);
    const RecordSize size{width_, height_};
    std::memcpy(world->host_reserved_b, &size, sizeof size);
    BindSampling(world);
}

void Image::BindSampling(kv::EffectWorld* world) const {
    const bool pixels = width_ > 0 && height_ > 0;
    // Holds the last valid column and row, not the size: 640 by 480 gives 639 and 479. An empty
    // image gets key 0 in place of its format's key.
    const RecordSample s{pixels ? SampleKey(format) : 0u, width_ - 1, height_ - 1, 0u, data_.data(),
                         row_bytes_};
    std::memcpy(world->host_reserved_b + sizeof(RecordSize), &s, sizeof s);
}

void SetWorldFormat(kv::EffectWorld* world, uint32_t format) {
    RecordPrivate p;
    std::memcpy(&p, world->host_reserved_a, sizeof p);
    p.format = format;
    std::memcpy(world->host_reserved_a, &p, sizeof p);
    // The owner's format is set before BindSampling, which derives the sample key from it. Without
    // an owner only the record changes.
    if (p.owner) {
        p.owner->format = format;
        p.owner->BindSampling(world);
    }
}

// Maps the centre of cell i among m onto n source cells, in integers. For n = 10 and m = 4 the
// indices are 1, 3, 6 and 8. n must be at least 1, or the clamp's bounds would cross.
int NearestIndex(int64_t i, int64_t n, int64_t m) {
    const int64_t s = m > 0 ? ((2 * i + 1) * n) / (2 * m) : 0;
    return int(std::clamp<int64_t>(s, 0, n - 1));
}

}  // namespace kvhost
