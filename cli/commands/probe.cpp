// defocara probe: a click on an image, and the two info-area lines the
// effect shows for it.
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/frames/frame.h"
#include "cli/run/options.h"
#include "cli/run/keyframes.h"
#include "cli/run/session.h"

namespace dcli {
namespace {

struct ProbeOptions {
    std::string input, at, window = "layer", scale = "1", depth_range;
    ReadOptions read;
};

int Probe(const ProbeOptions& o, const std::string& module) {
    ReadOptions read = o.read;
    read.first_view_only = true;  // the click lands on the first view
    ParseDepthRange(read.depth, o.depth_range);
    const auto [x, y] = ParsePair("--at", o.at, true);
    // A frame without depth is clicked on all the same: the effect says so.
    const Frame frame = ReadFrame(o.input, read);
    Session session(module);
    for (const std::string& line : ClickReadout(session, frame.views.front(), int(x), int(y), ScaleOf(o.scale),
                                                o.window == "comp", o.input))
        std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

Subcommand AddProbeCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<ProbeOptions>();
    CLI::App* cmd = parent.add_subcommand("probe", "Click on an image and show what the effect says");
    cmd->add_option("INPUT", o->input, "Input image")->required()->check(NonEmpty());
    cmd->add_option("--at", o->at,
                    "X,Y: where to click, in the file's pixel coordinates (the display window's, y down, as "
                    "oiiotool addresses pixels); the effect's readout names the layer's own")
        ->required();
    cmd->add_option("--window", o->window, "The window clicked in")
        ->check(CLI::IsMember({"comp", "layer"}))
        ->capture_default_str();
    AddFrameOptions(cmd, o->read, o->depth_range);
    cmd->add_option("--scale", o->scale, "Render scale")->check(CLI::IsMember({"1", "1/2", "1/4"}));
    AddMemoryOption(cmd);
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Probe(*o, module); }};
}

}  // namespace dcli
