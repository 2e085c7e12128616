#include "cli/run/layered_view.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "cli/base/error.h"

namespace dcli {

LayeredView RenderLayeredView(Session& session, layered::LayeredRenderer& renderer, const Picture& pic,
                              const Margins& room, int frame, const LayeredViewOptions& o, const std::string& subject,
                              std::string* notice) {
    if (!pic.image || pic.image->bits() != 32) throw Error(subject, "the layered render works on the float path");
    const layered::Sliders sliders{float(session.SliderAt(kFocalPlane, frame)),
                                   float(session.SliderAt(kMaxRadius, frame)),
                                   float(session.SliderAt(kThickness, frame)), float(session.SliderAt(kBias, frame))};
    const int reach = layered::BlurReach(sliders);
    layered::Options options;
    options.empty_far = o.empty_far;
    options.margin = {std::min(reach, room.left), std::min(reach, room.top), std::min(reach, room.right),
                      std::min(reach, room.bottom)};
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
        if (notice && !said.empty()) *notice = said;
        return std::move(out.image);
    };
    LayeredView view;
    layered::LayeredFrame done;
    try {
        done = renderer.Render(*pic.image, depth, sliders, options, render);
    } catch (const std::invalid_argument& e) {
        throw Error(subject, e.what());
    }
    // The canvas's corner is where the data window's lies on it.
    const Margins took{done.origin_x, done.origin_y, done.image->width() - pic.width - done.origin_x,
                       done.image->height() - pic.height - done.origin_y};
    view.rendered = {std::move(done.image), Grown(DataWindowOf(pic), took), {}};
    view.layer_of = std::move(done.layer_of);
    view.slices = std::move(done.slices);
    return view;
}

}  // namespace dcli
