// The lens view's camera, CoC and spread, files apart (lens_view.h): what
// the command's lens view and the Python module's lens render share.
#include "cli/run/lens_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/layered/deep.h"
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

// Whether a keyframed value moves.
std::string Keyed(const kvhost::ParamValue& v) { return v.keys.size() > 1 ? " keyframed" : ""; }

}  // namespace

// Settles the camera for frame `at`. Each value comes from the option first and then from the
// file, and beside it goes a note of where it came from, which CocOfCamera prints. `path` serves
// the messages only. CheckCameraOf calls this just for its errors, so a new required value should
// throw here.
LensCamera CameraAt(const LensRun& run, const FileCamera& file, const std::string& path, int width_px, int at) {
    const LensSettings& s = *run.settings;
    LensCamera c;
    c.width_px = width_px;
    c.lens.metres_per_unit = s.metres_per_unit;
    c.unit_from = s.unit_name + (s.unit_name == "m" && s.metres_per_unit == 1.0 ? " (default)" : " (--depth-unit)");
    // A value without keys means that the option was not given.
    if (!s.fstop.keys.empty()) {
        c.lens.fstop = ValueAtFrame(s.fstop, at), c.fstop_from = "--fstop" + Keyed(s.fstop);
    } else if (file.fstop) {
        c.lens.fstop = file.fstop->value, c.fstop_from = file.fstop->source;
    } else {
        throw UsageError("--fstop", "the lens needs the f-number, and " + Shown(path) + " does not say it");
    }
    if (!s.focal_length.keys.empty()) {
        c.lens.focal_length_mm = ValueAtFrame(s.focal_length, at), c.focal_length_from = "--focal-length" + Keyed(s.focal_length);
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
        // The sensor's width is the one camera value with a default; a missing f-number, focal
        // length or focus is an error.
        c.lens.sensor_width_mm = 36.0, c.sensor_from = "default";
    }
    // An explicit distance wins over --focus-at, and both win over the file.
    if (!s.focus_distance.keys.empty()) {
        c.lens.focus_distance = ValueAtFrame(s.focus_distance, at), c.focus_from = "--focus-distance" + Keyed(s.focus_distance);
    } else if (!run.focus_at.keys.empty()) {
        c.lens.focus_distance = ValueAtFrame(run.focus_at, at), c.focus_from = "--focus-at " + run.focus_at_text;
    } else if (file.focus_m) {
        // The file's focus is in metres while the lens wants the depth's unit: 2.5 m with a depth
        // in cm is 2.5 / 0.01 = 250.
        c.lens.focus_distance = file.focus_m->value / s.metres_per_unit, c.focus_from = file.focus_m->source;
    } else {
        throw UsageError("--focus-distance", "the lens needs the distance in focus (or --focus-at X,Y), and " +
                                                 Shown(path) + " does not say it");
    }
    // The options were checked at the parse, but a focus from the file or from --focus-at was not.
    // NaN fails this test too.
    if (!(c.lens.focus_distance > 0.0))
        throw Error(path, "the distance in focus is " + Number(c.lens.focus_distance) + " (" + c.focus_from +
                                    "): a lens focuses on a distance above 0");
    return c;
}

// `path` is the file the camera was read from, `subject` the picture named in errors. `sensor_px`
// is how many pixels the sensor's width spans, which turns a CoC on the sensor into pixels.
LensCoc CocOfCamera(const LensRun& run, const FileCamera& file, const std::string& path, int sensor_px,
                   const Picture& pic, int at, const std::string& subject) {
    if (pic.depth.empty()) throw Error(subject, "the lens needs a depth (or --coc-map)");
    const LensCamera cam = CameraAt(run, file, path, sensor_px, at);
    // Declared outside the try so that it is still there afterwards; this first law is replaced at
    // once by the camera's own.
    lens::CocLaw coc_law(lens::ThinLens{}, 1);
    try {
        coc_law = lens::CocLaw(cam.lens, cam.width_px);
    } catch (const std::invalid_argument& e) {
        throw Error(subject, e.what());
    }
    LensCoc c;
    c.coc.resize(pic.depth.size());
    for (size_t i = 0; i < c.coc.size(); ++i) c.coc[i] = float(coc_law.Signed(double(pic.depth[i])));
    // The law is kept so that RenderLensView can give each deep sample a CoC of its own. A CoC
    // from a map leaves this unset.
    c.by_depth = coc_law;
    const LensSettings& s = *run.settings;
    // Reads like "f/2.8 (--fstop), 50 mm (--focal-length), sensor 36 mm (default) over 1920 px,
    // focus 3 m (--focus-distance), depth in m (default)", followed by the law's constant.
    c.law = "f/" + Number(cam.lens.fstop) + " (" + cam.fstop_from + "), " + Number(cam.lens.focal_length_mm) + " mm (" +
            cam.focal_length_from + "), sensor " + Number(cam.lens.sensor_width_mm) + " mm (" + cam.sensor_from +
            ") over " + std::to_string(cam.width_px) + " px, focus " + Number(cam.lens.focus_distance) + " " +
            s.unit_name + " (" + cam.focus_from + "), depth in " + cam.unit_from + ": CoC " +
            Number(coc_law.k_metres()) + " px*m x |1/s - 1/z|" + (pic.deep ? ", each deep sample's by its depth" : "");
    return c;
}

// The largest CoC worth spreading at frame `at`: --max-radius there, and
// at most the picture's diagonal.
double LargestCocAt(const LensRun& run, const Picture& pic, int at) {
    // Without --max-radius the diagonal alone is the limit, so the result stays finite: about 2203
    // px for 1920x1080. With a --max-radius of 100 the same picture gives 100.
    const double cap = run.max_radius.keys.empty() ? INFINITY : ValueAtFrame(run.max_radius, at);
    return std::min(cap, std::hypot(double(pic.width), double(pic.height)));
}

namespace {

// The lens's options for a picture whose largest CoC is `widest`: its
// margins as far as the blur reaches, within the room.
lens::LensOptions OptionsOf(const LensRun& run, float widest, const Margins& room) {
    const LensSettings& s = *run.settings;
    // Only one of the two apertures is set, so the image is tested before the shape's pointer is
    // used.
    const double reach_per_radius = s.image_aperture ? s.image_aperture->reach() : s.aperture->reach();
    // Rounded up plus one pixel, so that the blur's edge fits: a widest CoC of 10.2 with a reach
    // of 1 gives 11 + 1 = 12.
    const int reach = int(std::ceil(widest * reach_per_radius)) + 1;
    lens::LensOptions o;
    o.aperture = s.aperture;
    o.image_aperture = s.image_aperture;
    // Each side is limited by itself: with a reach of 12 and a room of 5 on the left, the left
    // margin is 5 while the others may still be 12.
    o.margin = {std::min(reach, room.left), std::min(reach, room.top), std::min(reach, room.right),
                std::min(reach, room.bottom)};
    o.memory = run.memory;
    return o;
}

}  // namespace

// Estimates through the same OptionsOf as the render, so both mean the same canvas. The estimate
// holds only if `widest` is no smaller than the CoC that the render will meet.
uint64_t LensViewBytes(const LensRun& run, const Picture& pic, float widest, const Margins& room) {
    const lens::LensOptions o = OptionsOf(run, widest, room);
    return lens::LensBytes(lens::CanvasPixels(pic.width, pic.height, widest, o), 2);
}

// The steps depend on each other: the CoCs are capped first, which gives the widest; that sets the
// margins; and the margins shape the canvas that is rendered. `coc` is taken by value because its
// vector is moved into the view.
LensView RenderLensView(const LensRun& run, const Picture& pic, LensCoc coc, const Margins& room, int at,
                        const std::string& subject) {
    if (!pic.image || pic.image->bits() != 32) throw Error(subject, "the lens renders on the float path");
    const LensSettings& s = *run.settings;
    const double largest = LargestCocAt(run, pic, at);
    LensView view;
    view.coc = std::move(coc.coc);
    float widest = 0.f;
    for (float& c : view.coc) {
        // The cap keeps the sign, which tells the front of the focus from the back: with a limit
        // of 100, -300 becomes -100.
        if (!(std::fabs(c) <= largest)) c = std::copysign(float(largest), c);  // NaN too
        widest = std::max(widest, std::fabs(c));
    }
    // A deep picture's samples front to back, each with its CoC by its
    // depth, capped alike.
    layered::DeepFrame deep;
    std::vector<float> deep_coc;
    // Deep samples are used only when a law can give each one a CoC. With a map they are left out
    // and the flat picture is rendered.
    if (pic.deep && coc.by_depth) {
        deep.width = pic.width, deep.height = pic.height;
        // Copied because the sort and the bloom below change the samples, while `pic` belongs to
        // the caller.
        deep.first = pic.deep->first, deep.colour = pic.deep->colour, deep.depth = pic.deep->depth;
        try {
            deep.Check();
        } catch (const std::invalid_argument& e) {
            throw Error(subject, e.what());
        }
        // The sort must come before the CoCs are worked out, since deep_coc[i] belongs to depth[i]
        // by index alone.
        layered::SortFrontToBack(deep, 0);
        deep_coc.resize(deep.depth.size());
        for (size_t i = 0; i < deep_coc.size(); ++i) {
            float c = float(coc.by_depth->Signed(double(deep.depth[i])));
            if (!(std::fabs(c) <= largest)) c = std::copysign(float(largest), c);
            deep_coc[i] = c;
            // A sample can lie farther from the focus than the flat depth of its pixel, so the
            // samples may widen the margins too.
            widest = std::max(widest, std::fabs(c));
        }
    }
    // Bloom on a copy: the picture is the caller's.
    std::optional<kvhost::Image> bloomed;
    if (s.bloom) {
        bloomed.emplace(*pic.image);
        lens::ApplyBloom(*bloomed, s.bloom->threshold, s.bloom->gain, 0);
        // The samples get the same bloom as the flat picture, so that the two agree. Without deep
        // samples this list is empty.
        lens::ApplyBloom(deep.colour, s.bloom->threshold, s.bloom->gain);
    }
    lens::LensOptions o = OptionsOf(run, widest, room);
    // The options hold only a pointer to this, so it has to live until RenderLens has returned.
    const lens::DeepLight deep_light{deep.first, deep.colour, deep_coc};
    if (pic.deep && coc.by_depth) o.deep = &deep_light;
    lens::LensFrame done;
    try {
        done = lens::RenderLens(bloomed ? *bloomed : *pic.image, view.coc, o);
    } catch (const std::invalid_argument& e) {
        throw Error(subject, e.what());
    }
    // The margins are measured on the result: a picture 100 wide that comes back 120 wide with its
    // origin at 8 grew by 8 on the left and 12 on the right. This has to happen before done.image
    // is moved away.
    const Margins took{done.origin_x, done.origin_y, done.image->width() - pic.width - done.origin_x,
                       done.image->height() - pic.height - done.origin_y};
    view.rendered = {std::move(done.image), Grown(DataWindowOf(pic), took), {}};
    view.layers = done.layers;
    view.one_layer_at_a_time = done.one_layer_at_a_time;
    if (pic.deep && !coc.by_depth) coc.law += ", the deep samples flattened (a CoC map gives none its own)";
    view.described = "lens (the command's own renderer, not the effect): " + coc.law + "; aperture " + s.aperture_text +
                     (s.bloom ? ", bloom " + Number(s.bloom->threshold) + "," + Number(s.bloom->gain) : std::string()) +
                     "; CoC up to " + Number(widest) + " px, " + std::to_string(done.layers) +
                     (done.layers == 1 ? " layer" : " layers") +
                     (done.one_layer_at_a_time ? ", one at a time (--max-memory)" : "");
    return view;
}

}  // namespace dcli
