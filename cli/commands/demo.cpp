// defocara demo: the scene made in code, sharp | depth | defocused, or the
// scene itself with its depth to try `render` on.
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/commands/demo_scene.h"
#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/frames/frame.h"
#include "cli/frames/picture_file.h"
#include "cli/run/options.h"
#include "cli/run/keyframes.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/progress.h"
#include "cli/run/session.h"

namespace dcli {
namespace {

// The defaults here are what the command's help shows for OUTPUT and --size. `frames` stays empty
// unless given, so that Demo can put in 1-48, and only when OUTPUT is a frame pattern.
struct DemoOptions {
    std::string output = "defocara-demo.png", size = "960,540", frames;
    bool scene_only = false;
    int png_compression = -1;
};

// Two separate paths: --scene-only writes the drawn scene and returns without making a Session, so
// `module` goes unused there; otherwise the scene is rendered once and written as a triptych. The
// size limit is per panel: at 16384 wide the triptych is 49152 across.
int Demo(const DemoOptions& o, const std::string& module) {
    const auto [w, h] = ParsePair("--size", o.size, true);
    if (w < 16 || h < 16 || w > 16384 || h > 16384) throw UsageError("--size", "use 16 to 16384 a side");
    const int width = int(w), height = int(h);
    if (o.scene_only) {
        // The scene itself, with its depth, to try `render` on.
        const auto pattern = ParsePattern(o.output);
        // Without a pattern there is one frame, numbered 0, and --frames is not even parsed.
        const std::vector<int> frames =
            pattern ? ParseFrameRange("--frames", o.frames.empty() ? "1-48" : o.frames) : std::vector<int>{0};
        CheckFolderWritable(pattern ? pattern->Name(frames[0]) : o.output);
        Progress progress(int(frames.size()), !pattern ? Verbosity::Quiet : CurrentVerbosity(), bool(pattern));
        for (size_t i = 0; i < frames.size(); ++i) {
            // The phase comes from the position in the list, not the frame number: 1-48 runs from
            // 0 to 47/48. Phase 1 would repeat phase 0, so the sequence loops without a doubled
            // frame.
            const Picture pic = MakeDemoScene(width, height, double(i) / double(frames.size()));
            const std::string name = pattern ? pattern->Name(frames[i]) : o.output;
            WritePicture(name, pic.image, true, pic.type, &pic.depth, o.png_compression);
            progress.FrameDone(frames[i], name);
        }
        progress.Finish();
        if (!pattern) std::printf("%s\n", Shown(CanonicalPath(o.output)).c_str());
        return 0;
    }
    CheckFolderWritable(o.output);
    const Picture scene = MakeDemoScene(width, height);
    // Made only after the folder check. The four sliders have to be set before Render, which takes
    // its focus from the session.
    Session session(module);
    const DemoFocus focus = DemoFocusFor(width);
    session.SetSlider(kFocalPlane, "focal plane", focus.focal_plane);
    session.SetSlider(kMaxRadius, "maximum radius", focus.max_radius);
    session.SetSlider(kThickness, "thickness", focus.thickness);
    session.SetSlider(kBias, "bias", focus.bias);
    std::string notice;
    const auto defocused = session.Render(scene, {}, 0, "the demo scene", &notice);
    // Goes to the error stream, which keeps the result line alone on standard output.
    if (!notice.empty()) std::fprintf(StdErr(), "defocara: warning: the demo scene: %s\n", notice.c_str());
    WritePicture(o.output, SideBySide(scene, *defocused.image), false, SampleType::U8, nullptr, o.png_compression);
    std::printf("Wrote %s (sharp | depth | defocused)\n", Shown(CanonicalPath(o.output)).c_str());
    return 0;
}

}  // namespace

Subcommand AddDemoCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<DemoOptions>();
    CLI::App* cmd = parent.add_subcommand("demo", "Render the built-in demo scene: sharp | depth | defocused");
    cmd->add_option("OUTPUT", o->output, "The picture to write")->capture_default_str();
    cmd->add_option("--size", o->size, "W,H of the scene")->capture_default_str();
    cmd->add_flag("--scene-only", o->scene_only,
                  "Write the sharp scene with its depth (Z) instead, e.g. as an EXR; with a frame "
                  "pattern, a moving sequence");
    cmd->add_option("--frames", o->frames, "Frames of a --scene-only sequence, as render's --frames (default 1-48)");
    AddPngCompressionOption(cmd, o->png_compression);
    AddVerbosityFlags(cmd);
    AddModuleOption(cmd, module);
    // The parser fills the options after this function has returned, so the callback shares
    // ownership of them. `module` is held by reference: the caller's string must outlive the
    // callback.
    return {cmd, [o, &module] { return Demo(*o, module); }};
}

}  // namespace dcli
