// Premultiplied "over": a layer laid over what lies behind it.
#pragma once

#include "kvhost/image.h"

namespace dcli::layered {

// behind = front + (1 - front's alpha) x behind, for float pictures, the
// front's pixel (0, 0) on the behind's (x, y) and wholly inside it; rows on
// `threads` as kvhost's loops take them.
void CompositeOver(const kvhost::Image& front, kvhost::Image& behind, int threads, int x = 0, int y = 0);

// The same laid from the front: front = front + (1 - front's alpha) x
// behind, the behind's pixel (0, 0) on the front's (x, y), wholly inside it.
// Layers laid front to back this way give what over gives back to front.
void CompositeUnder(const kvhost::Image& behind, kvhost::Image& front, int threads, int x = 0, int y = 0);

}  // namespace dcli::layered
