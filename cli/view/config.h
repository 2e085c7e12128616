// What the viewer was started with: its frames, the module, the render
// command's settings as typed, and where it listens.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "cli/run/lens_args.h"
#include "cli/run/session.h"
#include "cli/view/frames.h"
#include "kvhost/kvhost.h"

namespace dcli {

struct ViewConfig {
    ViewerInput source;
    std::string module;          // the effect module
    bool module_given = false;   // passed on to the render command
    std::string exe;             // the defocara command that "Render" runs
    std::string output;          // empty: chosen by RenderOutput (cli/view/render_line.h)
    std::string output_dir;      // --output-dir: the default name, in this folder
    std::string depth_range;     // as typed, for the render command
    std::string frames;          // as typed (--frames), for the render command
    std::array<kvhost::ParamValue, kSliderCount> start;  // the sliders at start; empty: the declared default
    LensArgs lens;               // --lens and its options as typed: the page's lens at start
    std::string drag_scale = "auto";
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free one
    int render_delay_ms = 0;  // a pause inside each render, for the tests of superseding
    size_t cache_bytes = size_t(2) << 30;
};

}  // namespace dcli
