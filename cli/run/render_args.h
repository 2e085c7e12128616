// What a render is asked to do, as `defocara render` takes it on its command
// line: parsed by `render`, and written back into a render command line by
// the farm (each task's) and the viewer (its Render button and "Copy
// command"), so that the three never drift apart.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/frames/frame.h"
#include "cli/run/lens_args.h"
#include "cli/run/sliders.h"

namespace dcli {

struct RenderArgs {
    std::string input, output;  // a frame, or a sequence with a frame pattern
    ReadOptions read;           // depth, layer, view, bits, input colour space
    std::string depth_range;    // --depth-range as typed (ParseDepthRange reads it)
    SliderOptions sliders;
    WriteOptions write;         // --only-color, --output-*, --ocio*, --png-compression
    std::string frames;         // --frames as typed; "" : the frames on disk
    std::string scale = "1";    // --scale
    bool keep_nonfinite = false;
    bool layered = false;    // --layered: occlusion-aware, in depth layers
    bool empty_far = false;  // --empty-far: with --layered, alpha-0 pixels of Z 0 or no finite depth are empty
    LensArgs lens;           // --lens and its camera, CoC, aperture, bloom
    std::string module;  // --module; "" : the command's own default
};

// The options every renderer of frames takes: where depth comes from, the
// colour's layer and view, the sliders, the output's form, the scale, the
// bit depth and --keep-nonfinite. (INPUT, OUTPUT, --frames and --module are
// each subcommand's own: they differ in what is required and shown.)
void AddRenderArgs(CLI::App* cmd, RenderArgs& args);

// The same with every path made absolute, so that a command line written
// from it renders the shot from any folder.
RenderArgs WithAbsolutePaths(RenderArgs args);

// `program render INPUT OUTPUT` and every option that differs from its
// default, each as one word "--name=value" (a value may start with '-').
std::vector<std::string> RenderArgv(const std::string& program, const RenderArgs& args);

}  // namespace dcli
