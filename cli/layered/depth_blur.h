// How much blur a depth gets, as the effect's float row kernel works it out:
// the effect's own mapping (render/mapping.cpp, compiled into this library),
// fed with the slider values as smart render reads them.
#pragma once

#include <vector>

#include "render/blur.h"

namespace dcli::layered {

// The four sliders at the frame, as the effect reads them (32-bit floats).
// A frame rendered at another scale is handed over at that size, with the
// maximum radius already multiplied by the scale: every layer is then
// rendered at scale 1.
struct Sliders {
    float focal_plane = 0.f;
    float max_radius = 0.f;
    float thickness = 0.f;
    float focal_bias = 50.f;  // the slider, 0..100
};

// A depth's blur: its side of the focal plane and its level position p on
// the pyramid (the radius itself below 1, log2(radius + 1) above; 0 exactly
// for a pixel the effect leaves sharp).
class DepthBlur {
public:
    explicit DepthBlur(const Sliders& sliders);

    float LevelPosition(float depth) const;
    // The radius in pixels: the inverse of the level position.
    float Radius(float depth) const;
    // Nearer than the focal plane (NaN is not).
    bool Near(float depth) const { return double(depth) < focal_plane_; }
    // The level position of the maximum radius: the largest any depth gets.
    float MaxLevelPosition() const { return max_position_; }

    // Octaves of the level position either side of the focal plane: a depth
    // whose position lies in (k - 1, k] is in octave k, 1 <= k <= Octaves().
    int Octaves() const { return octaves_; }
    // 0 for a depth the effect leaves sharp, k far of the focal plane (also
    // NaN) and -k near of it: the same as counting the octaves below
    // LevelPosition(depth), by comparisons with the depths where the
    // position crosses each octave (it only grows away from the focal plane).
    int SignedOctave(float depth) const {
        // The common cases first: sharp, or at the full radius either side.
        if (!near_to_.empty()) {
            if (depth > near_to_.front() && depth < far_from_.front()) return 0;
            if (depth >= far_from_.back()) return octaves_;
            if (depth <= near_to_.back()) return -octaves_;
        }
        return OctaveBetween(depth);
    }

    // The depths that settle SignedOctave's common cases, for a loop over
    // many depths to keep in registers: sharp strictly between the first
    // two, full far from the third on, full near up to the fourth. `any` is
    // false when there is no finite focal plane.
    struct CommonCases {
        bool any = false;
        float sharp_above = 0.f, sharp_below = 0.f, far_full = 0.f, near_full = 0.f;
    };
    CommonCases Common() const {
        if (near_to_.empty()) return {};
        return {true, near_to_.front(), far_from_.front(), far_from_.back(), near_to_.back()};
    }

private:
    int OctaveBetween(float depth) const;

    kv::FloatMapping mapping_;
    double focal_plane_;
    float max_position_;
    int octaves_;
    std::vector<float> far_from_;  // [j]: the least depth on the far side past position j
    std::vector<float> near_to_;   // [j]: the greatest depth on the near side past position j
};

// The radius of a level position, and back.
float RadiusOfLevelPosition(float p);

}  // namespace dcli::layered
