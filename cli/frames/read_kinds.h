// The two ways a frame is read: an OpenEXR file natively, any other kind
// as a flat picture. ReadFrame (frame.h) picks one and runs a separate
// depth file's decode beside it.
#pragma once

#include <string>

#include "cli/exr/layout.h"
#include "cli/frames/depth.h"
#include "cli/frames/frame.h"

namespace dcli {

// What the layout rules are asked for a frame read with `o`.
LayoutRequest LayoutRequestOf(const ReadOptions& o);

Frame ReadExrFrame(const std::string& path, const ReadOptions& o, DepthAside* aside);
Frame ReadFlatFrame(const std::string& path, const ReadOptions& o, DepthAside* aside);

// A display-format file's header (a flat frame's, or a separate depth
// picture's) against what its frame will take in all, before its pixels
// are allocated; `bits` 0: 8 for 8-bit files, else 32.
RasterLimits FrameLimits(const std::string& path, int bits);

}  // namespace dcli
