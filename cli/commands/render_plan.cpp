#include "cli/commands/render_plan.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "cli/base/error.h"
#include "cli/base/files.h"

namespace dcli {
namespace {

// Every input is there and a file, and no output lands on an input of this
// frame or another (by device and inode, so a hard link is the input too).
// A frame that is there but damaged fails alone, later.
// A frame the range names that is not on disk, found from one listing of
// the folder: a range of millions of frames fails at once, not after a
// look at every name.
void CheckOnDisk(const std::optional<FramePattern>& pattern, const std::vector<int>& frames) {
    if (!pattern) return;
    const std::vector<int> on_disk = FramesOnDisk(*pattern);
    for (int f : frames)
        if (!std::binary_search(on_disk.begin(), on_disk.end(), f)) throw Error(pattern->Name(f), "no such file");
}

// The same for a --frames range before its frames are listed (43 million
// ints, and their copies, took 410 MB to fail): the lowest frame of the
// runs whose file is not on disk, unless its output is there and
// `outputs` skips it. Walks each run against the folders' listings.
void CheckRangeOnDisk(const RenderPlan& plan, const std::vector<FrameRun>& runs, bool skip_existing) {
    const std::vector<int> outputs = skip_existing ? FramesOnDisk(*plan.output) : std::vector<int>();
    auto has = [](const std::vector<int>& sorted, int f) { return std::binary_search(sorted.begin(), sorted.end(), f); };
    for (const std::optional<FramePattern>& pattern : {plan.input, plan.depth}) {
        if (!pattern) continue;
        const std::vector<int> on_disk = FramesOnDisk(*pattern);
        std::optional<int> lowest;
        for (const FrameRun& r : runs)
            for (int64_t f = r.first; f <= r.last && (!lowest || f < *lowest); f += r.step)
                if (!has(on_disk, int(f)) && !has(outputs, int(f))) lowest = int(f);
        if (lowest) throw Error(pattern->Name(*lowest), "no such file");
    }
}

void CheckFiles(const RenderPlan& plan) {
    CheckOnDisk(plan.input, plan.todo);
    CheckOnDisk(plan.depth, plan.todo);
    const bool separate_depth = !plan.depth_name.empty();
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (int f : plan.frames)
        for (const std::string& in : {plan.InputOf(f), separate_depth ? plan.DepthOf(f) : std::string()})
            if (!in.empty()) inputs.insert(FileIdentity(in));
    inputs.erase({0, 0});
    for (int f : plan.todo) {
        CheckInputFile(plan.InputOf(f));
        if (separate_depth) CheckInputFile(plan.DepthOf(f));
    }
    for (int f : plan.todo) {
        CheckOutputFile(plan.OutputOf(f));
        if (inputs.count(FileIdentity(plan.OutputOf(f))))
            throw Error(plan.OutputOf(f), "the output would overwrite an input");
    }
}

// The holes in the frames found on disk, for the one warning a run gives;
// "" when there are none.
std::string GapsText(const std::vector<int>& frames) {
    int64_t count = 0;
    std::vector<std::pair<int, int>> runs = MissingFrames(frames, &count);
    if (runs.empty()) return "";
    constexpr size_t kShown = 20;  // a line, not a page
    const bool cut = runs.size() > kShown;
    if (cut) runs.resize(kShown);
    return (count == 1 ? "frame " : "frames ") + RunsText(runs) + (cut ? ",..." : "") +
           (count == 1 ? " is" : " are") + " not on disk (" + std::to_string(count) + " of " +
           std::to_string(frames.front()) + "-" + std::to_string(frames.back()) + "): the " +
           std::to_string(frames.size()) + " there are rendered (with --frames a missing frame is an error)";
}

}  // namespace

RenderPlan PlanRender(const RenderArgs& args, bool skip_existing) {
    RenderPlan plan;
    plan.input_name = args.input;
    plan.output_name = args.output;
    plan.depth_name = args.read.depth.file;
    plan.input = ParsePattern(args.input);
    plan.output = ParsePattern(args.output);
    plan.depth = ParsePattern(args.read.depth.file);
    if (bool(plan.input) != bool(plan.output))
        throw UsageError(plan.input ? args.output : args.input,
                         "a sequence needs a frame pattern (# or %04d) in both INPUT and OUTPUT");
    if (!plan.input && !args.frames.empty())
        throw UsageError("--frames", "INPUT and OUTPUT need a frame pattern (# or %04d)");
    plan.frames = {0};
    if (plan.input) {
        if (!args.frames.empty()) CheckRangeOnDisk(plan, ParseFrameRuns("--frames", args.frames), skip_existing);
        plan.frames = args.frames.empty() ? FramesOnDisk(*plan.input) : ParseFrameRange("--frames", args.frames);
        if (plan.frames.empty()) throw NoFramesOnDisk(args.input, *plan.input);
        if (args.frames.empty()) plan.gaps = GapsText(plan.frames);
    }
    plan.todo = plan.frames;
    if (skip_existing) {
        std::error_code ec;
        std::erase_if(plan.todo, [&](int f) { return std::filesystem::exists(plan.OutputOf(f), ec); });
    }
    CheckFiles(plan);
    CheckFolderWritable(plan.OutputOf(plan.frames.front()));
    return plan;
}

}  // namespace dcli
