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
    // What the render may hold (LayeredBytes): its margins are cut, all
    // sides alike, to fit; a frame that does not fit without margins is
    // refused (--max-memory). 0: no bound.
    uint64_t memory = 0;
};

struct LayeredView {
    RenderedView rendered;          // the canvas, over the data window grown by the margins it took
    std::vector<uint8_t> layer_of;  // per canvas pixel: its slice, or kNoSlice
    std::vector<layered::Slice> slices;
    std::vector<layered::PixelBox> rendered_boxes;  // per slice: the canvas box it was rendered over
    int margins_cut_to = -1;        // the reach the memory left the margins, -1 when it cut none
};

// What a layered render of an 8-bit picture that the plain pass would blur
// on the host's 8-bit path says: the layered render blurs in linear light,
// so the two differ beyond the depth edges.
std::string FloatPathNote(const std::string& plain_on_float);

// What a layered render of an 8-bit picture that the plain pass would blur
// on the host's 8-bit path says: the layered render blurs in linear light,
// so the two differ beyond the depth edges.
std::string FloatPathNote(const std::string& plain_on_float);

// The sliders a layered render takes from the session at `frame`.
layered::Sliders LayeredSliders(const Session& session, int frame);

// How far a layered render of a w x h picture reaches beyond it: the blur's
// reach within the room, cut (all sides alike, *cut_to set) so that the
// render holds no more than `memory` (0: no bound). Throws Error naming
// `subject` and the limit when even no margin fits.
Margins LayeredMargins(int w, int h, int reach, const Margins& room, uint64_t memory, const std::string& subject,
                       int* cut_to);

// Renders `pic` (32-bit float, premultiplied, at full scale) layered at
// `frame`, on a canvas that reaches beyond the data window as far as the
// effect's blur does, within `room` (RoomAround: the display window); the
// session's sliders at that frame are the layers' and the mapping's.
// Throws Error naming `subject`. `notice` as Session::Render's.
LayeredView RenderLayeredView(Session& session, layered::LayeredRenderer& renderer, const Picture& pic,
                              const Margins& room, int frame, const LayeredViewOptions& options,
                              const std::string& subject, std::string* notice);

}  // namespace dcli
