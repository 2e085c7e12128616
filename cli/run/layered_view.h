// A view rendered layered through a session: the picture cut into depth
// layers, each rendered by the session's module with the frame's sliders,
// composited back to front (cli/layered/), on a canvas that may reach
// beyond the data window so that a blur is not cut at its edge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/frames/geometry.h"
#include "cli/layered/layered.h"
#include "cli/run/session.h"

namespace dcli {

struct LayeredViewOptions {
    bool empty_far = false;  // alpha-0 pixels with Z = 0 or no finite depth are empty
};

struct LayeredView {
    RenderedView rendered;          // the canvas, over the data window grown by the margins it took
    std::vector<uint8_t> layer_of;  // per canvas pixel: its slice, or kNoSlice
    std::vector<layered::Slice> slices;
};

// Renders `pic` (32-bit float, premultiplied, at full scale) layered at
// `frame`, on a canvas that reaches beyond the data window as far as the
// effect's blur does, within `room` (RoomAround: the display window); the
// session's sliders at that frame are the layers' and the mapping's.
// Throws Error naming `subject`. `notice` as Session::Render's.
LayeredView RenderLayeredView(Session& session, layered::LayeredRenderer& renderer, const Picture& pic,
                              const Margins& room, int frame, const LayeredViewOptions& options,
                              const std::string& subject, std::string* notice);

}  // namespace dcli
