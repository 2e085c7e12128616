// The resolutions a layer's light is spread at. A source's cost grows with
// the rows its shape covers, so a large CoC is spread on a coarser grid:
// level s is 2^s times coarser, and takes the CoCs whose radius there lies
// in [kLevelRadius / 2, kLevelRadius) (level 0 everything below
// kLevelRadius; the radius measured across the aperture's narrower side).
// No source then covers more than 2 kLevelRadius + 1 rows, whatever its CoC,
// and the time of a frame stays flat as the blur grows. A coarse level's
// sources are the sums of 2^s x 2^s blocks of the layer's pixels at that
// level (their CoC the mean weighed by their light); its spread light is
// laid back onto the finer levels by limited slopes, which keeps a shape's
// edge within about 2^s pixels, a twelfth of its radius or less.
//
// 24 px: an HDR point's disc under 24 px keeps the edge a pixel wide that a
// path tracer draws (the street scene's highlights: 25.1 dB at 16 px with
// bilinear steps, 27.3 with limited slopes, 29.8 at 24), for under twice the
// rows a source of 16 px costs.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/lens/buffer.h"
#include "cli/lens/scatter.h"

namespace dcli::lens {

inline constexpr float kLevelRadius = 24.f;
// Light no brighter than kHighlight times the mean around it (over blocks
// 2^kAroundLevels times the size of those of its smoother level) is spread
// at half the radius: its shapes' edges overlap and soften it anyway, only a
// highlight's hard edge shows.
inline constexpr double kHighlight = 2.0;
inline constexpr int kAroundLevels = 2;
inline constexpr int kMaxLevel = 7;  // 2^7: CoCs up to 2048 px

// The largest radius any level spreads, in its own pixels, for a shape of
// that level scale (past the last level, larger ones are cut to it).
inline double SpreadRadius(double level_scale) { return kLevelRadius / level_scale + 1.0; }

// The level a CoC radius (pixels of the picture) is spread at.
inline int LevelOf(float radius) {
    int s = 0;
    for (float r = radius; r >= kLevelRadius && s < kMaxLevel; r *= 0.5f) ++s;
    return s;
}

// Adds a grid's light onto the grid twice as fine under it (fw x fh, the
// coarse one cw x ch, rows of width floats apart): each coarse pixel's light
// laid on the four under it as a slope limited so that neither half passes
// its neighbours (a hard edge stays within one coarse pixel, a plateau flat
// to its edge, and no light turns negative), its sum kept.
// With `over`, the fine grid's own values are written over, not added to.
void LayUp(const Float4* coarse, int cw, int ch, Float4* fine, int fw, int fh, Buffer<Float4>& across, int threads,
           bool over = false);

// One level's grid: its sources row by row, then their spread light.
struct LevelGrid {
    int width = 0, height = 0;
    std::vector<std::vector<Source>> rows;
    float max_radius = 0.f;
    Buffer<Float4> spread;
    bool any = false;  // some source has light
};

// The levels of one layer, kept from layer to layer.
class Levels {
public:
    // Sizes the grids for a picture of width x height. A CoC of radius r
    // goes to LevelOf(r * level_scale), the shape's (scatter.h).
    void Fit(int width, int height, int levels, float level_scale);
    int count() const { return int(grids_.size()); }
    LevelGrid& at(int s) { return grids_[size_t(s)]; }

    // Sums the picture's light into the levels its CoCs call for: light
    // and signed CoC per pixel, row-major, width x height (no |CoC| above
    // max_radius); pixels where `keep` is 0 are left out.
    void Gather(const Float4* light, const float* coc, const uint8_t* keep, float max_radius, int threads);
    // Spreads every level's sources and lays the coarse levels' light onto
    // level 0's: its `spread` is the layer's.
    // Its rows up to the largest radius a level spreads (SpreadRadius).
    void Spread(const Shape& shape, int threads);

private:
    // The sums of the light over 2^s x 2^s blocks, level s (1 and up).
    void MakeLightPyramid(const Float4* light, const uint8_t* keep, int w, int h, int levels, int threads);

    std::vector<LevelGrid> grids_;
    std::vector<Buffer<double>> pyramid_;
    std::vector<int> pyramid_width_;
    float level_scale_ = 1.f;
    Buffer<Float4> across_;  // a coarse level laid across, not yet down
    Buffer<uint8_t> level_;  // per picture pixel: its level, 255 without light
};

}  // namespace dcli::lens
