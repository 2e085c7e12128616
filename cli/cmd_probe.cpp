// defocara probe: a click on an image, and the two info-area lines the
// effect shows for it.
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/error.h"
#include "cli/image_io.h"
#include "cli/options.h"
#include "cli/params.h"
#include "cli/session.h"

namespace dcli {
namespace {

// The option strings stay as typed until Probe parses them; the defaults here apply when an option
// is not given.
struct ProbeOptions {
    std::string input, at, window = "layer", scale = "1", depth_range;
    DepthOptions depth;
};

// Parses the options before reading the picture, so a malformed value fails early. It then sends a
// single click through the session's host and prints the info lines that result.
int Probe(const ProbeOptions& o, const std::string& module) {
    DepthOptions depth = o.depth;
    ParseDepthRange(depth, o.depth_range);
    const auto [x, y] = ParsePair("--at", o.at, true);
    const Picture pic = ReadPicture(o.input, depth, 0);
    Session session(module);
    const kvhost::Layer layer = LayerOf(pic);
    // The host is given the address of a local, so the layer has to stay alive through the click;
    // the pointer is cleared right after it, before any error can throw.
    session.host().SetEventLayer(&layer, ScaleOf(o.scale));
    kvhost::ClickRequest click;
    // The option check lets through only "comp" and "layer", so the else branch means layer.
    click.window_type = o.window == "comp" ? kv::kWindowComp : kv::kWindowLayer;
    click.x = int32_t(x);
    click.y = int32_t(y);
    const kvhost::ClickResult r = session.host().Click(click);
    session.host().SetEventLayer(nullptr);
    // The order matters: a click that was not delivered is reported as such before the result code
    // or the info text is looked at.
    if (!r.delivered) throw Error(o.input, "the effect does not take clicks in this window");
    if (r.code) throw Error(o.input, "the effect failed with code " + std::to_string(r.code));
    // A click that succeeds without updating the info area is still an error, with the host's
    // message appended if there is one.
    if (session.host().info_updates() == 0) {
        const std::string message = session.host().Message();
        throw Error(o.input, "the effect showed nothing" + (message.empty() ? std::string() : ": " + message));
    }
    for (const std::string& line : session.host().info_text()) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

Subcommand AddProbeCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<ProbeOptions>();
    CLI::App* cmd = parent.add_subcommand("probe", "Click on an image and show what the effect says");
    cmd->add_option("INPUT", o->input, "Input image")->required();
    cmd->add_option("--at", o->at, "X,Y: where to click, in window pixels")->required();
    cmd->add_option("--window", o->window, "The window clicked in")
        ->check(CLI::IsMember({"comp", "layer"}))
        ->capture_default_str();
    AddDepthOptions(cmd, o->depth, o->depth_range);
    cmd->add_option("--scale", o->scale, "Render scale")->check(CLI::IsMember({"1", "1/2", "1/4"}));
    AddModuleOption(cmd, module);
    // The shared pointer keeps the options alive after this function returns, since parsing fills
    // them later. The module string is held by reference and must outlive the returned Subcommand.
    return {cmd, [o, &module] { return Probe(*o, module); }};
}

}  // namespace dcli
