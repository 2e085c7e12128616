// defocara view: a local viewer in the browser: the frame defocused live,
// a click to read the depth or focus there, the sliders, and the render
// command for the settings found.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/base/interrupt.h"
#include "cli/base/self_path.h"
#include "cli/run/options.h"
#include "cli/run/keyframes.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/session.h"
#include "cli/view/browser.h"
#include "cli/view/server.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

struct ViewOptions {
    std::string input, output, output_dir, depth_range, frames, scale = "auto", listen = "127.0.0.1";
    ReadOptions read;
    SliderOptions sliders;
    int port = 0, render_delay_ms = 0;
    bool open = false;
};

// The address to listen on: a loopback address quietly, another one only
// when asked for by name, with a warning; never every address at once,
// since requests must name the address they were sent to.
void CheckAddress(const std::string& address) {
    unsigned char buf[16];
    const bool v4 = inet_pton(AF_INET, address.c_str(), buf) == 1;
    const bool v6 = !v4 && inet_pton(AF_INET6, address.c_str(), buf) == 1;
    if (!v4 && !v6) throw UsageError("--listen", "\"" + address + "\" is not an IP address");
    if (address == "0.0.0.0" || address == "::")
        throw UsageError("--listen", "name one address of this machine, not every address");
    const bool loopback = v4 ? buf[0] == 127 : address == "::1";
    if (!loopback)
        std::fprintf(StdErr(),
                     "defocara: warning: listening on %s: anyone who can reach this address and learns the URL "
                     "can drive the viewer\n",
                     address.c_str());
}

// The frames to show: one file, or a sequence's frames on disk or chosen.
ViewerInput SourceOf(const ViewOptions& o) {
    ViewerInput src;
    src.input = o.input;
    src.pattern = ParsePattern(o.input);
    src.read = o.read;
    ParseDepthRange(src.read.depth, o.depth_range);
    if (src.pattern) src.depth_pattern = ParsePattern(o.read.depth.file);
    if (!src.pattern && !o.frames.empty()) throw UsageError("--frames", "INPUT needs a frame pattern (# or %04d)");
    src.frames = src.pattern ? (o.frames.empty() ? FramesOnDisk(*src.pattern) : ParseFrameRange("--frames", o.frames))
                             : std::vector<int>{0};
    if (src.frames.empty()) throw NoFramesOnDisk(o.input, *src.pattern);
    return src;
}

// "Render" may write to --output: a pattern where the input has one, not
// the input itself, in a folder that takes files.
void CheckOutput(const ViewOptions& o, const ViewerInput& src) {
    if (!o.output_dir.empty()) {
        if (!o.output.empty()) throw UsageError("--output-dir", "give --output or --output-dir, not both");
        if (!fs::is_directory(o.output_dir)) throw UsageError(o.output_dir, "--output-dir must be a folder");
        CheckFolderWritable((fs::path(o.output_dir) / "x").string());
    }
    if (o.output.empty()) return;
    if (bool(ParsePattern(o.output)) != bool(src.pattern))
        throw UsageError(o.output, "a sequence needs a frame pattern (# or %04d) in both INPUT and --output");
    std::error_code ec;
    if (fs::weakly_canonical(o.output, ec) == fs::weakly_canonical(o.input, ec))
        throw UsageError(o.output, "the output would overwrite the input");
    CheckFolderWritable(o.output);
}

ViewConfig ConfigOf(const ViewOptions& o, const std::string& module, bool module_given) {
    ViewConfig config;
    config.source = SourceOf(o);
    CheckOutput(o, config.source);
    config.module = module;
    config.module_given = module_given;
    config.exe = SelfPath().empty() ? "defocara" : SelfPath();
    config.output = o.output;
    config.output_dir = o.output_dir.empty() ? "" : fs::absolute(o.output_dir).string();
    config.depth_range = o.depth_range;
    config.frames = o.frames;
    config.drag_scale = o.scale;
    config.address = o.listen;
    config.port = o.port;
    config.render_delay_ms = o.render_delay_ms;
    for (const SliderOption& s : SliderOptionTable())
        if (const auto& text = o.sliders.*s.text)
            config.start[SlotOf(s.slider)] = ParseParamValue(s.name, *text);
    return config;
}

// Serves until Ctrl-C (or a polite kill), which stops the server instead of
// ending the process: the command's signal thread hands it to us.
void ServeUntilInterrupted(ViewServer& server, const ViewOptions& o) {
    std::atomic<bool> stop{false}, served{false};
    SetInterruptHook([&](int) { stop = true; });
    // A signal that comes before the server listens is not lost: stop
    // again until it has ended.
    std::thread stopper([&] {
        while (!served) {
            if (stop) server.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto end_waiter = [&] {
        served = true;
        stopper.join();
        SetInterruptHook(nullptr);
    };
    std::printf("%s\n", server.Url().c_str());
    std::fflush(stdout);
    std::fprintf(StdErr(), "defocara: viewing %s; Ctrl-C stops\n", Shown(o.input).c_str());
    std::optional<BrowserOpener> opener;
    if (o.open) opener.emplace(server.Url());
    try {
        server.Run();
    } catch (...) {
        end_waiter();
        throw;
    }
    end_waiter();
}

int View(ViewOptions o, const std::string& module, bool module_given) {
    TakeNamedFrames({&o.input, &o.output, &o.read.depth.file}, o.frames);
    CheckSliderSyntax(o.sliders);
    CheckAddress(o.listen);
    if (o.port < 0 || o.port > 65535) throw UsageError("--port", "use 1 to 65535, or 0 for a free port");
    ViewServer server(ConfigOf(o, module, module_given));
    server.Bind();
    ServeUntilInterrupted(server, o);
    return 0;
}

}  // namespace

Subcommand AddViewCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<ViewOptions>();
    CLI::App* cmd = parent.add_subcommand("view", "View a frame or sequence in the browser: click to focus, "
                                                  "drag the sliders, then render");
    cmd->add_option("INPUT", o->input, "Input image; a sequence with a frame pattern (# or %04d) in the name")->required();
    AddFrameOptions(cmd, o->read, o->depth_range);
    AddSliderOptions(cmd, o->sliders);
    cmd->add_option("--scale", o->scale,
                    "Render scale while a slider is dragged (full scale when it ends); auto: full scale while the "
                    "frame renders fast enough to keep up, else half")
        ->check(CLI::IsMember({"auto", "1", "1/2", "1/4"}))
        ->capture_default_str();
    cmd->add_option("--bits", o->read.bits, "Force the 8-bit or the 32-bit float path")->check(CLI::IsMember({8, 32}));
    cmd->add_option("--frames", o->frames, "Frames A-B of a sequence (default: the frames on disk)");
    cmd->add_option("-o,--output", o->output,
                    "Where \"Render\" writes (default: NAME-defocused beside the input, or in the current folder "
                    "when the input's folder cannot be written)");
    cmd->add_option("--output-dir", o->output_dir, "The folder \"Render\" writes NAME-defocused into");
    cmd->add_flag("--open", o->open, "Open the URL in the browser");
    cmd->add_option("--listen", o->listen, "The address to listen on; other than loopback only when you mean it")
        ->capture_default_str();
    cmd->add_option("--port", o->port, "The port (default: a free one)");
    cmd->add_option("--render-delay", o->render_delay_ms, "Pause each render this many ms (for tests)")
        ->group("")
        ->check(CLI::Range(0, 10000));
    AddModuleOption(cmd, module);
    return {cmd, [o, &module, cmd] { return View(*o, module, cmd->count("--module") > 0); }};
}

}  // namespace dcli
