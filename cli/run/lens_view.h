// A view rendered by the lens (cli/lens/): the command's own renderer, not
// the effect. The camera at the frame (each value from its option, else
// from the file, else its default; -v says which), each pixel's CoC by the
// thin lens from its depth or from a CoC map, then the spread, on a canvas
// that reaches beyond the data window as far as the blur does, within the
// room the display window gives. What reads no file (the camera, the CoC by
// the thin lens, the spread) is in lens_spread.cpp, which the Python module
// links too.
#pragma once

#include <cstdint>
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
    uint64_t memory = 0;              // what a view's render may hold beside its pictures (0: no limit)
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

// The picture's width the sensor spans: the display window's (its own
// width for a file that has none).
int SensorPixels(const Frame& frame, const Picture& pic);

// Each pixel of a picture's CoC (signed, pixels), and what -v says of how
// it was found.
struct LensCoc {
    std::vector<float> coc;
    std::string law;
    // The law by depth (the camera's), for a deep picture's samples; none
    // for a CoC map or channel (the samples are then the picture flattened).
    std::optional<lens::CocLaw> by_depth;
};
// By the thin lens from the picture's depth, the camera as CameraAt has it.
LensCoc CocOfCamera(const LensRun& run, const FileCamera& file, const std::string& path, int sensor_px,
                    const Picture& pic, int at, const std::string& subject);
// For `pic` of `frame` as the run gives it: the CoC picture `coc_map` of
// this frame (its first channel over the data window), the input's CoC
// channel, or the camera.
LensCoc CocOfFrame(const LensRun& run, const Frame& frame, const Picture& pic, const Frame* coc_map, int at,
                   const std::string& subject);

// The largest CoC of `pic` (of `frame`) over the run's `frames`, as
// RenderLensView caps it: by the camera at each frame from the picture's
// nearest and farthest depths; from a CoC map or channel, this frame's.
float WidestCoc(const LensRun& run, const Frame& frame, const Picture& pic, const Frame* coc_map,
                const std::vector<int>& frames, const std::string& subject);

// The largest CoC worth spreading at frame `at`: --max-radius there, and
// at most the picture's diagonal.
double LargestCocAt(const LensRun& run, const Picture& pic, int at);

// About what RenderLensView holds at most beside the picture itself for a
// largest CoC of `widest` (lens::LensBytes, two layers at once).
uint64_t LensViewBytes(const LensRun& run, const Picture& pic, float widest, const Margins& room);

struct LensView {
    RenderedView rendered;  // the canvas, over the data window grown by the margins it took
    std::vector<float> coc;  // per data-window pixel: its signed CoC in pixels (below 0 in front of the focus)
    int layers = 0;
    bool one_layer_at_a_time = false;  // within LensRun::memory
    std::string described;  // what -v says of the lens at this frame
};

// Renders `pic` (32-bit float, premultiplied, full scale) with each pixel's
// CoC, at frame number `at` (the largest CoC as the run's --max-radius has
// it there). Throws Error naming `subject`.
LensView RenderLensView(const LensRun& run, const Picture& pic, LensCoc coc, const Margins& room, int at,
                        const std::string& subject);

}  // namespace dcli
