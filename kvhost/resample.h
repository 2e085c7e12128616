// The pyramid's callbacks that HostGetCallback hands out, and the one
// area-averaging resampler behind them (resample.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host.h"
#include "kvhost/image.h"

namespace kvhost {

// Id 9: area-averaging resample of a rectangle onto another.
int32_t ScaledCopy(void* effect_ref, kv::EffectWorld* src, kv::EffectWorld* dst,
                   const kv::Rect* src_rect, const kv::Rect* dst_rect);
// Id -2: a 1-2-1 smoothing of a world in place.
int32_t LevelPass(kv::InRecord* in, kv::OutRecord* out, double amount, const int32_t* triple,
                  int32_t mode, kv::EffectWorld* world);

// Work that waited (deferred.h). The scaled copy of the whole of `source`
// onto the whole of `world`:
int32_t CopyLevel(const WorldView& source, Image& world, int threads);
// and levels of a pyramid, each that copy smoothed by the level pass, each
// made from the one before (the first from its source), in one sweep of
// each level and one loop for them all, with fills of images the levels do
// not read. Every source has the first's format.
struct LevelCopy {
    WorldView source;
    Image* world;
};
struct ImageFill {
    Image* image;
    uint8_t byte;
};
int32_t CopyLevels(const std::vector<LevelCopy>& chain, const std::vector<ImageFill>& fills, int threads);

// The full-resolution image at another size, by the scaled copy's resampler
// (the host's own way of making a scaled input).
std::shared_ptr<Image> ScaleImage(const Image& src, int width, int height, int threads);

}  // namespace kvhost
