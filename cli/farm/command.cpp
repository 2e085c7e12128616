// defocara farm submit|status|retry: a shot as a Slurm job array, one task
// per chunk of frames, each task the render command on its chunk with
// --skip-existing. The scheduler queues, places and retries; this writes
// the batch script, submits it, and reads back the scheduler and the disk.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/base/memory.h"
#include "cli/base/self_path.h"
#include "cli/farm/record.h"
#include "cli/farm/script.h"
#include "cli/farm/slurm.h"
#include "cli/farm/status.h"
#include "cli/farm/survey.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/options.h"
#include "cli/run/render_args.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// CLI11 fills this while it parses the submit line. An empty string or a max_running of 0 means
// the option was not given. A chunk of 0 does not get past parsing, as --chunk is required and
// checked to be 1 or more.
struct SubmitOptions {
    RenderArgs render;  // handed on to each task's render (its --frames are the task's chunk)
    std::string frames, partition, time, mem, account, qos, constraint;
    std::vector<std::string> sbatch_args;
    int chunk = 0, max_running = 0, cpus_per_task = 1;
    bool dry_run = false, wait = false, allow_local = false;
};

// A count of 1 or more ("0" would be no frames per task, or no task at once).
const CLI::Validator& PositiveCount() {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the message
    // to show, so the lambda returns its complaint instead of throwing.
    static const CLI::Validator v(
        [](const std::string& text) {
            // from_chars skips no leading blanks and stops at the first character that does not
            // belong to the number, so the end is compared too: "12x" gives n = 12 with one
            // character left over and is refused. A number too large for an int sets ec.
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec == std::errc() && end == text.data() + text.size() && n >= 1) return std::string();
            return (text.empty() ? std::string("an empty value") : "\"" + OneLine(text) + "\"") +
                   " is not a whole number from 1 to " + std::to_string(INT_MAX);
        },
        "", "1 or more");
    return v;
}

void CheckSeenByEveryNode(const std::string& path, bool allow_local) {
    // An empty reason means nothing speaks against the path; otherwise the reason opens the error
    // message.
    const std::string why = farm::NodeLocalReason(path);
    if (why.empty() || allow_local) return;
    throw UsageError(path, why + ": the cluster's nodes would not see it. Put the shot and the command on "
                                 "storage every node mounts (or give --allow-local-paths when all the nodes "
                                 "share this machine's, as on a one-machine cluster)");
}

// The shot's record before it is submitted: its frames, chunks and folder.
// A chunk or a limit larger than the shot is the whole shot.
farm::Job JobFor(const SubmitOptions& o, const std::string& output, const FrameRun& frames) {
    farm::Job job;
    job.output = output;
    job.first = frames.first;
    job.last = frames.last;
    job.chunk = std::min(o.chunk, job.last - job.first + 1);
    job.max_running = std::min(o.max_running, job.Chunks());
    job.folder = farm::FolderFor(job.output);
    if (job.Chunks() > farm::kMaxTasks)
        throw UsageError("--chunk", std::to_string(job.Chunks()) + " tasks of " + std::to_string(job.chunk) +
                                        " frames, more than a job array holds (" + std::to_string(farm::kMaxTasks) +
                                        "): give a larger --chunk");
    return job;
}

// Every input frame the tasks will read is on disk: those whose output is
// not there yet (the tasks skip the others), from one listing of each
// folder; the depth sequence's too.
// The shot's frames are walked against the listings, never listed
// themselves (the whole of the host's time range took 577 MB to fail).
void CheckInputsOnDisk(const farm::Job& job, const RenderArgs& render) {
    const std::vector<int> done = FramesOnDisk(ParsePattern(job.output).value());
    auto has = [](const std::vector<int>& sorted, int f) { return std::binary_search(sorted.begin(), sorted.end(), f); };
    bool any_todo = false;
    for (int64_t f = job.first; f <= job.last && !any_todo; ++f) any_todo = !has(done, int(f));
    for (const std::string& name : {render.input, render.read.depth.file}) {
        const std::optional<FramePattern> pattern = ParsePattern(name);
        if (!pattern) {
            if (!name.empty() && any_todo) CheckInputFile(name);
            continue;
        }
        const std::vector<int> on_disk = FramesOnDisk(*pattern);
        for (int64_t f = job.first; f <= job.last; ++f)
            if (!has(done, int(f)) && !has(on_disk, int(f))) throw Error(pattern->Name(int(f)), "no such file");
    }
}

// What every task needs is there and seen by every node: the module, the
// command, the inputs and the folders written to.
void CheckWhatTheTasksNeed(const SubmitOptions& o, const farm::Job& job, const RenderArgs& render,
                           const std::string& program) {
    const std::string& input = render.input;
    const std::string& module = render.module;
    // The overload that takes an error code makes is_regular_file answer false for a path that
    // cannot be examined, so this too ends in the message below instead of a filesystem exception.
    std::error_code ec;
    if (!fs::is_regular_file(module, ec)) throw Error(module, "no such module");
    CheckFolderWritable(ParsePattern(job.output)->Name(job.first));
    // Both patterns are filled with the same frame number and compared as canonical paths, so that
    // two spellings of one file still match. The error names the output as the user typed it, not
    // the absolute path used for the test.
    if (CanonicalPath(ParsePattern(input)->Name(job.first)) == CanonicalPath(ParsePattern(job.output)->Name(job.first)))
        throw Error(o.render.output, "the output would overwrite an input");
    for (const std::string& path : {input, job.output, job.folder, module, program})
        CheckSeenByEveryNode(path, o.allow_local);
    // Both of these are optional, and an empty name is skipped rather than tested as a path.
    for (const std::string& path : {render.read.depth.file, render.write.ocio})
        if (!path.empty()) CheckSeenByEveryNode(path, o.allow_local);
    CheckInputsOnDisk(job, render);
}

// The memory Slurm gives each task by --mem, by the command's one rule for
// sizes; 0 for none given.
uint64_t TaskMemory(const std::string& mem) { return mem.empty() ? 0 : ParseMemorySize("--mem", mem); }

std::string ScriptFor(const SubmitOptions& o, const farm::Job& job, const RenderArgs& render,
                      const std::string& program) {
    farm::ScriptOptions so;
    so.render = RenderArgv(program, render);
    // A task's render keeps to the memory it was given as it keeps to its
    // control group's by default, also where Slurm counts --mem without a
    // cgroup and ends a task over it.
    if (const uint64_t mem = TaskMemory(o.mem))
        so.render.push_back("--max-memory=" + SizeArgument(DefaultMemoryLimit(UINT64_MAX, mem)));
    so.name = "defocara-" + fs::path(job.folder).stem().string();
    for (char& c : so.name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    so.partition = o.partition;
    so.time = o.time;
    so.mem = o.mem;
    so.account = o.account;
    so.qos = o.qos;
    so.constraint = o.constraint;
    so.sbatch_args = o.sbatch_args;
    so.cpus_per_task = o.cpus_per_task;
    return farm::BatchScript(job, so);
}

// The record's folder with the batch script in it; a shot still being
// rendered is not submitted a second time.
void WriteScript(const farm::Job& job, const std::string& script) {
    std::error_code ec;
    // symlink_status does not follow a link, so a job.json that is a dangling link still counts as
    // present. Load then refuses it, and a damaged record stops the submission here in the same
    // way instead of being replaced.
    if (fs::exists(fs::symlink_status(fs::path(job.folder) / "job.json", ec))) {
        const farm::Job earlier = farm::Load(job.folder);
        if (farm::Active(farm::Survey(earlier)))
            throw Error(job.folder, "job " + earlier.attempts.back().job +
                                        " still has tasks pending or running on these outputs (wait for it, or "
                                        "scancel it first)");
    }
    // A folder that is already there is no error: create_directories then returns false and leaves
    // ec clear, so a shot can be submitted again into its old folder.
    fs::create_directories(job.folder, ec);
    if (ec) throw Error(job.folder, "cannot make the folder: " + ec.message());
    // An earlier script is overwritten. The explicit flush below brings out a failed write, which
    // the stream's destructor would swallow.
    std::ofstream f(job.Script(), std::ios::trunc);
    f << script;
    if (!f.flush()) throw Error(job.Script(), "cannot be written");
}

// The shot's frames: --frames, else those on disk, as render takes them;
// one run of frames either way (a job is cut into chunks of one run: steps
// and lists are the render's, not the farm's).
FrameRun ShotFrames(const SubmitOptions& o, const FramePattern& input) {
    if (!o.frames.empty()) {
        const std::vector<FrameRun> runs = ParseFrameRuns("--frames", o.frames);
        if (runs.size() == 1 && runs[0].step == 1) return runs[0];  // not listed: it may be 43 million frames
        const std::vector<int> frames = ParseFrameRange("--frames", o.frames);
        if (frames.back() - frames.front() + 1 != int(frames.size()))
            throw UsageError("--frames", "\"" + o.frames + "\": a shot on the farm is one range A-B (steps and lists "
                                         "are render's)");
        return {frames.front(), frames.back(), 1};
    }
    const std::vector<int> frames = FramesOnDisk(input);
    if (frames.empty()) throw NoFramesOnDisk(o.render.input, input);
    int64_t missing = 0;
    if (const auto holes = MissingFrames(frames, &missing); !holes.empty())
        throw Error(o.render.input, "the frames on disk, " + RunsText({{frames.front(), frames.back()}}) +
                                        ", have holes (" + RunsText(holes) +
                                        "): a shot on the farm is one range; --frames A-B picks one without them");
    return {frames.front(), frames.back(), 1};
}

int Submit(SubmitOptions o, const std::string& module_option) {
    TakeNamedFrames({&o.render.input, &o.render.output, &o.render.read.depth.file}, o.frames);
    CheckSliderSyntax(o.render.sliders);
    DepthOptions depth = o.render.read.depth;
    ParseDepthRange(depth, o.render.depth_range);
    const auto in_pattern = ParsePattern(o.render.input), out_pattern = ParsePattern(o.render.output);
    if (!in_pattern || !out_pattern)
        throw UsageError(in_pattern ? o.render.output : o.render.input,
                         "a shot needs a frame pattern (# or %04d) in both INPUT and OUTPUT");
    const FrameRun frames = ShotFrames(o, *in_pattern);

    RenderArgs render = o.render;
    render.module = module_option;
    render = WithAbsolutePaths(render);
    farm::Job job = JobFor(o, render.output, frames);
    const std::string& program = SelfPath();
    if (program.empty()) throw Error("/proc/self/exe", "cannot tell where this command lives");
    const std::string script = ScriptFor(o, job, render, program);
    CheckWhatTheTasksNeed(o, job, render, program);
    if (o.dry_run) {
        std::printf("%s", script.c_str());
        return 0;
    }
    const farm::Cluster& cluster = farm::ThisCluster();
    if (job.Chunks() > cluster.max_array_size)
        throw UsageError("--chunk", std::to_string(job.Chunks()) + " tasks, more than cluster " + cluster.name +
                                        " takes in a job array (its MaxArraySize is " +
                                        std::to_string(cluster.max_array_size) + "): give a larger --chunk");

    WriteScript(job, script);
    const farm::Attempt attempt = farm::Submit(job, {});
    job.attempts = {attempt};
    farm::Save(job);
    farm::Remember(attempt.cluster, attempt.job, job.folder);
    std::printf("%s\n", attempt.job.c_str());
    std::fflush(stdout);
    // For people, beside the bare id a script reads.
    std::fprintf(StdErr(), "defocara: job %s: frames %d-%d of %s in %d task%s of %d frames; defocara farm status %s "
                           "follows it\n",
                 attempt.job.c_str(), job.first, job.last, Shown(render.output).c_str(), job.Chunks(),
                 job.Chunks() == 1 ? "" : "s", job.chunk, attempt.job.c_str());
    return o.wait ? farm::Follow(job.folder) : 0;
}

// A job id is looked up under this machine's cluster; a folder needs no cluster.
std::string FolderOf(const std::string& which) {
    return farm::FindFolder(which, farm::IsJobId(which) ? farm::ThisCluster().name : "");
}

// With --wait the status comes from Follow; otherwise the job is surveyed once, printed and turned
// into an exit status.
int Status(const std::string& which, bool wait) {
    const std::string folder = FolderOf(which);
    if (wait) return farm::Follow(folder);
    const farm::Job job = farm::Load(folder);
    const std::vector<farm::ChunkState> chunks = farm::Survey(job);
    farm::PrintStatus(job, chunks);
    return farm::ExitStatus(chunks);
}

int Retry(const std::string& which, bool wait) {
    const std::string folder = FolderOf(which);
    farm::Job job = farm::Load(folder);
    const std::vector<farm::ChunkState> chunks = farm::Survey(job);
    std::vector<int> again;
    for (const farm::ChunkState& c : chunks)
        if (c.Unfinished()) again.push_back(c.task);
    if (again.empty()) {
        std::fprintf(StdErr(), "nothing to retry: %s\n", farm::ProgressLine(job, chunks).c_str());
        return wait ? farm::Follow(folder) : 0;
    }
    if (!farm::RoomForAttempt(job, again.size()))
        throw Error(folder, "retried " + std::to_string(job.attempts.size() - 1) +
                                " times already, as often as a record keeps: submit the shot anew (its finished "
                                "frames are skipped)");
    const farm::Attempt attempt = farm::Submit(job, again);
    job.attempts.push_back(attempt);
    farm::Save(job);
    farm::Remember(attempt.cluster, attempt.job, folder);
    std::printf("%s\n", attempt.job.c_str());
    std::fflush(stdout);
    std::fprintf(StdErr(), "defocara: job %s: task%s %s of job %s again; defocara farm status %s follows them\n",
                 attempt.job.c_str(), again.size() == 1 ? "" : "s", farm::Ranges(again).c_str(),
                 job.attempts.front().job.c_str(), attempt.job.c_str());
    return wait ? farm::Follow(folder) : 0;
}

}  // namespace

Subcommand AddFarmCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<SubmitOptions>();
    auto which = std::make_shared<std::string>();
    auto wait = std::make_shared<bool>(false);
    CLI::App* farm = parent.add_subcommand("farm", "Render a shot as a Slurm job array: submit, status, retry");
    farm->require_subcommand(1);

    CLI::App* submit = farm->add_subcommand("submit", "Split a shot into chunks and submit one array task per chunk");
    submit->add_option("INPUT", o->render.input, "Input sequence, with a frame pattern (# or %04d) in the name")
        ->required()
        ->check(NonEmpty());
    submit->add_option("OUTPUT", o->render.output, "Output sequence")->required()->check(NonEmpty());
    submit->add_option("--frames", o->frames,
                       "The shot's frames A-B (default: the frames on disk, which must have no holes)")
        ->check(NonEmpty());
    submit->add_option("--chunk", o->chunk, "Frames per task")->required()->check(PositiveCount());
    submit->add_option("--max-running", o->max_running, "Tasks running at once (default: as many as fit)")
        ->check(PositiveCount());
    const std::pair<const char*, std::string SubmitOptions::*> passed[] = {
        {"--partition", &SubmitOptions::partition}, {"--time", &SubmitOptions::time},
        {"--mem", &SubmitOptions::mem},             {"--account", &SubmitOptions::account},
        {"--qos", &SubmitOptions::qos},             {"--constraint", &SubmitOptions::constraint}};
    const char* const said[] = {"The partition to run in (default: the cluster's)",
                                "Time limit of each task, e.g. 1:00:00",
                                "Memory of each task, e.g. 8G or 1.5G (as --max-memory: a unit always)",
                                "The account the tasks are charged to",
                                "The quality of service of the tasks",
                                "The node features the tasks need, e.g. avx2&ssd"};
    for (size_t i = 0; i < std::size(passed); ++i)
        submit->add_option(passed[i].first, (*o).*passed[i].second, said[i])->check(NonEmpty());
    submit->add_option("--sbatch-arg", o->sbatch_args,
                       "One more of sbatch's long options for every task, as --sbatch-arg=--name=VALUE (repeatable)")
        ->type_name("--NAME[=VALUE]")
        ->check(NonEmpty())
        ->allow_extra_args(false);
    submit->add_option("--cpus-per-task", o->cpus_per_task, "CPUs of each task, and the threads its render uses")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    submit->add_flag("--dry-run", o->dry_run, "Print the batch script; submit nothing");
    submit->add_flag("--wait", o->wait, "Follow the job until it ends (status 0: every frame done)");
    submit->add_flag("--allow-local-paths", o->allow_local,
                     "Accept paths under /tmp and the like (only where every node shares this machine's)");
    AddRenderArgs(submit, o->render);
    AddModuleOption(submit, module);

    CLI::App* status = farm->add_subcommand(
        "status", "Frames done and tasks pending, running or failed (status 0: all done, 1: failed, 3: running)");
    CLI::App* retry = farm->add_subcommand("retry", "Submit again the tasks that failed or were cancelled");
    for (CLI::App* cmd : {status, retry}) {
        cmd->add_option("JOB", *which, "The job id farm submit printed (or of a retry), or the job's folder")
            ->required()
            ->check(NonEmpty());
        cmd->add_flag("--wait", *wait, "Follow the job until it ends (status 0: every frame done, 1: some failed)");
    }

    return {farm, [=, &module] {
                if (submit->parsed()) return Submit(*o, module);
                if (status->parsed()) return Status(*which, *wait);
                return Retry(*which, *wait);
            }};
}

}  // namespace dcli
