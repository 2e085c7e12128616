// A view rendered by the lens (cli/lens/): the command's own renderer, not
// the effect. The camera at the frame (each value from its option, else
// from the file, else its default; -v says which), each pixel's CoC by the
// thin lens from its depth or from a CoC map, then the spread, on a canvas
// that reaches beyond the data window as far as the blur does, within the
// room the display window gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/frames/camera.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/lens/coc.h"
#include "cli/run/lens_args.h"

namespace dcli {

// What a run adds to the options for every frame.
struct LensRun {
    const LensSettings* settings = nullptr;
    kvhost::ParamValue focus_at;      // --focus-at resolved: the depth under the point(s), keys empty: none
    std::string focus_at_text;        // as typed, for -v
    kvhost::ParamValue max_radius;    // --max-radius when given: no CoC above it (and the scale of a normalized map)
};

// The camera at a frame, each value with where it came from.
struct LensCamera {
    lens::ThinLens lens;
    int width_px = 0;  // the picture's width the sensor spans (the display window's)
    std::string fstop_from, focal_length_from, sensor_from, focus_from, unit_from;
};

// The camera at frame number `at` from the run's options and what the file
// `path` says (`file`), over `width_px`; a usage error naming the option to
// give for a value neither holds.
LensCamera CameraAt(const LensRun& run, const FileCamera& file, const std::string& path, int width_px, int at);

// The same check before any frame is rendered, on the first frame's
// headers (every part's: a value any of them holds counts).
void CheckCameraOf(const LensRun& run, const std::string& first_path);

struct LensView {
    RenderedView rendered;  // the canvas, over the data window grown by the margins it took
    std::vector<float> coc;  // per data-window pixel: its signed CoC in pixels (below 0 in front of the focus)
    int layers = 0;
    std::string described;  // what -v says of the lens at this frame
};

// Renders `pic` (32-bit float, premultiplied, full scale) of `frame` at
// frame number `at`. `coc_map`: the CoC picture of this frame when the run
// has one (its first channel over the data window), else null. Throws
// Error naming `subject`.
LensView RenderLensView(const LensRun& run, const Frame& frame, Picture& pic, const Frame* coc_map, const Margins& room,
                        int at, const std::string& subject);

}  // namespace dcli
