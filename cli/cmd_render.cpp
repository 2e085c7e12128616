// defocara render: one frame or a sequence, read, defocused and written
// while the next frames are read and the last ones written.
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "cli/commands.h"
#include "cli/error.h"
#include "cli/image_io.h"
#include "cli/options.h"
#include "cli/sequence.h"
#include "cli/session.h"
#include "cli/threads.h"

namespace dcli {
namespace {

struct RenderOptions {
    std::string input, output;
    DepthOptions depth;
    std::string depth_range, frames, scale = "1";
    int bits = 0, threads = 0;
    bool quiet = false;
    SliderOptions sliders;
    RasterWriteOptions writing;
};

int Render(const RenderOptions& o, const std::string& module) {
    CheckSliderSyntax(o.sliders);
    SetThreadBudget(o.threads);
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
    CheckOutputKind(output_of(frames.front()));

    // One session per worker of the run: the first made here, so that a
    // bad module or slider fails before any frame; the others, if the
    // thread budget runs several frames at once, when the run starts.
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.push_back(std::make_unique<Session>(module));
    ApplySliders(*sessions.front(), o.sliders);
    const kvhost::RenderScale scale = ScaleOf(o.scale);

    Progress progress(int(frames.size()), o.quiet || frames.size() == 1);
    std::atomic<bool> warned{false};
    FrameStages stages;
    stages.prepare = [&](int workers, int row_threads) {
        while (int(sessions.size()) < workers) {
            sessions.push_back(std::make_unique<Session>(module));
            ApplySliders(*sessions.back(), o.sliders);
        }
        for (auto& s : sessions) s->host().SetThreads(row_threads);
    };
    stages.read = [&](FrameJob& job) {
        DepthOptions d = depth;
        d.file = depth_of(job.frame);
        job.picture = ReadPicture(input_of(job.frame), d, o.bits);
    };
    stages.render = [&](FrameJob& job) {
        std::string notice;
        Session& session = *sessions[size_t(job.worker)];
        job.output = session.Render(job.picture, scale, job.frame, input_of(job.frame), &notice);
        if (!notice.empty() && !warned.exchange(true))
            std::fprintf(Err(), "defocara: warning: %s: %s\n", input_of(job.frame).c_str(), notice.c_str());
        job.picture.image.reset();
        job.picture.depth.clear();
    };
    stages.write = [&](FrameJob& job) {
        // The file keeps its sample type, also when the effect worked at 8 bits.
        WritePicture(output_of(job.frame), *job.output, job.picture.has_alpha, job.picture.type, nullptr,
                     o.writing);
        job.output.reset();
    };
    RunFrames(frames, stages, progress, output_of);
    progress.Finish();
    return 0;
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
    cmd->add_option("--threads", o->threads, "Threads to keep busy (0: every core)")
        ->check(CLI::Range(0, 4096))
        ->capture_default_str();
    cmd->add_option("--frames", o->frames, "Frames A-B of a sequence (default: the frames on disk)");
    AddPngCompressionOption(cmd, o->writing);
    cmd->add_flag("-q,--quiet", o->quiet, "No progress");
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Render(*o, module); }};
}

}  // namespace dcli
