// The render command for what the viewer shows: the line "Copy command"
// hands out and the one "Render" runs.
#pragma once

#include <string>
#include <vector>

#include "cli/view/config.h"
#include "cli/view/settings.h"

namespace dcli {

// Where the render goes unless --output says: beside the input,
// NAME-defocused (shot.#.exr -> shot-defocused.#.exr).
std::string DefaultOutput(const ViewerInput& source);

// Where "Render" writes: --output; else the default name in --output-dir;
// else beside the input, or in the current folder when the input's folder
// takes no files (plate folders are often read-only).
std::string RenderOutput(const ViewConfig& config);

// `config.exe render INPUT OUTPUT` with the sliders of `s` and the options
// the viewer was started with, `--view` when the page chose `view` (""
// none), every path as the viewer was given it (the line renders from the
// folder the viewer was started in, and shows no more of the machine than
// the user typed). The output is the fourth word.
std::vector<std::string> RenderArgvFor(const ViewConfig& config, const ViewSettings& s, const std::string& view);

}  // namespace dcli
