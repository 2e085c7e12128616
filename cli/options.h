// Options several subcommands share: the effect's sliders, where depth comes
// from, the render scale, the module, and the checks made before any work.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/image_io.h"
#include "cli/session.h"

namespace dcli {

// --module, shown with its default.
void AddModuleOption(CLI::App* cmd, std::string& module);

// The four sliders as the user typed them: a number or FRAME:V keyframes.
struct SliderOptions {
    std::string focal_plane, max_radius, thickness, bias;
};
void AddSliderOptions(CLI::App* cmd, SliderOptions& s);
// A bad value is a usage error before anything is loaded.
void CheckSliderSyntax(const SliderOptions& s);
// Parses every slider first, then hands them to the effect.
void ApplySliders(Session& session, const SliderOptions& s);

// --depth, --depth-channel, --depth-range, --depth-invert, --resample-depth;
// the range's text is parsed by ParseDepthRange.
void AddDepthOptions(CLI::App* cmd, DepthOptions& d, std::string& range);
void ParseDepthRange(DepthOptions& d, const std::string& range);

// --png-compression LEVEL: zlib's 0 (none) .. 9 (smallest, slowest).
void AddPngCompressionOption(CLI::App* cmd, RasterWriteOptions& o);

// --scale 1|1/2|1/4 as the host's render scale.
kvhost::RenderScale ScaleOf(const std::string& s);

// The folder an output goes to exists and can be written.
void CheckFolderWritable(const std::string& output);

}  // namespace dcli
