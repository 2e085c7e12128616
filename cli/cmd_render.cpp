// defocara render: one frame or a sequence, read, defocused and written
// while the next frames are read and the last ones written.
#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>

#include "cli/commands.h"
#include "cli/error.h"
#include "cli/files.h"
#include "cli/nonfinite.h"
#include "cli/image_io.h"
#include "cli/options.h"
#include "cli/sequence.h"
#include "cli/session.h"

namespace dcli {
namespace {

struct RenderOptions {
    std::string input, output;
    DepthOptions depth;
    std::string depth_range, frames, scale = "1";
    int bits = 0, threads = 0;
    bool quiet = false, keep_nonfinite = false, skip_existing = false;
    SliderOptions sliders;
};

int Render(const RenderOptions& o, const std::string& module) {
    CheckSliderSyntax(o.sliders);
    DepthOptions depth = o.depth;
    ParseDepthRange(depth, o.depth_range);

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
    for (int f : frames) {
        CheckInputFile(input_of(f));
        inputs.insert(FileIdentity(input_of(f)));
        if (!o.depth.file.empty()) {
            CheckInputFile(depth_of(f));
            inputs.insert(FileIdentity(depth_of(f)));
        }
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

    Session session(module);
    session.host().SetThreads(o.threads);
    if (o.threads > 0) {
        // The image library's own pools (decoding, EXR compression) stay within the share too.
        OIIO::attribute("threads", o.threads);
        OIIO::attribute("exr_threads", o.threads);
    }
    ApplySliders(session, o.sliders);
    const kvhost::RenderScale scale = ScaleOf(o.scale);

    Progress progress(int(todo.size()), o.quiet || frames.size() == 1);
    bool warned = false;
    FrameStages stages;
    stages.read = [&](FrameJob& job) {
        DepthOptions d = depth;
        d.file = depth_of(job.frame);
        const std::string in = input_of(job.frame);
        NamingFailures(in, [&] { job.picture = ReadPicture(in, d, o.bits); });
        if (const size_t bad = ClearNonFinite(*job.picture.image, !o.keep_nonfinite); bad && !o.keep_nonfinite)
            std::fprintf(Err(), "defocara: warning: %s: %zu colour sample%s not finite, set to 0 "
                                "(--keep-nonfinite passes them on)\n",
                         Shown(in).c_str(), bad, bad == 1 ? " was" : "s were");
        const int w = kvhost::ScaledLength(job.picture.image->width(), scale.x_num, scale.x_den);
        const int h = kvhost::ScaledLength(job.picture.image->height(), scale.y_num, scale.y_den);
        if (w <= 0 || h <= 0)
            throw Error(in, "at --scale " + o.scale + " the frame is " + std::to_string(w) + "x" +
                                std::to_string(h) + " pixels: nothing to render");
    };
    stages.render = [&](FrameJob& job) {
        std::string notice;
        NamingFailures(input_of(job.frame), [&] {
            job.output = session.Render(job.picture, scale, job.frame, input_of(job.frame), &notice);
        });
        if (!notice.empty() && !warned) {
            std::fprintf(Err(), "defocara: warning: %s: %s\n", Shown(input_of(job.frame)).c_str(), notice.c_str());
            warned = true;
        }
        job.picture.image.reset();
        job.picture.depth.clear();
    };
    stages.write = [&](FrameJob& job) {
        // The file keeps its sample type, also when the effect worked at 8 bits.
        NamingFailures(output_of(job.frame), [&] {
            WritePicture(output_of(job.frame), *job.output, job.picture.has_alpha, job.picture.type);
        });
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
    AddDepthOptions(cmd, o->depth, o->depth_range);
    AddSliderOptions(cmd, o->sliders);
    cmd->add_option("--scale", o->scale, "Render scale, as a preview does")
        ->check(CLI::IsMember({"1", "1/2", "1/4"}))
        ->capture_default_str();
    cmd->add_option("--bits", o->bits, "Force the 8-bit or the 32-bit float path")->check(CLI::IsMember({8, 32}));
    cmd->add_option("--frames", o->frames, "Frames A-B of a sequence (default: the frames on disk)");
    cmd->add_flag("--keep-nonfinite", o->keep_nonfinite,
                  "Pass NaN and infinite colour samples on to the effect (by default they become 0)");
    cmd->add_flag("--skip-existing", o->skip_existing,
                  "Leave frames whose output exists as they are (outputs appear only when whole)");
    cmd->add_option("--threads", o->threads, "Threads to render, read and write on (0: every core)")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str();
    cmd->add_flag("-q,--quiet", o->quiet, "No progress (a failed frame is still one line)");
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Render(*o, module); }};
}

}  // namespace dcli
