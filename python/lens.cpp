/*
 * Turns a Python lens description into the settings the command's lens renderer takes, and renders
 * single frames with them. Bad aperture input becomes a usage error while the settings are built,
 * before a frame is touched. A frame then borrows those settings, pairs its picture with its depth
 * values, works out the circle of confusion from them and hands everything to the spread.
 */
#include "python/lens.h"

#include <stdexcept>

#include "cli/base/error.h"
#include "cli/run/lens_view.h"

namespace dpy {

std::shared_ptr<const dcli::LensSettings> LensSettingsOf(const Lens& l) {
    auto s = std::make_shared<dcli::LensSettings>();
    s->fstop = kvhost::ParamValue(l.fstop);
    s->focal_length = kvhost::ParamValue(l.focal_length);
    if (l.focus_distance) s->focus_distance = kvhost::ParamValue(*l.focus_distance);
    s->sensor_width_mm = l.sensor_width;
    s->metres_per_unit = dcli::MetresPerUnit(l.depth_unit);
    s->unit_name = l.depth_unit;
    try {
        // A positive width means the aperture came as pixels, and it wins over the aperture text,
        // which is then not parsed.
        if (l.aperture_width > 0) {
            dcli::lens::ApertureImage image{l.aperture_width, l.aperture_height, l.aperture_pixels};
            s->image_aperture = std::make_shared<dcli::lens::ImageAperture>(image, l.squeeze);
            s->aperture_text = "an image of " + std::to_string(l.aperture_width) + "x" + std::to_string(l.aperture_height);
        } else {
            s->aperture = dcli::ApertureShapeOf("aperture", l.aperture, l.squeeze);
            if (!s->aperture)
                throw dcli::UsageError("aperture", "\"" + l.aperture +
                                                       "\" is not disc or blades:N[,ROTATION[,ROUNDNESS]]: an image "
                                                       "aperture is given as an array");
            s->aperture_text = l.aperture;
        }
    } catch (const std::invalid_argument& e) {
        throw dcli::UsageError("aperture", e.what());
    }
    if (l.bloom) s->bloom = dcli::Bloom{l.bloom->first, l.bloom->second};
    return s;
}

std::shared_ptr<kvhost::Image> RenderLensFrame(const dcli::LensSettings& lens, const Settings& s,
                                               std::shared_ptr<kvhost::Image> picture, const Frames& depth, int64_t i,
                                               const std::string& subject, int threads) {
    dcli::LensRun run;
    // Borrowed as a plain pointer, so `lens` has to outlive `run`; it does, as `run` ends with
    // this call.
    run.settings = &lens;
    if (s.sliders.max_radius) run.max_radius = kvhost::ParamValue(*s.sliders.max_radius);
    dcli::Picture pic;
    pic.image = std::move(picture);
    // Read through `pic.image`, since the move above left `picture` null.
    pic.width = pic.image->width(), pic.height = pic.image->height();
    pic.depth = DepthValues(depth, i, threads);
    // The sensor spans the frame (an array has no display window around it).
    dcli::LensCoc coc = dcli::CocOfCamera(run, dcli::FileCamera{}, subject, pic.width, pic, 0, subject);
    return std::move(dcli::RenderLensView(run, pic, std::move(coc), dcli::Margins{}, 0, subject).rendered.image);
}

}  // namespace dpy
