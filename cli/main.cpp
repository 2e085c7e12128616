// defocara: the depth-of-field effect on image files, through the stand-in
// host, exactly as a compositing host drives it.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "cli/demo_scene.h"
#include "cli/error.h"
#include "cli/image_io.h"
#include "cli/params.h"
#include "cli/sequence.h"
#include "cli/session.h"
#include "kvhost/registration.h"

namespace fs = std::filesystem;
using namespace dcli;

namespace {

struct SliderOptions {
    std::string focal_plane, max_radius, thickness, bias;
};

void AddSliderOptions(CLI::App* cmd, SliderOptions& s) {
    cmd->add_option("--focal-plane", s.focal_plane, "Focal Plane, in depth units: V or FRAME:V,FRAME:V,...");
    cmd->add_option("--max-radius", s.max_radius, "Maximum blur radius in pixels at full size: V or keyframes");
    cmd->add_option("--thickness", s.thickness, "Focal plane thickness, in depth units: V or keyframes");
    cmd->add_option("--bias", s.bias, "Focal bias 0..100 (50: a linear ramp): V or keyframes");
}

// Parses every slider first (a bad one is a usage error before anything
// is loaded), then hands them to the effect.
void ApplySliders(Session& session, const SliderOptions& s) {
    const std::pair<Slider, std::pair<const char*, const std::string*>> all[] = {
        {kFocalPlane, {"--focal-plane", &s.focal_plane}},
        {kMaxRadius, {"--max-radius", &s.max_radius}},
        {kThickness, {"--thickness", &s.thickness}},
        {kBias, {"--bias", &s.bias}},
    };
    std::vector<std::pair<Slider, kvhost::ParamValue>> values;
    for (const auto& [slider, opt] : all)
        if (!opt.second->empty()) values.emplace_back(slider, ParseParamValue(opt.first, *opt.second));
    for (const auto& [slider, value] : values) session.SetSlider(slider, all[slider - 1].second.first, value);
}

void CheckSliderSyntax(const SliderOptions& s) {
    for (const auto& [name, text] : {std::pair{"--focal-plane", &s.focal_plane}, {"--max-radius", &s.max_radius},
                                     {"--thickness", &s.thickness}, {"--bias", &s.bias}})
        if (!text->empty()) ParseParamValue(name, *text);
}

void AddDepthOptions(CLI::App* cmd, DepthOptions& d, std::string& range) {
    cmd->add_option("--depth", d.file, "Depth from this image (or sequence) instead of the input's channel");
    cmd->add_option("--depth-channel", d.channel, "The depth channel's name (e.g. Z, depth.Z)");
    cmd->add_option("--depth-range", range, "NEAR,FAR: stored 0..1 depth maps to NEAR..FAR");
    cmd->add_flag("--depth-invert", d.invert, "Stored depth has near as 1 (white)");
    cmd->add_flag("--resample-depth", d.resample, "Resample a depth image of another size");
}

kvhost::RenderScale ScaleOf(const std::string& s) {
    const uint32_t den = s == "1/4" ? 4 : s == "1/2" ? 2 : 1;
    return {1, den, 1, den};
}

void CheckFolderWritable(const std::string& output) {
    const fs::path p(output);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(output, "folder " + dir.string() + " does not exist");
    if (access(dir.c_str(), W_OK) != 0) throw Error(output, "folder " + dir.string() + " cannot be written");
}

struct RenderOptions {
    std::string input, output, module;
    DepthOptions depth;
    std::string depth_range, frames, scale = "1";
    int bits = 0;
    bool quiet = false;
    SliderOptions sliders;
};

int Render(const RenderOptions& o) {
    CheckSliderSyntax(o.sliders);
    DepthOptions depth = o.depth;
    if (!o.depth_range.empty()) depth.range = ParsePair("--depth-range", o.depth_range, false);

    const auto in_pattern = ParsePattern(o.input), out_pattern = ParsePattern(o.output);
    const auto depth_pattern = ParsePattern(o.depth.file);
    if (bool(in_pattern) != bool(out_pattern))
        throw UsageError(in_pattern ? o.output : o.input,
                         "a sequence needs a frame pattern (#### or %04d) in both INPUT and OUTPUT");
    if (!in_pattern && !o.frames.empty())
        throw UsageError("--frames", "INPUT and OUTPUT need a frame pattern (#### or %04d)");
    std::vector<int> frames{0};
    if (in_pattern) {
        frames = o.frames.empty() ? FramesOnDisk(*in_pattern) : ParseFrameRange("--frames", o.frames);
        if (frames.empty()) throw Error(o.input, "no frames on disk match this pattern");
    }
    auto input_of = [&](int f) { return in_pattern ? in_pattern->Name(f) : o.input; };
    auto output_of = [&](int f) { return out_pattern ? out_pattern->Name(f) : o.output; };
    auto depth_of = [&](int f) { return depth_pattern ? depth_pattern->Name(f) : o.depth.file; };

    // An output must never land on an input, of this frame or another.
    std::set<std::string> inputs;
    for (int f : frames) {
        inputs.insert(CanonicalPath(input_of(f)));
        if (!o.depth.file.empty()) inputs.insert(CanonicalPath(depth_of(f)));
    }
    for (int f : frames)
        if (inputs.count(CanonicalPath(output_of(f))))
            throw Error(output_of(f), "the output would overwrite an input");
    CheckFolderWritable(output_of(frames.front()));

    Session session(o.module);
    ApplySliders(session, o.sliders);
    const kvhost::RenderScale scale = ScaleOf(o.scale);

    Progress progress(int(frames.size()), o.quiet || frames.size() == 1);
    bool warned = false;
    FrameStages stages;
    stages.read = [&](FrameJob& job) {
        DepthOptions d = depth;
        d.file = depth_of(job.frame);
        job.picture = ReadPicture(input_of(job.frame), d, o.bits);
    };
    stages.render = [&](FrameJob& job) {
        std::string notice;
        job.output = session.Render(job.picture, scale, job.frame, input_of(job.frame), &notice);
        if (!notice.empty() && !warned) {
            std::fprintf(Err(), "defocara: warning: %s: %s\n", input_of(job.frame).c_str(), notice.c_str());
            warned = true;
        }
        job.picture.image.reset();
        job.picture.depth.clear();
    };
    stages.write = [&](FrameJob& job) {
        // The file keeps its sample type, also when the effect worked at 8 bits.
        WritePicture(output_of(job.frame), *job.output, job.picture.has_alpha, job.picture.type);
    };
    RunFrames(frames, stages, progress, output_of);
    progress.Finish();
    return 0;
}

int Probe(const std::string& module, const std::string& input, const DepthOptions& depth, const std::string& at,
          const std::string& window, const std::string& scale_text) {
    const auto [x, y] = ParsePair("--at", at, true);
    const Picture pic = ReadPicture(input, depth, 0);
    Session session(module);
    const kvhost::Layer layer = LayerOf(pic);
    session.host().SetEventLayer(&layer, ScaleOf(scale_text));
    kvhost::ClickRequest click;
    click.window_type = window == "comp" ? kv::kWindowComp : kv::kWindowLayer;
    click.x = int32_t(x);
    click.y = int32_t(y);
    const kvhost::ClickResult r = session.host().Click(click);
    session.host().SetEventLayer(nullptr);
    if (!r.delivered) throw Error(input, "the effect does not take clicks in this window");
    if (r.code) throw Error(input, "the effect failed with code " + std::to_string(r.code));
    if (session.host().info_updates() == 0) {
        const std::string message = session.host().Message();
        throw Error(input, "the effect showed nothing" + (message.empty() ? std::string() : ": " + message));
    }
    for (const std::string& line : session.host().info_text()) std::printf("%s\n", line.c_str());
    return 0;
}

int Demo(const std::string& module, const std::string& output, const std::string& size, bool scene_only,
         const std::string& frames_text, bool quiet) {
    const auto [w, h] = ParsePair("--size", size, true);
    if (w < 16 || h < 16 || w > 16384 || h > 16384) throw UsageError("--size", "use 16 to 16384 a side");
    const int width = int(w), height = int(h);
    if (scene_only) {
        // The scene itself, with its depth, to try `render` on.
        const auto pattern = ParsePattern(output);
        const std::vector<int> frames =
            pattern ? ParseFrameRange("--frames", frames_text.empty() ? "1-48" : frames_text) : std::vector<int>{0};
        CheckFolderWritable(pattern ? pattern->Name(frames[0]) : output);
        Progress progress(int(frames.size()), quiet || frames.size() == 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            const Picture pic = MakeDemoScene(width, height, double(i) / double(frames.size()));
            const std::string name = pattern ? pattern->Name(frames[i]) : output;
            WritePicture(name, *pic.image, true, pic.type, &pic.depth);
            progress.FrameDone(name);
        }
        progress.Finish();
        if (!pattern) std::printf("%s\n", CanonicalPath(output).c_str());
        return 0;
    }
    CheckFolderWritable(output);
    const Picture scene = MakeDemoScene(width, height);
    Session session(module);
    const DemoFocus focus = DemoFocusFor(width);
    session.SetSlider(kFocalPlane, "focal plane", focus.focal_plane);
    session.SetSlider(kMaxRadius, "maximum radius", focus.max_radius);
    session.SetSlider(kThickness, "thickness", focus.thickness);
    session.SetSlider(kBias, "bias", focus.bias);
    std::string notice;
    const auto defocused = session.Render(scene, {}, 0, "the demo scene", &notice);
    if (!notice.empty()) std::fprintf(Err(), "defocara: warning: the demo scene: %s\n", notice.c_str());
    WritePicture(output, *SideBySide(scene, *defocused), false, SampleType::U8);
    std::printf("Wrote %s (sharp | depth | defocused)\n", CanonicalPath(output).c_str());
    return 0;
}

// What the module's registration resource says, read from the file as the
// host reads it, and whether set-up agrees with it.
int Info(const std::string& module) {
    kvhost::Registration reg;
    std::string error;
    if (!kvhost::ReadRegistration(module, &reg, &error)) throw Error(module, WithoutSubject(error, module));
    std::printf("%s", kvhost::DescribeRegistration(reg).c_str());
    Session session(module);
    const auto& warnings = session.host().registration_warnings();
    std::printf("set-up:          %s\n", warnings.empty() ? "agrees with the resource" : "disagrees (see above)");
    return warnings.empty() ? 0 : kRuntimeFailure;
}

}  // namespace

// Read by the leak checker of sanitizer builds: the image library's PNG
// reader loses a small string when it abandons a damaged file (it jumps out
// of the codec past the string's owner). Not our memory, and bounded.
extern "C" const char* __lsan_default_suppressions() { return "leak:libOpenImageIO.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
    Err();  // before any library is quieted
    CLI::App app{"defocara: defocus images by their depth with the Defocara effect"};
    app.require_subcommand(1);
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return "defocara: " + std::string(e.what()) + " (see defocara " + (a->get_parent() ? a->get_name() + " " : std::string()) + "--help)\n";
    });
    std::string module = DefaultModulePath();
    auto add_module = [&](CLI::App* cmd) {
        cmd->add_option("--module", module, "The effect module to load")->capture_default_str();
    };

    RenderOptions ro;
    CLI::App* render = app.add_subcommand("render", "Defocus one frame, or a sequence of frames");
    render->add_option("INPUT", ro.input, "Input image; a sequence with #### or %04d in the name")->required();
    render->add_option("OUTPUT", ro.output, "Output image (EXR, PNG, TIFF by extension)")->required();
    AddDepthOptions(render, ro.depth, ro.depth_range);
    AddSliderOptions(render, ro.sliders);
    render->add_option("--scale", ro.scale, "Render scale, as a preview does")
        ->check(CLI::IsMember({"1", "1/2", "1/4"}))
        ->capture_default_str();
    render->add_option("--bits", ro.bits, "Force the 8-bit or the 32-bit float path")->check(CLI::IsMember({8, 32}));
    render->add_option("--frames", ro.frames, "Frames A-B of a sequence (default: the frames on disk)");
    render->add_flag("-q,--quiet", ro.quiet, "No progress");
    add_module(render);

    std::string probe_input, probe_at, probe_window = "layer", probe_scale = "1", probe_range;
    DepthOptions probe_depth;
    CLI::App* probe = app.add_subcommand("probe", "Click on an image and show what the effect says");
    probe->add_option("INPUT", probe_input, "Input image")->required();
    probe->add_option("--at", probe_at, "X,Y: where to click, in window pixels")->required();
    probe->add_option("--window", probe_window, "The window clicked in")
        ->check(CLI::IsMember({"comp", "layer"}))
        ->capture_default_str();
    AddDepthOptions(probe, probe_depth, probe_range);
    probe->add_option("--scale", probe_scale, "Render scale")->check(CLI::IsMember({"1", "1/2", "1/4"}));
    add_module(probe);

    std::string demo_output = "defocara-demo.png", demo_size = "960,540", demo_frames;
    bool demo_scene_only = false, demo_quiet = false;
    CLI::App* demo = app.add_subcommand("demo", "Render the built-in demo scene: sharp | depth | defocused");
    demo->add_option("OUTPUT", demo_output, "The picture to write")->capture_default_str();
    demo->add_option("--size", demo_size, "W,H of the scene")->capture_default_str();
    demo->add_flag("--scene-only", demo_scene_only,
                   "Write the sharp scene with its depth (Z) instead, e.g. as an EXR; with a frame "
                   "pattern, a moving sequence");
    demo->add_option("--frames", demo_frames, "Frames A-B of a --scene-only sequence (default 1-48)");
    demo->add_flag("-q,--quiet", demo_quiet, "No progress");
    add_module(demo);

    CLI::App* about = app.add_subcommand("about", "Show the effect's About text");
    add_module(about);
    CLI::App* info = app.add_subcommand("info", "Show what the module's registration resource says");
    add_module(info);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, std::cout, std::cerr);
        return code == 0 ? 0 : kUsageFailure;
    }
    try {
        if (*render) {
            ro.module = module;
            return Render(ro);
        }
        if (*probe) {
            if (!probe_range.empty()) probe_depth.range = ParsePair("--depth-range", probe_range, false);
            return Probe(module, probe_input, probe_depth, probe_at, probe_window, probe_scale);
        }
        if (*demo) return Demo(module, demo_output, demo_size, demo_scene_only, demo_frames, demo_quiet);
        if (*info) return Info(module);
        if (*about) {
            Session session(module);
            std::string text = session.AboutText();
            for (size_t at; (at = text.find("#{cr}")) != std::string::npos;) text.replace(at, 5, "\n");
            std::printf("%s\n", text.c_str());
            return 0;
        }
    } catch (const Error& e) {
        std::fprintf(Err(), "defocara: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(Err(), "defocara: %s\n", e.what());
        return kRuntimeFailure;
    }
    return 0;
}
