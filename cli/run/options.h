// Options several subcommands share: the effect's sliders, where depth comes
// from, the render scale, the module, and the checks made before any work.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "cli/frames/frame.h"
#include "cli/run/progress.h"
#include "cli/run/session.h"
#include "cli/run/sliders.h"

namespace dcli {

// Refuses an empty value (an unset shell variable, a stray ""): it would
// otherwise mean "not given", or name no file.
const CLI::Validator& NonEmpty();

// --module, shown with its default.
void AddModuleOption(CLI::App* cmd, std::string& module);

// --depth, --depth-channel, --depth-range, --depth-invert, --resample-depth;
// the range's text is parsed by ParseDepthRange: a usage error unless it is
// two finite numbers NEAR < FAR.
void AddDepthOptions(CLI::App* cmd, DepthOptions& d, std::string& range);
void ParseDepthRange(DepthOptions& d, const std::string& range);

// The depth options and --layer, --view: what a frame is read from.
void AddFrameOptions(CLI::App* cmd, ReadOptions& r, std::string& range);

// --max-memory SIZE, applied (SetMemoryLimit) once the line is parsed.
void AddMemoryOption(CLI::App* cmd);

// --png-compression LEVEL: zlib's 0 (none) .. 9 (smallest, slowest).
void AddPngCompressionOption(CLI::App* cmd, int& png_compression);

// -v,--verbose and -q,--quiet, on the command (before the subcommand) and
// on a subcommand (after it): one setting for the process.
void AddVerbosityFlags(CLI::App* app);
// What they asked for; both is a usage error.
Verbosity CurrentVerbosity();

// --scale 1|1/2|1/4 as the host's render scale.
kvhost::RenderScale ScaleOf(const std::string& s);

}  // namespace dcli
