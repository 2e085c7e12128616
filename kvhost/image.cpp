#include "kvhost/image.h"

#include <cstring>

namespace kvhost {
namespace {

// Our private layout inside the record's first reserved bytes.
constexpr uint32_t kMagic = 0x4B565744;  // "KVWD"
struct Private {
    uint32_t magic;
    uint32_t format;
    uint8_t* data;
    uint64_t row_bytes;
    Image* owner;
};
static_assert(sizeof(Private) <= sizeof(kv::EffectWorld::host_reserved_a));

}  // namespace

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

Image::Image(int width, int height, int bits, int row_padding)
    : width_(width < 0 ? 0 : width), height_(height < 0 ? 0 : height), bits_(bits) {
    format = FormatForBits(bits);
    row_bytes_ = size_t(width_) * PixelBytes(bits) + size_t(row_padding < 0 ? 0 : row_padding);
    data_.assign(row_bytes_ * size_t(height_) + 1, 0);  // never an empty vector
}

void Image::Bind(kv::EffectWorld* world, int origin_x, int origin_y) {
    std::memset(world, 0, sizeof *world);
    world->width = width_;
    world->height = height_;
    world->extent = {0, 0, width_, height_};
    world->origin_x = origin_x;
    world->origin_y = origin_y;
    Private p{kMagic, format, data_.data(), row_bytes_, this};
    std::memcpy(world->host_reserved_a, &p, sizeof p);
}

WorldView ViewOf(const kv::EffectWorld* world) {
    WorldView v;
    if (!world) return v;
    Private p;
    std::memcpy(&p, world->host_reserved_a, sizeof p);
    if (p.magic != kMagic) return v;
    v.data = p.data;
    v.row_bytes = size_t(p.row_bytes);
    v.format = p.format;
    v.owner = p.owner;
    v.width = world->width;
    v.height = world->height;
    // The record's size fields are the effect's to read, not to change; we
    // trust our own image for the bounds.
    if (p.owner) {
        v.width = p.owner->width();
        v.height = p.owner->height();
    }
    v.valid = true;
    return v;
}

void SetWorldFormat(kv::EffectWorld* world, uint32_t format) {
    Private p;
    std::memcpy(&p, world->host_reserved_a, sizeof p);
    p.format = format;
    std::memcpy(world->host_reserved_a, &p, sizeof p);
    if (p.owner) p.owner->format = format;
}

}  // namespace kvhost
