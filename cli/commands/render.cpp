// defocara render: one frame or a sequence, read, defocused and written
// while the next frames are read and the last ones written.
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/frames/nonfinite.h"
#include "cli/frames/frame.h"
#include "cli/run/options.h"
#include "cli/run/keyframes.h"
#include "cli/run/sequence.h"
#include "cli/run/session.h"
#include "cli/base/threads.h"

namespace dcli {
namespace {

struct RenderOptions {
    std::string input, output;
    ReadOptions read;
    WriteOptions write;
    std::string depth_range, frames, scale = "1", focus_at;
    int threads = 0;
    bool quiet = false, keep_nonfinite = false, skip_existing = false;
    SliderOptions sliders;
    RasterWriteOptions writing;
};

// --focus-at: "X,Y" on the first frame, or keyframes "FRAME:X,Y,FRAME:X,Y".
struct FocusPoint {
    std::optional<int> frame;
    int x = 0, y = 0;
};
std::vector<FocusPoint> ParseFocusAt(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) parts.push_back(item);
    auto fail = [&] {
        return UsageError("--focus-at", "\"" + text + "\" is not X,Y or FRAME:X,Y,FRAME:X,Y,...");
    };
    if (parts.empty() || parts.size() % 2) throw fail();
    std::vector<FocusPoint> points;
    for (size_t i = 0; i < parts.size(); i += 2) {
        FocusPoint p;
        std::string xs = parts[i];
        const size_t colon = xs.find(':');
        try {
            if (colon != std::string::npos) {
                size_t used = 0;
                p.frame = std::stoi(xs.substr(0, colon), &used);
                if (used != colon) throw fail();
                xs = xs.substr(colon + 1);
            }
            const auto [x, y] = ParsePair("--focus-at", xs + "," + parts[i + 1], true);
            p.x = int(x), p.y = int(y);
        } catch (const std::logic_error&) {
            throw fail();
        }
        points.push_back(p);
    }
    for (const FocusPoint& p : points)
        if (!p.frame.has_value() && points.size() > 1) throw fail();
    return points;
}

// The depth at a point of a frame, as the effect's readout shows it on a
// click in the layer window.
double DepthAt(Session& session, const Frame& frame, const FocusPoint& p) {
    const std::vector<std::string> lines =
        ClickReadout(session, frame.views.front(), p.x, p.y, {1, 1, 1, 1}, false, frame.path);
    const std::string at = std::to_string(p.x) + "," + std::to_string(p.y);
    double depth = 0;
    if (lines.size() < 2 || std::sscanf(lines[1].c_str(), "Depth %lf", &depth) != 1)
        throw Error(frame.path, "no depth to focus on at " + at + " (the effect shows \"" +
                                    (lines.size() > 1 ? lines[1] : std::string()) + "\")");
    return depth;
}

int Render(const RenderOptions& o, const std::string& module) {
    CheckSliderSyntax(o.sliders);
    SetThreadBudget(o.threads);
    ReadOptions read = o.read;
    read.need_depth = true;
    ParseDepthRange(read.depth, o.depth_range);
    const DepthOptions& depth = read.depth;
    std::vector<FocusPoint> focus;
    if (!o.focus_at.empty()) {
        if (o.sliders.focal_plane)
            throw UsageError("--focus-at", "sets the focal plane: give it or --focal-plane, not both");
        focus = ParseFocusAt(o.focus_at);
    }
    if (!ParsePattern(o.output)) CheckOutputFile(o.output);  // a device or a pipe, before its kind
    const std::string format = CheckOutputKind(o.output);
    if (format != "openexr" && (!o.write.ocio.empty() || !o.write.output_colorspace.empty()) &&
        o.write.output_colorspace != "linear") {
        // Unknown colour spaces are found before any frame is read.
        float probe[3] = {0.18f, 0.18f, 0.18f};
        const std::string to = o.write.output_colorspace.empty() ? "sRGB" : o.write.output_colorspace;
        ConvertColour(probe, 1, 3, -1, "linear", to, o.write.ocio);
    }

    const auto in_pattern = ParsePattern(o.input), out_pattern = ParsePattern(o.output);
    const auto depth_pattern = ParsePattern(depth.file);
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
    auto depth_of = [&](int f) { return depth_pattern ? depth_pattern->Name(f) : depth.file; };

    // Outputs appear only whole (renamed into place), so one that exists is a
    // finished frame: a chunk run again after a crash renders only the rest.
    size_t skipped = 0;
    std::vector<int> todo = frames;
    if (o.skip_existing) {
        std::error_code ec;
        std::erase_if(todo, [&](int f) { return std::filesystem::exists(output_of(f), ec); });
        skipped = frames.size() - todo.size();
    }

    // The whole job is checked before any frame is read: every input is
    // there and a file (a frame missing from a range is found now, not after
    // the frames before it were written), and no output lands on an input
    // of this frame or another (by device and inode, so a hard link is the
    // input too). A frame that is there but damaged fails alone, later.
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (int f : frames)
        for (const std::string& in : {input_of(f), depth.file.empty() ? std::string() : depth_of(f)})
            if (!in.empty()) inputs.insert(FileIdentity(in));
    inputs.erase({0, 0});
    for (int f : todo) {
        CheckInputFile(input_of(f));
        if (!depth.file.empty()) CheckInputFile(depth_of(f));
    }
    for (int f : todo) {
        CheckOutputFile(output_of(f));
        if (inputs.count(FileIdentity(output_of(f))))
            throw Error(output_of(f), "the output would overwrite an input");
    }
    CheckFolderWritable(output_of(frames.front()));
    RemoveStaleTemporaries(FolderOf(output_of(frames.front())));
    if (!o.quiet && skipped > 0)
        std::fprintf(Err(), "%zu of %zu frames already rendered, skipped\n", skipped, frames.size());
    if (todo.empty()) return 0;

    auto read_frame = [&](int frame) {
        ReadOptions r = read;
        r.depth.file = depth_of(frame);
        return ReadFrame(input_of(frame), r);
    };

    // One session per worker of the run: the first made here, so that a
    // bad module or slider fails before any frame; the others, if the
    // thread budget runs several frames at once, when the run starts.
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.push_back(std::make_unique<Session>(module));
    SliderOptions sliders = o.sliders;
    if (!focus.empty()) {
        // The focal plane where the readout puts the points.
        std::string keys;
        for (const FocusPoint& p : focus) {
            const int frame = p.frame ? *p.frame : frames.front();
            const double d = DepthAt(*sessions.front(), read_frame(frame), p);
            std::printf("focus at %d,%d of %s: depth %.2f\n", p.x, p.y, Shown(input_of(frame)).c_str(), d);
            char value[64];
            std::snprintf(value, sizeof value, "%.17g", d);
            keys += (keys.empty() ? "" : ",") + (p.frame ? std::to_string(*p.frame) + ":" : std::string()) + value;
        }
        std::fflush(stdout);
        sliders.focal_plane = keys;
    }
    ApplySliders(*sessions.front(), sliders);
    const kvhost::RenderScale scale = ScaleOf(o.scale);

    Progress progress(int(todo.size()), o.quiet || frames.size() == 1);
    // Each warning once for the whole run.
    std::mutex said_mutex;
    std::set<std::string> said;
    auto warn = [&](const std::string& subject, const std::string& text) {
        std::lock_guard<std::mutex> lock(said_mutex);
        if (said.insert(text).second)
            std::fprintf(Err(), "defocara: warning: %s: %s\n", Shown(subject).c_str(), text.c_str());
    };
    const bool display = format != "openexr";
    FrameStages stages;
    stages.prepare = [&](int workers, int row_threads) {
        // Each session loads and sets up the module (a few milliseconds):
        // the ones the run adds are made side by side.
        const size_t first = sessions.size();
        if (sessions.size() < size_t(workers)) sessions.resize(size_t(workers));
        std::vector<std::exception_ptr> failed(sessions.size());
        std::vector<std::thread> makers;
        for (size_t i = first; i < sessions.size(); ++i)
            makers.emplace_back([&, i] {
                try {
                    auto s = std::make_unique<Session>(module);
                    ApplySliders(*s, sliders);
                    sessions[i] = std::move(s);
                } catch (...) {
                    failed[i] = std::current_exception();
                }
            });
        for (std::thread& t : makers) t.join();
        for (const std::exception_ptr& e : failed)
            if (e) std::rethrow_exception(e);
        for (auto& s : sessions) s->host().SetThreads(row_threads);
    };
    stages.read = [&](FrameJob& job) {
        const std::string in = input_of(job.frame);
        NamingFailures(in, [&] { job.input = read_frame(job.frame); });
        for (const std::string& w : job.input.warnings) warn(in, w);
        if (display && (job.input.more_than_colour || job.input.views.size() > 1))
            warn(output_of(job.frame), "this format holds the rendered colour only" +
                                           std::string(job.input.views.size() > 1 ? " of the first view" : "") +
                                           "; the input's other channels, views and parts are not written"
                                           " (write .exr to keep them)");
        if (display) job.input.views.resize(1);
        for (Picture& pic : job.input.views) {
            const size_t bad = ClearNonFinite(*pic.image, !o.keep_nonfinite);
            if (bad && !o.keep_nonfinite)
                std::fprintf(Err(), "defocara: warning: %s: %zu colour sample%s not finite, set to 0 "
                                    "(--keep-nonfinite passes them on)\n",
                             Shown(in).c_str(), bad, bad == 1 ? " was" : "s were");
            const int w = kvhost::ScaledLength(pic.image->width(), scale.x_num, scale.x_den);
            const int h = kvhost::ScaledLength(pic.image->height(), scale.y_num, scale.y_den);
            if (w <= 0 || h <= 0)
                throw Error(in, "at --scale " + o.scale + " the frame is " + std::to_string(w) + "x" +
                                    std::to_string(h) + " pixels: nothing to render");
        }
    };
    stages.render = [&](FrameJob& job) {
        Session& session = *sessions[size_t(job.worker)];
        for (Picture& pic : job.input.views) {
            std::string notice;
            const std::string subject =
                input_of(job.frame) + (pic.view.empty() ? std::string() : " (view " + pic.view + ")");
            NamingFailures(subject, [&] {
                job.output.push_back(session.RenderOnce(pic, scale, job.frame, subject, &notice));
            });
            if (!notice.empty()) warn(input_of(job.frame), notice);
        }
    };
    stages.write = [&](FrameJob& job) {
        // The file keeps its sample type, also when the effect worked at 8 bits.
        NamingFailures(output_of(job.frame), [&] { WriteFrame(output_of(job.frame), job.input, job.output, o.write); });
        job.output.clear();
    };
    // A frame of a sequence that fails is one line, and the others go on;
    // a single image fails as the command does.
    std::exception_ptr single_failure;
    stages.failed = [&](int frame, std::exception_ptr why) {
        if (!in_pattern) {
            single_failure = why;
            return;
        }
        try {
            std::rethrow_exception(why);
        } catch (const std::exception& e) {
            progress.FrameFailed(frame, e.what());
        } catch (...) {
            progress.FrameFailed(frame, "failed");
        }
    };
    const int failed = RunFrames(todo, stages, progress, output_of);
    if (single_failure) std::rethrow_exception(single_failure);
    progress.Finish();
    return failed > 0 ? kRuntimeFailure : 0;
}

}  // namespace

Subcommand AddRenderCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App* cmd = parent.add_subcommand("render", "Defocus one frame, or a sequence of frames");
    cmd->add_option("INPUT", o->input, "Input image; a sequence with #### or %04d in the name")->required();
    cmd->add_option("OUTPUT", o->output, "Output image (EXR, PNG, TIFF by extension)")->required();
    AddFrameOptions(cmd, o->read, o->depth_range);
    AddSliderOptions(cmd, o->sliders);
    cmd->add_option("--focus-at", o->focus_at,
                    "X,Y: the focal plane at the depth of that pixel of the first frame (as a click shows it); "
                    "FRAME:X,Y,FRAME:X,Y,... keyframes it");
    cmd->add_flag("--only-color", o->write.only_color, "Write just the rendered RGBA (of every view)");
    cmd->add_option("--output-bits", o->write.output_bits,
                    "Sample bits of a PNG or TIFF output (default: 8 from float input in PNG, else the input's)")
        ->check(CLI::IsMember({8, 16, 32}));
    cmd->add_option("--output-colorspace", o->write.output_colorspace,
                    "Colour space of an 8/16-bit output from linear input (default sRGB; linear keeps the values)");
    cmd->add_option("--ocio", o->write.ocio, "An OpenColorIO configuration for the output's colour conversion");
    cmd->add_option("--scale", o->scale, "Render scale, as a preview does")
        ->check(CLI::IsMember({"1", "1/2", "1/4"}))
        ->capture_default_str();
    cmd->add_option("--bits", o->read.bits, "Force the 8-bit or the 32-bit float path")->check(CLI::IsMember({8, 32}));
    cmd->add_option("--frames", o->frames, "Frames A-B of a sequence (default: the frames on disk)");
    cmd->add_flag("--keep-nonfinite", o->keep_nonfinite,
                  "Pass NaN and infinite colour samples on to the effect (by default they become 0)");
    cmd->add_flag("--skip-existing", o->skip_existing,
                  "Leave frames whose output exists as they are (outputs appear only when whole)");
    cmd->add_option("--threads", o->threads, "Threads to keep busy: render, read and write (0: every core)")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str();
    AddPngCompressionOption(cmd, o->write.png_compression);
    cmd->add_flag("-q,--quiet", o->quiet, "No progress (a failed frame is still one line)");
    AddMemoryOption(cmd);
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Render(*o, module); }};
}

}  // namespace dcli
