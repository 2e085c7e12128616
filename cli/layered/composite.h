// Premultiplied "over": a layer laid over what lies behind it.
#pragma once

#include "kvhost/image.h"

namespace dcli::layered {

// behind = front + (1 - front's alpha) x behind, for float pictures of one
// size; rows on `threads` as kvhost's loops take them.
void CompositeOver(const kvhost::Image& front, kvhost::Image& behind, int threads);

}  // namespace dcli::layered
