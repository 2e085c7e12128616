// defocara render: one frame or a sequence. The run reads as it happens:
// the plan (patterns, checks, frames to skip), the focal plane (the sliders,
// or --focus-at read off the frames), then the frames through their stages.
#include <cstdio>
#include <memory>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/base/threads.h"
#include "cli/codecs/library/image_library.h"
#include "cli/codecs/raster.h"
#include "cli/commands.h"
#include "cli/commands/focus.h"
#include "cli/commands/render_plan.h"
#include "cli/commands/render_run.h"
#include "cli/run/options.h"
#include "cli/run/render_args.h"

namespace dcli {
namespace {

// What `render` takes beyond what any renderer of frames takes.
struct RenderOptions {
    RenderArgs args;
    std::string focus_at;
    int threads = 0;
    bool quiet = false, skip_existing = false;
};

// Unknown colour spaces are found before any frame is read.
void CheckColourSpaces(const std::string& format, const WriteOptions& w) {
    if (format == "openexr" || (w.ocio.empty() && w.output_colorspace.empty()) || w.output_colorspace == "linear")
        return;
    ImageLibrary("--output-colorspace");  // a missing plug-in says so itself
    float probe[3] = {0.18f, 0.18f, 0.18f};
    try {
        ConvertColour(probe, 1, 3, -1, "linear", w.output_colorspace.empty() ? "sRGB" : w.output_colorspace, w.ocio);
    } catch (const Error& e) {
        if (!w.ocio.empty()) throw;  // the configuration's own words name it
        throw UsageError("--output-colorspace", e.what());
    }
}

int Render(const RenderOptions& o, const std::string& module) {
    const RenderArgs& a = o.args;
    CheckSliderSyntax(a.sliders);
    SetThreadBudget(o.threads);
    RenderRunOptions run_options;
    run_options.read = a.read;
    run_options.read.need_depth = true;
    ParseDepthRange(run_options.read.depth, a.depth_range);
    std::vector<FocusPoint> focus;
    if (!o.focus_at.empty()) {
        if (a.sliders.focal_plane)
            throw UsageError("--focus-at", "sets the focal plane: give it or --focal-plane, not both");
        focus = ParseFocusAt(o.focus_at);
    }
    if (a.empty_far && !a.layered) throw UsageError("--empty-far", "goes with --layered");
    if (a.layered) {
        if (a.read.bits == 8) throw UsageError("--layered", "works on the float path: leave out --bits 8");
        if (a.scale != "1") throw UsageError("--layered", "renders at full scale: leave out --scale");
        run_options.read.bits = 32;
    }
    if (!ParsePattern(a.output)) CheckOutputFile(a.output);  // a device or a pipe, before its kind
    const std::string format = CheckOutputKind(a.output);
    CheckColourSpaces(format, a.write);

    const RenderPlan plan = PlanRender(a, o.skip_existing);
    RemoveStaleTemporaries(FolderOf(plan.OutputOf(plan.frames.front())));
    const size_t skipped = plan.frames.size() - plan.todo.size();
    if (!o.quiet && skipped > 0)
        std::fprintf(StdErr(), "%zu of %zu frames already rendered, skipped\n", skipped, plan.frames.size());
    if (plan.todo.empty()) return 0;

    run_options.write = a.write;
    run_options.scale = a.scale;
    run_options.display = format != "openexr";
    run_options.keep_nonfinite = a.keep_nonfinite;
    run_options.quiet = o.quiet;
    run_options.layered = a.layered;
    run_options.empty_far = a.empty_far;
    RenderRun run(module, plan, run_options);
    SliderOptions sliders = a.sliders;
    if (!focus.empty())
        sliders.focal_plane = FocalPlaneAt(
            run.first_session(), focus, plan.frames.front(), [&](int f) { return run.ReadFrameOf(f); },
            [&](int f) { return plan.InputOf(f); });
    run.SetSliders(sliders);
    return run.Run();
}

}  // namespace

Subcommand AddRenderCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App* cmd = parent.add_subcommand("render", "Defocus one frame, or a sequence of frames");
    cmd->add_option("INPUT", o->args.input, "Input image; a sequence with #### or %04d in the name")
        ->required()
        ->check(NonEmpty());
    cmd->add_option("OUTPUT", o->args.output, "Output image (EXR, PNG, TIFF by extension)")->required()->check(NonEmpty());
    AddRenderArgs(cmd, o->args);
    cmd->add_option("--focus-at", o->focus_at,
                    "X,Y: the focal plane at the depth of that pixel of the first frame (as a click shows it); "
                    "FRAME:X,Y,FRAME:X,Y,... keyframes it")
        ->check(NonEmpty());
    cmd->add_option("--frames", o->args.frames, "Frames A-B of a sequence (default: the frames on disk)")
        ->check(NonEmpty());
    cmd->add_flag("--skip-existing", o->skip_existing,
                  "Leave frames whose output exists as they are (outputs appear only when whole)");
    cmd->add_option("--threads", o->threads, "Threads to keep busy: render, read and write (0: every core)")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress (a failed frame is still one line)");
    AddMemoryOption(cmd);
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Render(*o, module); }};
}

}  // namespace dcli
