// A view rendered layered through a session: the picture cut into depth
// layers, each rendered by the session's module with the frame's sliders,
// composited back to front (cli/layered/), on a canvas that may reach
// beyond the data window so that a blur is not cut at its edge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/layered/layered.h"
#include "cli/run/session.h"

namespace dcli {

struct LayeredViewOptions {
    bool empty_far = false;  // alpha-0 pixels with Z = 0 or no finite depth are empty
    // How far the canvas may reach beyond the data window on each side (the
    // display window around it): the blur's reach is taken of it at most.
    layered::Margins room;
};

struct LayeredView {
    std::shared_ptr<kvhost::Image> image;  // the canvas as rendered
    layered::Margins margins;              // what it reaches beyond the picture
    std::vector<uint8_t> layer_of;         // per canvas pixel: its slice, or kNoSlice
    std::vector<layered::Slice> slices;
};

// Renders `pic` (32-bit float, premultiplied, at full scale) layered at
// `frame`; the session's sliders at that frame are the layers' and the
// mapping's. Throws Error naming `subject`. `notice` as Session::Render's.
LayeredView RenderLayeredView(Session& session, layered::LayeredRenderer& renderer, const Picture& pic, int frame,
                              const LayeredViewOptions& options, const std::string& subject, std::string* notice);

}  // namespace dcli
