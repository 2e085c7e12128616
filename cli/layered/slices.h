// Splitting a frame by depth into layers around the focal plane.
//
// Slices follow the pyramid the effect reads: the in-focus slice holds the
// pixels the effect leaves sharp (level position 0); on either side of the
// focal plane, one slice per octave of the level position (radius in
// (0, 1], (1, 3], (3, 7], (7, 15], ... up to the maximum radius), so that
// the radii within a slice differ by a pyramid level at most. More depth
// range and a larger maximum radius give more slices; only slices that hold
// colour are kept. Every blurred slice costs a render of the whole canvas
// (the in-focus one is sharp: only its box is rendered) whatever it holds,
// and slicing only pays where the depth jumps: pixels of two slices that
// meet with radii 2 or more pixels apart make a seam a gather pass gets
// wrong, as wide as the difference. So neighbouring slices on one side of
// the focal plane whose seams cover under 0.25 % of the frame are
// merged (a receding floor's octaves have none), and past a budget the two
// with the least seam between them, then the fewest pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/layered/deep.h"
#include "cli/layered/depth_blur.h"
#include "kvhost/image.h"

namespace dcli::layered {

enum class SliceKind : uint8_t { Near, InFocus, Far };

// A box of pixels: columns [x0, x1), rows [y0, y1); empty when x0 >= x1.
struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    int width() const { return empty() ? 0 : x1 - x0; }
    int height() const { return empty() ? 0 : y1 - y0; }
    int64_t pixels() const { return int64_t(width()) * height(); }
    // The smallest box holding both.
    PixelBox Union(const PixelBox& b) const;
    PixelBox Intersection(const PixelBox& b) const;
    // Grown by n on every side (not bounded).
    PixelBox Grown(int n) const;
    PixelBox Moved(int dx, int dy) const { return empty() ? *this : PixelBox{x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
    bool operator==(const PixelBox&) const = default;
};

struct Slice {
    SliceKind kind;
    float radius_min, radius_max;  // the radii its pixels get: (min, max]; 0, 0 in focus
    float depth_min, depth_max;    // the depths that count in it (NaN aside)
    bool one_depth;                // every depth that counts in it is the same (no NaN)
    int64_t pixels;                // pixels whose colour it holds
    PixelBox colour;               // the frame's pixels whose colour it holds
    PixelBox occupied;             // the frame's pixels of alpha above 0 in it: what it hides
};

// A pixel's slice: kNoSlice when its depth is not a depth (empty_far).
inline constexpr uint8_t kNoSlice = 255;

struct SliceOptions {
    // Also an alpha-0 pixel whose depth is 0 or not finite is empty: it has
    // no depth at all (the usual marks of "nothing here" in a depth pass).
    bool empty_far = false;
    // At most this many blurred slices, near and far (0: no limit); each
    // side present keeps one at least.
    int max_blurred = 0;
    int threads = 0;
};

struct Slicing {
    std::vector<Slice> slices;  // near to far
    // Per frame pixel: the slice its depth falls in (its colour goes there
    // and its depth counts there), or kNoSlice.
    std::vector<uint8_t> slice_of;
    // Per frame pixel: true when it is occupied (alpha above 0): it hides
    // the slices behind it there. A pixel of alpha 0 belongs to no layer;
    // colour it carries all the same (light added, premultiplied) stays in
    // the slice of its depth.
    std::vector<uint8_t> occupied;
    // A deep frame's: per sample, the slice its colour goes to, or kNoSlice.
    std::vector<uint8_t> sample_slice;
};

// Slices a frame: premultiplied float pixels (32 bits) and its depth,
// width x height values, row-major.
Slicing SliceFrame(const kvhost::Image& frame, std::span<const float> depth, const DepthBlur& blur,
                   const SliceOptions& options);

// Slices a deep frame, each sample by its depth; `flat` is the deep frame
// flattened (Flatten()), whose visible surfaces tell where slices meet
// (slice_of, occupied: the flat frame's). A slice's colour, occupied box,
// depths and pixels count its samples.
Slicing SliceDeep(const DeepFrame& deep, const FlatFrame& flat, const DepthBlur& blur, const SliceOptions& options);

// True when the depth with this alpha is no depth under the options.
inline bool EmptyDepth(float alpha, float depth, bool empty_far) {
    return empty_far && !(alpha > 0.f) && (depth == 0.f || !(depth - depth == 0.f));
}

}  // namespace dcli::layered
