#include "cli/run/lens_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <ImfHeader.h>

#include "cli/base/error.h"
#include "cli/codecs/raster.h"
#include "cli/exr/exr.h"
#include "cli/frames/camera.h"
#include "cli/lens/bloom.h"
#include "cli/lens/lens.h"
#include "cli/run/keyframes.h"

namespace dcli {
namespace {

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// A keyframed value at a frame, and whether it moves.
double At(const kvhost::ParamValue& v, int frame) { return v.At(double(TimeOfFrame(frame).time)); }
std::string Keyed(const kvhost::ParamValue& v) { return v.keys.size() > 1 ? " keyframed" : ""; }

// The picture's width the sensor spans: the display window's.
int SensorPixels(const Frame& frame, const Picture& pic) {
    if (!frame.exr || size_t(pic.part) >= frame.exr->headers.size()) return pic.width;
    const Imath::Box2i& d = frame.exr->headers[size_t(pic.part)].displayWindow();
    return d.max.x - d.min.x + 1;
}

// A CoC per pixel from a map: |value| (times the largest radius when
// normalized). With a depth, what lies nearer than the depth the map holds
// sharpest is in front of the focus.
std::vector<float> CocFromMap(const std::vector<float>& map, const Picture& pic, double scale) {
    std::vector<float> coc(map.size());
    for (size_t i = 0; i < map.size(); ++i) coc[i] = std::isfinite(map[i]) ? float(std::fabs(map[i]) * scale) : 0.f;
    if (pic.depth.size() != map.size()) return coc;
    // The depths of the sharpest pixels; their median is the focus.
    float least = INFINITY;
    for (float c : coc) least = std::min(least, c);
    std::vector<float> sharp;
    for (size_t i = 0; i < coc.size(); ++i)
        if (coc[i] <= least + 0.5f && std::isfinite(pic.depth[i])) sharp.push_back(pic.depth[i]);
    if (sharp.empty()) return coc;
    std::nth_element(sharp.begin(), sharp.begin() + ptrdiff_t(sharp.size() / 2), sharp.end());
    const float focus = sharp[sharp.size() / 2];
    for (size_t i = 0; i < coc.size(); ++i)
        if (pic.depth[i] < focus) coc[i] = -coc[i];
    return coc;
}

}  // namespace

LensCamera CameraAt(const LensRun& run, const FileCamera& file, const std::string& path, int width_px, int at) {
    const LensSettings& s = *run.settings;
    LensCamera c;
    c.width_px = width_px;
    c.lens.metres_per_unit = s.metres_per_unit;
    c.unit_from = s.unit_name + (s.unit_name == "m" && s.metres_per_unit == 1.0 ? " (default)" : " (--depth-unit)");
    if (!s.fstop.keys.empty()) {
        c.lens.fstop = At(s.fstop, at), c.fstop_from = "--fstop" + Keyed(s.fstop);
    } else if (file.fstop) {
        c.lens.fstop = file.fstop->value, c.fstop_from = file.fstop->source;
    } else {
        throw UsageError("--fstop", "the lens needs the f-number, and " + Shown(path) + " does not say it");
    }
    if (!s.focal_length.keys.empty()) {
        c.lens.focal_length_mm = At(s.focal_length, at), c.focal_length_from = "--focal-length" + Keyed(s.focal_length);
    } else if (file.focal_length_mm) {
        c.lens.focal_length_mm = file.focal_length_mm->value, c.focal_length_from = file.focal_length_mm->source;
    } else {
        throw UsageError("--focal-length", "the lens needs the focal length, and " + Shown(path) +
                                               " does not say it");
    }
    if (s.sensor_width_mm) {
        c.lens.sensor_width_mm = *s.sensor_width_mm, c.sensor_from = "--sensor-width";
    } else if (file.sensor_width_mm) {
        c.lens.sensor_width_mm = file.sensor_width_mm->value, c.sensor_from = file.sensor_width_mm->source;
    } else {
        c.lens.sensor_width_mm = 36.0, c.sensor_from = "default";
    }
    if (!s.focus_distance.keys.empty()) {
        c.lens.focus_distance = At(s.focus_distance, at), c.focus_from = "--focus-distance" + Keyed(s.focus_distance);
    } else if (!run.focus_at.keys.empty()) {
        c.lens.focus_distance = At(run.focus_at, at), c.focus_from = "--focus-at " + run.focus_at_text;
    } else if (file.focus_m) {
        c.lens.focus_distance = file.focus_m->value / s.metres_per_unit, c.focus_from = file.focus_m->source;
    } else {
        throw UsageError("--focus-distance", "the lens needs the distance in focus (or --focus-at X,Y), and " +
                                                 Shown(path) + " does not say it");
    }
    if (!(c.lens.focus_distance > 0.0))
        throw Error(path, "the distance in focus is " + Number(c.lens.focus_distance) + " (" + c.focus_from +
                                    "): a lens focuses on a distance above 0");
    return c;
}

void CheckCameraOf(const LensRun& run, const std::string& first_path) {
    FileCamera any;
    if (IsOpenExrFile(first_path)) {
        Frame headers;
        headers.path = first_path;
        headers.exr = std::make_shared<ExrFile>(OpenExr(first_path));
        for (size_t part = 0; part < headers.exr->headers.size(); ++part) {
            Picture pic;
            pic.part = int(part);
            const FileCamera c = CameraOf(headers, pic);
            for (auto field : {&FileCamera::fstop, &FileCamera::focal_length_mm, &FileCamera::focus_m,
                               &FileCamera::sensor_width_mm})
                if (!(any.*field)) any.*field = c.*field;
        }
    }
    CameraAt(run, any, first_path, 1, 0);
}

LensView RenderLensView(const LensRun& run, const Frame& frame, Picture& pic, const Frame* coc_map, const Margins& room,
                        int at, const std::string& subject) {
    if (!pic.image || pic.image->bits() != 32) throw Error(subject, "the lens renders on the float path");
    const LensSettings& s = *run.settings;
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const double cap = run.max_radius.keys.empty() ? INFINITY : At(run.max_radius, at);
    // The largest CoC worth spreading: the picture's diagonal.
    const double largest = std::min(cap, std::hypot(double(pic.width), double(pic.height)));
    LensView view;
    std::string law;
    if (coc_map || !run.settings->coc_channel.empty()) {
        std::vector<float> map;
        std::string from;
        if (coc_map) {
            const Picture& m = coc_map->views.front();
            if (m.width != pic.width || m.height != pic.height)
                throw UsageError("--coc-map", Shown(coc_map->path) + " is " + std::to_string(m.width) + "x" +
                                                  std::to_string(m.height) + ", the frame " + std::to_string(pic.width) +
                                                  "x" + std::to_string(pic.height));
            map.resize(n);
            for (int y = 0; y < pic.height; ++y)
                for (int x = 0; x < pic.width; ++x)
                    map[size_t(y) * size_t(pic.width) + size_t(x)] = m.image->pixel<kv::PixelF>(x, y)->red;
            from = Shown(coc_map->path);
        } else {
            if (!frame.exr)
                throw UsageError("--coc-channel", Shown(frame.path) + " is no OpenEXR file (--coc-map reads a picture)");
            try {
                map = std::move(ReadExrChannels(*frame.exr, pic.part, {s.coc_channel}).front());
            } catch (const Error& e) {
                throw UsageError("--coc-channel", e.what());
            }
            from = "channel " + s.coc_channel;
        }
        if (s.coc_normalized && !std::isfinite(cap))
            throw UsageError("--coc-normalized", "scales the map by --max-radius: give it");
        view.coc = CocFromMap(map, pic, s.coc_normalized ? cap : 1.0);
        law = "CoC from " + from + (s.coc_normalized ? " (0..1 of --max-radius)" : " (pixels)") +
              (pic.depth.empty() ? ", no depth: all behind the focus" : ", in front of the focus by depth");
    } else {
        if (pic.depth.empty()) throw Error(subject, "the lens needs a depth (or --coc-map)");
        const LensCamera cam = CameraAt(run, CameraOf(frame, pic), frame.path, SensorPixels(frame, pic), at);
        lens::CocLaw coc_law(lens::ThinLens{}, 1);
        try {
            coc_law = lens::CocLaw(cam.lens, cam.width_px);
        } catch (const std::invalid_argument& e) {
            throw Error(subject, e.what());
        }
        view.coc.resize(n);
        for (size_t i = 0; i < n; ++i) view.coc[i] = float(coc_law.Signed(double(pic.depth[i])));
        law = "f/" + Number(cam.lens.fstop) + " (" + cam.fstop_from + "), " + Number(cam.lens.focal_length_mm) +
              " mm (" + cam.focal_length_from + "), sensor " + Number(cam.lens.sensor_width_mm) + " mm (" +
              cam.sensor_from + ") over " + std::to_string(cam.width_px) + " px, focus " +
              Number(cam.lens.focus_distance) + " " + s.unit_name + " (" + cam.focus_from + "), depth in " + cam.unit_from +
              ": CoC " + Number(coc_law.k_metres()) + " px*m x |1/s - 1/z|";
    }
    float widest = 0.f;
    for (float& c : view.coc) {
        if (!(std::fabs(c) <= largest)) c = std::copysign(float(largest), c);  // NaN too
        widest = std::max(widest, std::fabs(c));
    }
    if (s.bloom) lens::ApplyBloom(*pic.image, s.bloom->threshold, s.bloom->gain, 0);
    const double reach_per_radius = s.image_aperture ? s.image_aperture->reach() : s.aperture->reach();
    const int reach = int(std::ceil(widest * reach_per_radius)) + 1;
    lens::LensOptions o;
    o.aperture = s.aperture;
    o.image_aperture = s.image_aperture;
    o.margin = {std::min(reach, room.left), std::min(reach, room.top), std::min(reach, room.right),
                std::min(reach, room.bottom)};
    lens::LensFrame done;
    try {
        done = lens::RenderLens(*pic.image, view.coc, o);
    } catch (const std::invalid_argument& e) {
        throw Error(subject, e.what());
    }
    const Margins took{done.origin_x, done.origin_y, done.image->width() - pic.width - done.origin_x,
                       done.image->height() - pic.height - done.origin_y};
    view.rendered = {std::move(done.image), Grown(DataWindowOf(pic), took), {}};
    view.layers = done.layers;
    view.described = "lens (the command's own renderer, not the effect): " + law + "; aperture " + s.aperture_text +
                     (s.bloom ? ", bloom " + Number(s.bloom->threshold) + "," + Number(s.bloom->gain) : std::string()) +
                     "; CoC up to " + Number(widest) + " px, " + std::to_string(done.layers) + (done.layers == 1 ? " layer" : " layers");
    return view;
}

}  // namespace dcli
