/*
 * Sets up and renders a single frame through a command session. ApplySliders puts the slider
 * values on the session, BitsFor picks 8 or 32 bits, and ScaledSize works out the result's size
 * and refuses an empty one. RenderFrame sets no sliders itself; it takes either the layered
 * renderer, which returns a whole picture, or the session's plain render, which also passes rows
 * to RowsOut.
 */
#include "python/frame.h"

#include "cli/base/error.h"
#include "cli/run/layered_view.h"
#include "cli/run/options.h"

namespace dpy {

void ApplySliders(dcli::Session& session, const Sliders& sliders, std::optional<double> thickness) {
    session.SetSlider(dcli::kFocalPlane, "focal_plane", sliders.focal_plane);
    session.SetSlider(dcli::kMaxRadius, "max_radius", sliders.max_radius);
    const auto& declared = session.host().params().at(size_t(dcli::kThickness) - 1).record;
    // The thickness in the sliders comes first, then the fallback passed in, then the default the
    // effect declares.
    const std::optional<double> t = sliders.thickness ? sliders.thickness : thickness;
    session.SetSlider(dcli::kThickness, "thickness", t ? *t : double(declared.default_value));
    session.SetSlider(dcli::kBias, "bias", sliders.bias);
}

int BitsFor(const Settings& s, Sample image, Sample result) {
    // Tested before bits, so a layered render gives 32 even with bits=8.
    if (s.layered) return 32;
    if (s.bits) return s.bits;
    return image == Sample::U8 && result == Sample::U8 ? 8 : 32;
}

std::pair<int64_t, int64_t> ScaledSize(const Settings& s, int64_t w, int64_t h, const std::string& subject) {
    const kvhost::RenderScale scale = dcli::ScaleOf(s.scale);
    // Both lengths are narrowed to int before scaling, so w and h must fit one.
    const int64_t sw = kvhost::ScaledLength(int(w), scale.x_num, scale.x_den);
    const int64_t sh = kvhost::ScaledLength(int(h), scale.y_num, scale.y_den);
    if (sw <= 0 || sh <= 0)
        throw dcli::UsageError(subject, "at scale " + s.scale + " the frame is " + std::to_string(sw) + "x" +
                                            std::to_string(sh) + " pixels: nothing to render");
    return {sw, sh};
}

Rendered RenderFrame(dcli::Session& session, dcli::layered::LayeredRenderer* layered, const Settings& s,
                     std::shared_ptr<kvhost::Image> picture, const Frames& depth, int64_t i,
                     const std::string& subject, int threads, RowsOut& rows) {
    Rendered r;
    if (s.lens) throw dcli::Error(subject, "the lens renderer is not in this build");
    if (s.layered) {
        dcli::Picture pic;
        pic.image = std::move(picture);
        // The size is read through pic.image because picture is empty after the move.
        pic.width = pic.image->width(), pic.height = pic.image->height();
        pic.depth = DepthValues(depth, i, threads);
        dcli::LayeredViewOptions options;
        options.empty_far = s.empty_far;  // no room around an array: the canvas is the frame
        // rows is not called on this path, so nothing has been written to a target when it
        // returns.
        std::shared_ptr<const kvhost::Image> made =
            dcli::RenderLayeredView(session, *layered, pic, dcli::Margins{}, 0, options, subject, &r.notice).rendered.image;
        // The result is ours to change in place unless the renderer keeps it.
        r.image = made.use_count() == 1 ? std::const_pointer_cast<kvhost::Image>(made)
                                        : std::make_shared<kvhost::Image>(*made);
        return r;
    }
    kvhost::Layer layer;
    layer.channels.push_back(DepthChannel(depth, i, threads));
    layer.image = std::move(picture);
    // rows is captured by reference and must stay alive until the render has made its last call.
    r.image = session.Render(layer, dcli::ScaleOf(s.scale), 0, subject, &r.notice,
                             [&rows](int y, uint8_t* row, int width) { rows(y, row, width); });
    return r;
}

}  // namespace dpy
