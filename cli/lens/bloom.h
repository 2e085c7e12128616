// Bloom for a display-referred plate whose highlights were clipped: the
// light above the threshold was lost when it was recorded, so a lens would
// spread a bright lamp as a grey one. Multiplying what lies above the
// threshold gives it back some of its weight before the lens spreads it.
// A creative control, off unless asked for: a scene-referred (HDR) frame
// holds its highlights already.
#pragma once

#include "kvhost/image.h"

namespace dcli::lens {

// Each pixel whose brightest channel m (of its colour, alpha undone) lies
// above `threshold` has its colour multiplied by 1 + gain (m - threshold) /
// m, keeping its hue: a clipped white at 1.0, threshold 0.9, gain 20,
// becomes 3.0. Float pictures, premultiplied; rows on `threads`.
void ApplyBloom(kvhost::Image& frame, double threshold, double gain, int threads);

}  // namespace dcli::lens
