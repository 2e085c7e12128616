// The resolutions a layer's light is spread at. A source's cost grows with
// the rows its shape covers, so a large CoC is spread on a coarser grid:
// level s is 2^s times coarser, and takes the CoCs whose radius there lies
// in [kLevelRadius / 2, kLevelRadius) (level 0 everything below
// kLevelRadius). No source then covers more than 2 kLevelRadius + 1 rows,
// whatever its CoC, and the time of a frame stays flat as the blur grows.
// A coarse level's sources are the sums of 2^s x 2^s blocks of the layer's
// pixels at that level (their CoC the mean weighed by their light); its
// spread light is laid back onto the finer levels bilinearly, which softens
// a shape's edge over 2^s pixels, under an eighth of its radius.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/lens/scatter.h"

namespace dcli::lens {

inline constexpr float kLevelRadius = 16.f;
inline constexpr int kMaxLevel = 7;  // 2^7: CoCs up to 2048 px

// The level a CoC radius (pixels of the picture) is spread at.
inline int LevelOf(float radius) {
    int s = 0;
    for (float r = radius; r >= kLevelRadius && s < kMaxLevel; r *= 0.5f) ++s;
    return s;
}

// One level's grid: its sources row by row, then their spread light.
struct LevelGrid {
    int width = 0, height = 0;
    std::vector<std::vector<Source>> rows;
    float max_radius = 0.f;
    std::vector<Float4> spread;
    bool any = false;  // some source has light
};

// The levels of one layer, kept from layer to layer.
class Levels {
public:
    // Sizes the grids for a picture of width x height. A CoC of radius r
    // goes to LevelOf(r * narrow), `narrow` the aperture's.
    void Fit(int width, int height, int levels, float narrow);
    int count() const { return int(grids_.size()); }
    LevelGrid& at(int s) { return grids_[size_t(s)]; }

    // Sums the picture's light into the levels its CoCs call for: light
    // and signed CoC per pixel, row-major, width x height; pixels where
    // `keep` is 0 are left out.
    void Gather(const Float4* light, const float* coc, const uint8_t* keep, int threads);
    // Spreads every level's sources and lays the coarse levels' light onto
    // level 0's: its `spread` is the layer's.
    void Spread(const Aperture& aperture, int threads);

private:
    std::vector<LevelGrid> grids_;
    float narrow_ = 1.f;
    std::vector<uint8_t> level_;  // per picture pixel: its level, 255 without light
};

}  // namespace dcli::lens
