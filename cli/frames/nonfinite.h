// Colour samples that are not numbers (NaN, infinities) in a float frame.
// The blur mixes every pixel with its neighbours through the pyramid, so a
// single NaN would spread into every pixel whose blur reaches it; they are
// counted when a frame is read and, unless the user keeps them, set to 0.
#pragma once

#include <cstddef>

#include "kvhost/image.h"

namespace dcli {

// The non-finite samples (alpha included) of a 32-bit image; with
// `replace`, each is set to 0. 8- and 16-bit images have none.
size_t ClearNonFinite(kvhost::Image& image, bool replace);

}  // namespace dcli
