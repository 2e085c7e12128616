// A rendered frame as OpenEXR: the input's whole structure with the
// rendered colour in place, or just the rendered colour of each view.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/exr/exr.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"

namespace dcli {

// An output part of just the rendered colour of one view (named for its
// view when `several` views are written).
ExrPartOut ColourPart(const Frame& frame, const Picture& pic, const RenderedView& view, bool several);

void WriteExrFrame(const std::string& path, const Frame& frame, const std::vector<RenderedView>& rendered,
                   const WriteOptions& o);

}  // namespace dcli
