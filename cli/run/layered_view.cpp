/*
 * Prepares a layered render and wraps its result as a view. RenderLayeredView reads the sliders at
 * the frame, lets LayeredMargins size the canvas within the room and the memory bound, and gives
 * the picture to the layered renderer with a callback that sends each layer back through the
 * session. Deep pictures go in as sorted samples, others as an image with one depth per pixel. The
 * margins the renderer took then place the canvas over the data window.
 */
#include "cli/run/layered_view.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/exr/exr.h"
#include "cli/base/memory.h"

namespace dcli {

std::string FloatPathNote(const std::string& plain_on_float) {
    // The argument is the subject of the last clause, so it must read as a noun phrase before
    // "compares".
    return "--layered blurs on the float path, in linear light, where the plain pass blurs this 8-bit file's "
           "stored values (the host's 8-bit path): the two differ beyond the depth edges; " + plain_on_float +
           " compares like with like";
}

layered::Sliders LayeredSliders(const Session& session, int frame) {
    return {float(session.SliderAt(kFocalPlane, frame)), float(session.SliderAt(kMaxRadius, frame)),
            float(session.SliderAt(kThickness, frame)), float(session.SliderAt(kBias, frame))};
}

Margins LayeredMargins(int w, int h, int reach, const Margins& room, uint64_t memory, const std::string& subject,
                       int* cut_to) {
    // One reach is clipped by each side's own room: a reach of 10 with 4 pixels of room on the
    // left gives 4 there and up to 10 elsewhere.
    auto within = [&](int r) {
        return Margins{std::min(r, room.left), std::min(r, room.top), std::min(r, room.right), std::min(r, room.bottom)};
    };
    auto bytes = [&](const Margins& m) {
        return layered::LayeredBytes((int64_t(w) + m.left + m.right) * (int64_t(h) + m.top + m.bottom));
    };
    // *cut_to is left alone on this path, so the caller's -1 still means that nothing was cut.
    if (memory == 0 || bytes(within(reach)) <= memory) return within(reach);
    if (bytes({}) > memory)  // the one line naming the limit
        throw Error(subject, "--layered needs about " + ShowBytes(bytes({})) + " of memory for this frame, more than the " +
                                 ShowBytes(memory) + " a frame may take within the " + ShowBytes(MemoryLimit()) +
                                 " allowed (--max-memory)");
    // The two tests above establish both ends. With a reach of 10 of which 6 fits, lo and hi go
    // from 0,10 to 5,10, then 5,7, then 6,7, and 6 is used.
    int lo = 0, hi = reach;  // lo fits, hi does not
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (bytes(within(mid)) <= memory ? lo : hi) = mid;
    }
    if (cut_to) *cut_to = lo;
    return within(lo);
}

LayeredView RenderLayeredView(Session& session, layered::LayeredRenderer& renderer, const Picture& pic,
                              const Margins& room, int frame, const LayeredViewOptions& o, const std::string& subject,
                              std::string* notice) {
    if (!pic.image || pic.image->bits() != 32) throw Error(subject, "the layered render works on the float path");
    const layered::Sliders sliders = LayeredSliders(session, frame);
    LayeredView view;
    const Margins m = LayeredMargins(pic.image->width(), pic.image->height(), layered::BlurReach(sliders), room,
                                     o.memory, subject, &view.margins_cut_to);
    layered::Options options;
    options.empty_far = o.empty_far;
    options.margin = {m.left, m.top, m.right, m.bottom};
    // Read where it lies; a picture without depth is all in one plane.
    std::vector<float> flat;
    if (pic.depth.empty()) flat.assign(size_t(pic.image->width()) * size_t(pic.image->height()), 0.f);
    const std::span<const float> depth = pic.depth.empty() ? std::span<const float>(flat) : std::span<const float>(pic.depth);
    // Each layer through the session, as the host renders a frame: the
    // sliders at the frame's time, scale 1.
    auto render = [&](layered::LayerToRender layer) -> std::shared_ptr<const kvhost::Image> {
        Picture p;
        p.image = std::move(layer.image);
        p.depth = std::move(layer.depth);
        std::string said;
        auto out = session.RenderOnce(p, {}, frame, subject, &said);
        // The callback can run for several layers, so one that says nothing must not erase an
        // earlier notice; the last text that is not empty stays.
        if (notice && !said.empty()) *notice = said;
        return std::move(out.image);
    };
    layered::LayeredFrame done;
    try {
        if (pic.deep) {  // the layers are the samples
            layered::DeepFrame deep;
            deep.width = pic.image->width(), deep.height = pic.image->height();
            deep.first = pic.deep->first, deep.colour = pic.deep->colour, deep.depth = pic.deep->depth;
            layered::SortFrontToBack(deep, options.threads);
            done = renderer.Render(deep, sliders, options, render);
        } else {
            done = renderer.Render(*pic.image, depth, sliders, options, render);
        }
    } catch (const std::invalid_argument& e) {
        // Rethrown as an Error so that the message names the subject; other exceptions pass
        // through unchanged.
        throw Error(subject, e.what());
    }
    // The canvas's corner is where the data window's lies on it.
    const Margins took{done.origin_x, done.origin_y, done.image->width() - pic.width - done.origin_x,
                       done.image->height() - pic.height - done.origin_y};
    view.rendered = {std::move(done.image), Grown(DataWindowOf(pic), took), {}};
    view.layer_of = std::move(done.layer_of);
    view.slices = std::move(done.slices);
    view.rendered_boxes = std::move(done.rendered);
    return view;
}

}  // namespace dcli
