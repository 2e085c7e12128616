// Filling holes through a pyramid (pull-push, normalised): every level
// averages the known pixels of the one below with a 4 x 4 tent, weighted by
// how known they are; back down, a pixel takes its own value as far as it is
// known and the bilinear reading of the coarser, already filled level for the
// rest. Known pixels keep their values exactly; a hole gets a smooth blend
// of the known pixels around it, the nearer the more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvhost/image.h"

namespace dcli::layered {

// A picture to fill in place: `channels` floats a pixel (1 or 4), rows
// `row_floats` floats apart, and a byte a pixel (rows `known_bytes` apart,
// 0: width) that is non-zero where the pixel is known. A hole's values are weighed by 0: they
// must be finite. A known pixel with a NaN or an infinity weighs 0 too (it
// would reach every hole) and keeps its value.
struct HoleyPicture {
    float* values;
    size_t row_floats;
    int channels;
    const uint8_t* known;
    int width, height;
    size_t known_bytes = 0;
    size_t known_row() const { return known_bytes ? known_bytes : size_t(width); }
};

class PullPush {
public:
    // Writes every hole; known pixels are not touched. Without a known pixel
    // the holes become 0. Rows run on `threads` as kvhost's loops take them
    // (0: the calling thread's share).
    void Fill(const HoleyPicture& picture, int threads);
    // The same from a first level a quarter the size, each of its pixels the
    // known pixels of a 4 x 4 block, and holes read from it: a smooth fill
    // for a third of the work, where the hole's values need not follow the
    // picture's finest detail (a layer's depth).
    void FillFromQuarter(const HoleyPicture& picture, int threads);

private:
    void Run(const HoleyPicture& picture, int threads, bool quarter);
    std::vector<kvhost::Block> levels_;  // from the host's block cache, kept between fills
};

}  // namespace dcli::layered
