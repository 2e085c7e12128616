// Masks of a grid, a byte a pixel: grown by a square (every pixel within d
// of a marked one), the square's rows and columns counted apart.
#pragma once

#include <cstdint>

#include "cli/lens/buffer.h"

namespace dcli::lens {

// out = every pixel within d (a square, in pixels) of one marked in `mark`
// (w x h); `across` is working room. Rows on `threads` as the pool takes
// them.
void Dilate(const Buffer<uint8_t>& mark, Buffer<uint8_t>& across, Buffer<uint8_t>& out, int w, int h, int d,
            int threads);

}  // namespace dcli::lens
