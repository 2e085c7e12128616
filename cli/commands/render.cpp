// defocara render: one frame or a sequence. The run reads as it happens:
// the plan (patterns, checks, frames to skip), the focal plane (the sliders,
// or --focus-at read off the frames), then the frames through their stages.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/files.h"
#include "threads/threads.h"
#include "cli/codecs/codecs.h"
#include "cli/codecs/library/image_library.h"
#include "cli/codecs/raster.h"
#include "cli/commands.h"
#include "cli/commands/focus.h"
#include "cli/commands/render_plan.h"
#include "cli/commands/render_run.h"
#include "cli/frames/colour.h"
#include "cli/frames/display.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/keyframes.h"
#include "cli/run/options.h"
#include "cli/run/render_args.h"
#include "cli/thickness/thickness.h"

namespace dcli {
namespace {

// What `render` takes beyond what any renderer of frames takes.
struct RenderOptions {
    RenderArgs args;
    // Empty when not given, which leaves the focal plane to its slider or, with --lens, the focus
    // to the lens's own options.
    std::string focus_at;
    int threads = 0;
    bool skip_existing = false;
};

// Unknown colour spaces, displays, views and looks are found before any
// frame is read: each conversion asked for is tried on one grey pixel.
void CheckColourSpaces(const std::string& format, const ReadOptions& r, const WriteOptions& w) {
    // Runs one conversion on a single pixel and drops the result; what counts is whether it
    // throws. The error is pinned on the option that named the space, unless a configuration is in
    // use, whose message passes unchanged.
    auto probe = [](const std::string& option, bool in_config, const std::function<void(std::vector<float>&)>& f) {
        // Outside the try, so that its error is not reworded as a bad value of the option.
        ImageLibrary(option);  // a missing plug-in says so itself
        std::vector<float> px = {0.18f, 0.18f, 0.18f};
        try {
            f(px);
        } catch (const Error& e) {
            if (in_config) throw;  // the configuration's own words name it
            throw UsageError(option, e.what());
        }
    };
    const bool config = !OcioConfig(w.ocio).empty();
    // A name that CurveOf resolves to a curve of its own needs no trial, and an empty one names no
    // space to try.
    if (CurveOf(r.input_colorspace) == Curve::Other && !r.input_colorspace.empty())
        probe("--input-colorspace", config,
              [&](std::vector<float>& px) { ConvertStraight(px, 3, -1, r.input_colorspace, "linear", w.ocio); });
    if (!w.ocio_display.empty()) {
        // Refused outright, unlike --output-colorspace, which on an OpenEXR output only draws a
        // warning from SayWhatHasNoEffect.
        if (format == "openexr")
            throw UsageError("--ocio-display", "applies to display formats (PNG, TIFF, JPEG ...): an OpenEXR "
                                               "output holds linear light");
        probe("--ocio-display", true, [&](std::vector<float>& px) {
            DisplayStraight(px, 3, -1, "linear", w.ocio_display, w.ocio_view, w.ocio_look, w.ocio);
        });
    }
    if (format != "openexr" && CurveOf(w.output_colorspace) == Curve::Other && !w.output_colorspace.empty())
        probe("--output-colorspace", config,
              [&](std::vector<float>& px) { ConvertStraight(px, 3, -1, "linear", w.output_colorspace, w.ocio); });
}

// What -v says of a frame as read: each view's layout and colour spaces.
std::string Described(const Frame& frame, const std::string& format, const WriteOptions& w) {
    const std::string s = Join(frame.views, "; ", [&](const Picture& pic) {
        // When red and green come from the same channel, that one name stands for the colour.
        const std::string colour = pic.r == pic.g ? pic.r : pic.r + "," + pic.g + "," + pic.b + (pic.has_alpha ? "," + pic.a : "");
        return (pic.view.empty() ? std::string() : "view " + pic.view + ": ") + "colour " + colour +
               (pic.channel_layer.empty() ? std::string() : " (layer " + pic.channel_layer + ")") + ", depth " +
               (pic.depth_source.empty() ? std::string("none") : pic.depth_source) + "; " +
               (pic.colour.name.empty() ? std::string("values as stored") : pic.colour.name) +
               (pic.colour.source.empty() ? std::string() : " (" + pic.colour.source + ")") +
               (pic.linear ? ", rendered in linear light" : ", rendered on its encoded values") +
               ", written " + (format == "openexr" ? std::string("linear") : DisplaySpace(pic, format, w));
    });
    // The configuration is shared by the views, so it is said once, after the last of them.
    const std::string config = OcioConfigSource(w.ocio);
    return s + (config.empty() ? std::string() : "; OpenColorIO configuration " + config);
}

// Options given that change nothing for this output, each said in a line
// (they were dropped in silence).
void SayWhatHasNoEffect(const RenderArgs& a, const std::string& format) {
    auto say = [](const std::string& option, const std::string& why) {
        std::fprintf(StdErr(), "defocara: warning: %s has no effect: %s\n", option.c_str(), why.c_str());
    };
    if (format == "openexr") {
        if (!a.write.output_colorspace.empty())
            say("--output-colorspace " + OneLine(a.write.output_colorspace), "an OpenEXR output is always linear");
        if (a.write.output_bits) say("--output-bits", "an OpenEXR output keeps each channel's type");
    } else if (a.write.only_color) {
        say("--only-color", "this format holds the rendered colour only");
    }
    // The test sees the value and not whether the option was given, so asking for the default
    // explicitly draws no warning.
    if (format != "png" && a.write.png_compression != kDefaultPngCompression)
        say("--png-compression", "the output is no PNG");
    if (a.read.depth.resample && a.read.depth.file.empty()) say("--resample-depth", "it resamples a --depth file");
}

// The frame a shot's thickness is found on: the frame --focus-at focuses
// on first, else the shot's first frame on disk whatever --frames picks,
// so that every chunk of a shot finds the same (a single image: itself).
int ThicknessFrame(const RenderPlan& plan, const std::vector<FocusPoint>& focus) {
    if (!focus.empty()) {
        // The lowest frame number wins, not the first point written: 5:10,20,2:30,40 gives frame
        // 2. A point without a frame counts as lying on the first planned frame.
        int first = focus.front().frame.value_or(plan.frames.front());
        for (const FocusPoint& p : focus) first = std::min(first, p.frame.value_or(plan.frames.front()));
        return first;
    }
    if (!plan.sequence()) return plan.frames.front();
    const std::vector<int> on_disk = FramesOnDisk(*plan.input);
    // With frames 1 to 48 on disk, a chunk run with --frames 20-30 takes frame 1, and so does the
    // one with 31-40, so both find the same thickness. The first planned frame is the fallback
    // when the search finds nothing.
    return on_disk.empty() ? plan.frames.front() : on_disk.front();
}

// Without --thickness the focal plane is kept sharp by a thickness found
// on one frame of the shot (cli/thickness/thickness.h); an explicit 0 keeps
// the effect's meaning, and says so.
void ChooseThickness(RenderRun& run, const RenderPlan& plan, const std::vector<FocusPoint>& focus,
                     const std::function<const Frame&(int)>& read_frame, Verbosity verbosity, SliderOptions& sliders) {
    if (sliders.thickness) {
        const kvhost::ParamValue t = ParseParamValue("--thickness", *sliders.thickness);
        // Every key has to be 0 for the warning: 1:0,10:0 draws it, 1:0,10:2 does not.
        if (std::all_of(t.keys.begin(), t.keys.end(), [](const auto& key) { return key.second == 0; }))
            std::fprintf(StdErr(), "defocara: warning: --thickness 0: every pixel gets the full radius, on the focal "
                                   "plane too (the effect's rule; without --thickness the focal plane stays sharp)\n");
        return;
    }
    const int frame = ThicknessFrame(plan, focus);
    // Asked of the session and not of `sliders`, so the caller must have applied the focal plane
    // with SetSliders first. A keyframed plane gives its value at this frame.
    const double focal_plane = run.first_session().SliderAt(kFocalPlane, frame);
    // The depths of the first view decide for the others too.
    const std::optional<double> t = DefaultThickness(read_frame(frame).views.front().depth, focal_plane);
    if (!t) return;  // no finite depth: every pixel is blurred whatever the thickness
    sliders.thickness = ThicknessText(*t);
    // The run was given these sliders before the thickness was known, so they are set again as a
    // whole. `sliders` belongs to the caller, whose copy keeps the chosen text too.
    run.SetSliders(sliders);
    if (verbosity == Verbosity::Verbose)
        std::fprintf(StdErr(), "defocara: thickness %s, chosen from the depths of %s about the focal plane %.6g "
                               "(--thickness sets it)\n",
                     sliders.thickness->c_str(), Shown(plan.InputOf(frame)).c_str(), focal_plane);
}

int Render(const RenderOptions& o, const std::string& module) {
    // A copy, because the names in it are rewritten below when they carry frames of their own.
    RenderArgs a = o.args;
    TakeNamedFrames({&a.input, &a.output, &a.read.depth.file}, a.frames);
    const Verbosity verbosity = CurrentVerbosity();
    CheckSliderSyntax(a.sliders);
    threads::SetBudget(o.threads);
    RenderRunOptions run_options;
    // Taken after TakeNamedFrames, so the name of the depth file is already in its final form.
    // From here on changes go to `run_options.read`, while `a.read` keeps what was asked for; the
    // tests of --bits and the warnings about options without effect depend on that.
    run_options.read = a.read;
    run_options.read.need_depth = true;
    run_options.read.ocio = a.write.ocio;
    ParseDepthRange(run_options.read.depth, a.depth_range);
    std::vector<FocusPoint> focus;
    if (!o.focus_at.empty()) {
        if (a.sliders.focal_plane)
            throw UsageError("--focus-at", "sets the focal plane: give it or --focal-plane, not both");
        if (a.lens.focus_distance)
            throw UsageError("--focus-at", "sets the focus: give it or --focus-distance, not both");
        focus = ParseFocusAt(o.focus_at);
    }
    if (a.empty_far && !a.layered) throw UsageError("--empty-far", "goes with --layered");
    // The lens is the command's own renderer: the effect's focus and ramp
    // have no part in it (its focus is the camera's).
    const LensSettings lens_settings = ParseLensArgs(a.lens);
    // With --lens, `run_options` points to this object and this one to `lens_settings`, so both
    // have to stay alive until Run returns. The pointer also lets `focus_at` be filled in after
    // the RenderRun has been built.
    LensRun lens;
    if (a.lens.on) {
        if (a.layered) throw UsageError("--layered", "and --lens are two renderers: give one");
        // The pointers lead to the optionals themselves, so the loop tests whether an option was
        // given at all: an explicit 0 is refused as well.
        const std::pair<const char*, const std::optional<std::string>*> effect_only[] = {
            {"--focal-plane", &a.sliders.focal_plane}, {"--thickness", &a.sliders.thickness}, {"--bias", &a.sliders.bias}};
        for (const auto& [name, value] : effect_only)
            if (*value)
                throw UsageError(name, std::string("is the effect's; the lens focuses by --focus-distance or --focus-at"));
        if (a.read.bits == 8) throw UsageError("--lens", "works on the float path: leave out --bits 8");
        if (a.scale != "1") throw UsageError("--lens", "renders at full scale: leave out --scale");
        // A pattern names no single file, so a map given as one is not checked here.
        if (!a.lens.coc_map.empty() && !ParsePattern(a.lens.coc_map)) CheckInputFile(a.lens.coc_map);
        run_options.read.bits = 32;
        // A CoC map gives the blur; a depth then only orders what covers what.
        run_options.read.need_depth = a.lens.coc_map.empty() && a.lens.coc_channel.empty();
        lens.settings = &lens_settings;
        // Unlike the three options refused above, --max-radius applies to the lens as well.
        if (a.sliders.max_radius) lens.max_radius = ParseParamValue("--max-radius", *a.sliders.max_radius);
        run_options.lens = &lens;
    }
    if (a.layered) {
        // Tests the bits asked for before the float path is forced below; an 8 would otherwise be
        // overridden in silence.
        if (a.read.bits == 8) throw UsageError("--layered", "works on the float path: leave out --bits 8");
        if (a.scale != "1") throw UsageError("--layered", "renders at full scale: leave out --scale");
        run_options.read.bits = 32;
    }
    if (!ParsePattern(a.output)) CheckOutputFile(a.output);  // a device or a pipe, before its kind
    const std::string format = CheckOutputKind(a.output);
    if (const std::string problem = OutputBitsProblem(format, a.write.output_bits); !problem.empty())
        throw UsageError("--output-bits", problem);
    run_options.read.wide_output = WideOutput(format, a.write.output_bits);
    // Has to wait for the format, which decides what conversions are tried.
    CheckColourSpaces(format, run_options.read, a.write);
    SayWhatHasNoEffect(a, format);

    const RenderPlan plan = PlanRender(a, o.skip_existing);
    // Comes after the checks and the plan, so that a command line refused by them removes nothing.
    // The folder is that of the first planned frame's output.
    RemoveStaleTemporaries(FolderOf(plan.OutputOf(plan.frames.front())));
    if (!plan.gaps.empty())
        std::fprintf(StdErr(), "defocara: warning: %s: %s\n", Shown(a.input).c_str(), plan.gaps.c_str());
    const size_t skipped = plan.frames.size() - plan.todo.size();
    if (verbosity != Verbosity::Quiet && skipped > 0)
        std::fprintf(StdErr(), "%zu of %zu frames already rendered, skipped\n", skipped, plan.frames.size());
    // Returns before the RenderRun is built, so `module` is not used when there is nothing to
    // render.
    if (plan.todo.empty()) return 0;

    run_options.write = a.write;
    run_options.scale = a.scale;
    run_options.format = format;
    run_options.keep_nonfinite = a.keep_nonfinite;
    run_options.layered = a.layered;
    run_options.empty_far = a.empty_far;
    run_options.verbosity = verbosity;
    // The callback carries its own copies of the format and the write options, so it does not
    // depend on these locals when the run calls it.
    if (verbosity == Verbosity::Verbose)
        run_options.describe = [format, w = a.write](const Frame& f) { return Described(f, format, w); };
    RenderRun run(module, plan, run_options);
    SliderOptions sliders = a.sliders;
    // A frame read before the run for the focus or the thickness is the
    // run's read of it.
    std::optional<std::pair<int, Frame>> read;
    // Keeps one frame at a time. Asking for the same frame again returns it without a second read;
    // asking for another replaces it, which invalidates the reference returned before, so a caller
    // must be done with one frame before it asks for the next.
    auto read_frame = [&](int f) -> const Frame& {
        if (!read || read->first != f) read.emplace(f, run.ReadFrameOf(f));
        return read->second;
    };
    if (!focus.empty()) {
        // A point without a frame lies on the first planned frame even when that one is skipped,
        // so a run resumed with --skip-existing focuses at the same depth. The text that comes
        // back has the form of the option's own value, a plain depth or keyframes, and is used as
        // such below.
        const std::string at = FocalPlaneAt(run.first_session(), focus, plan.frames.front(), read_frame,
                                            [&](int f) { return plan.InputOf(f); });
        if (a.lens.on) {
            lens.focus_at = ParseParamValue("--focus-at", at);
            lens.focus_at_text = o.focus_at;
        } else {
            sliders.focal_plane = at;
        }
    }
    // Must come before ChooseThickness, which reads the focal plane back from the session.
    run.SetSliders(sliders);
    if (a.lens.on) {
        // A camera is checked only when the blur has to be worked out from the depth; a CoC map or
        // channel brings the blur with it.
        if (a.lens.coc_map.empty() && a.lens.coc_channel.empty()) CheckCameraOf(lens, plan.InputOf(plan.todo.front()));
    } else if (run.blurs()) {
        ChooseThickness(run, plan, focus, read_frame, verbosity, sliders);
    }
    // The frame kept may be one that is skipped, so it is handed over only if it is still to be
    // rendered. It is moved, so `read` must not be used after this. With --focus-at 10,20 on
    // frames 1-48, frame 1 is read once for the focus, the thickness and the render.
    if (read && std::find(plan.todo.begin(), plan.todo.end(), read->first) != plan.todo.end())
        run.KeepFrame(read->first, std::move(read->second));
    const int status = run.Run();
    // This is a warning and no failure: the status is returned as Run gave it.
    if (!a.lens.on && !run.blurs())  // said once the frames are out, where it is read last
        std::fprintf(StdErr(), "defocara: warning: the maximum radius is 0 at every frame (the effect's default; "
                               "--max-radius sets it): nothing was blurred, the output is the input\n");
    return status;
}

}  // namespace

Subcommand AddRenderCommand(CLI::App& parent, std::string& module) {
    // The parser writes into this object after the function has returned; the returned action
    // holds a share of it, so that it is still alive when the command runs.
    auto o = std::make_shared<RenderOptions>();
    CLI::App* cmd = parent.add_subcommand("render", "Defocus one frame, or a sequence of frames");
    cmd->add_option("INPUT", o->args.input,
                    "Input image; a sequence with a frame pattern in the name: #### (a digit each; a lone # is "
                    "four, as oiiotool), @ (one digit each), %04d or $F4; oiiotool's frames before it "
                    "(scene.1-24#.exr) stand for --frames")
        ->required()
        ->check(NonEmpty());
    cmd->add_option("OUTPUT", o->args.output,
                    "Output image by extension: EXR (always linear light), PNG, TIFF, and what the image "
                    "library writes (JPEG, DPX, HDR ...)")
        ->required()
        ->check(NonEmpty());
    AddRenderArgs(cmd, o->args);
    cmd->add_option("--focus-at", o->focus_at,
                    "X,Y: the focal plane at the depth of that pixel of the first frame, in the file's pixel "
                    "coordinates (the display window's, y down, as oiiotool addresses pixels); "
                    "FRAME:X,Y,FRAME:X,Y,... keyframes it")
        ->check(NonEmpty());
    cmd->add_option("--frames", o->args.frames,
                    "Frames of a sequence: 1-100, 1-100x2 (every second), 1,5,10-20, -10--1 (default: the "
                    "frames on disk; a hole among them is a warning, a frame missing from --frames an error)")
        ->check(NonEmpty());
    cmd->add_flag("--skip-existing", o->skip_existing,
                  "Leave frames whose output exists as they are (outputs appear only when whole)");
    cmd->add_option("--threads", o->threads, "Threads to keep busy: render, read and write (0: every core)")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str();
    AddVerbosityFlags(cmd);
    AddMemoryOption(cmd);
    // The text repeats rules that are kept in code, such as which frame ThicknessFrame picks and
    // what an explicit thickness of 0 does, so a change to those has to be made here as well.
    cmd->footer(
        "Colour: an input's colour space is what the file says (an OpenEXR colour space attribute; a PNG's "
        "sRGB, iCCP or gAMA chunk; a TIFF's ICC profile or EXIF ColorSpace), else its format's convention "
        "(8/16-bit files sRGB, half and float ones linear), or --input-colorspace. The float path works in linear "
        "light: an sRGB input is linearised first and encoded again for a display output; an OpenEXR output is "
        "always linear. An 8-bit file written to an 8-bit file takes the 8-bit path and keeps its encoded "
        "values, blurred as they are stored (as the host's 8-bit path does): --bits 32 blurs in linear light.\n"
        "Focus: the focal plane is --focal-plane, or the depth under --focus-at. Without --thickness the "
        "focal plane is kept sharp by a thickness found on the frame's depths: the distance from the focal "
        "plane within which the nearest 15% of them lie, at least a twentieth of the focal plane's distance "
        "and 0.01; one value for the shot, found on the frame --focus-at focuses on, else the shot's first "
        "frame on disk. -v prints it. --thickness 0 blurs every pixel by the full radius, as the effect's "
        "default does.\n"
        "Frames: a run of # is that many digits (render.####.exr), a lone # four (as oiiotool), @ one each, "
        "%04d and $F4 as printf and Houdini; without --frames the frames on disk.\n"
        "Progress: on a terminal, one line rewritten in place. Otherwise a line per frame finished with a time "
        "stamp, \"frame 7 done (3 of 48): FILE\", and \"PROGRESS: N%\" (N a whole number; failed frames count "
        "as finished) whenever N grows, for farm managers. -v adds each frame's time, frames in flight, "
        "sliders, layout and colour spaces; -q leaves only failed frames. -v and -q may also come before the "
        "subcommand.");
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Render(*o, module); }};
}

}  // namespace dcli
