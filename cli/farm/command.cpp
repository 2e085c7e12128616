// defocara farm submit|status|retry: a shot as a Slurm job array, one task
// per chunk of frames, each task the render command on its chunk with
// --skip-existing. The scheduler queues, places and retries; this writes
// the batch script, submits it, and reads back the scheduler and the disk.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/base/self_path.h"
#include "cli/farm/slurm.h"
#include "cli/frames/frame.h"
#include "cli/run/options.h"
#include "cli/run/render_args.h"
#include "cli/run/frame_pattern.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

struct SubmitOptions {
    RenderArgs render;  // handed on to each task's render (its --frames are the task's chunk)
    std::string frames, partition, time;
    int chunk = 0, max_running = 0, cpus_per_task = 1;
    bool dry_run = false, wait = false, allow_local = false;
};

void CheckSeenByEveryNode(const std::string& path, bool allow_local) {
    const std::string why = farm::NodeLocalReason(path);
    if (why.empty() || allow_local) return;
    throw UsageError(path, why + ": the cluster's nodes would not see it. Put the shot and the command on "
                                 "storage every node mounts (or give --allow-local-paths when all the nodes "
                                 "share this machine's, as on a one-machine cluster)");
}

std::string ProgressLine(const farm::Job& job, const std::vector<farm::ChunkState>& chunks) {
    int frames_done = 0, counts[4] = {0, 0, 0, 0};
    for (const farm::ChunkState& c : chunks) {
        frames_done += (c.last - c.first + 1) - int(c.missing.size());
        ++counts[c.kind];
    }
    char line[256];
    std::snprintf(line, sizeof line, "%d of %d frames done; tasks: %d pending, %d running, %d failed, %d done",
                  frames_done, job.last - job.first + 1, counts[farm::ChunkState::kPending],
                  counts[farm::ChunkState::kRunning], counts[farm::ChunkState::kFailed],
                  counts[farm::ChunkState::kDone]);
    return line;
}

bool Active(const std::vector<farm::ChunkState>& chunks) {
    for (const farm::ChunkState& c : chunks)
        if (c.kind == farm::ChunkState::kPending || c.kind == farm::ChunkState::kRunning) return true;
    return false;
}

void PrintStatus(const farm::Job& job, const std::vector<farm::ChunkState>& chunks) {
    std::printf("job %s: frames %d-%d of %s, %d tasks of %d frames; record and logs in %s\n",
                job.attempts.empty() ? "(none)" : job.attempts.front().job.c_str(), job.first, job.last,
                job.output.c_str(), job.Chunks(), job.chunk, job.folder.c_str());
    for (size_t i = 1; i < job.attempts.size(); ++i) {
        std::printf("retried as job %s: tasks %s\n", job.attempts[i].job.c_str(),
                    farm::Ranges(job.attempts[i].chunks).c_str());
    }
    for (const farm::ChunkState& c : chunks) {
        const int n = c.last - c.first + 1;
        char frames[64];
        std::snprintf(frames, sizeof frames, "%d-%d", c.first, c.last);
        std::printf("task %-3d frames %-11s %-10s %d of %d frames", c.task, frames, c.Word().c_str(),
                    n - int(c.missing.size()), n);
        if (c.kind == farm::ChunkState::kFailed) {
            std::printf("; missing %s", farm::Ranges(c.missing).c_str());
            if (!c.job.empty()) std::printf("; log %s", job.Log(c.job, c.task).c_str());
        }
        std::printf("\n");
        for (const std::string& line : c.failures) std::printf("    %s\n", line.c_str());
    }
    std::printf("%s\n", ProgressLine(job, chunks).c_str());
    std::fflush(stdout);
}

// Follows the job until no task is pending or running: a progress line on
// standard error whenever it changes, then the status. 0 when every frame
// is on disk.
int Follow(const std::string& folder) {
    std::string last;
    for (;;) {
        const farm::Job job = farm::Load(folder);
        const std::vector<farm::ChunkState> chunks = farm::Survey(job);
        const std::string line = ProgressLine(job, chunks);
        if (line != last) std::fprintf(StdErr(), "%s\n", line.c_str());
        last = line;
        if (!Active(chunks)) {
            PrintStatus(job, chunks);
            for (const farm::ChunkState& c : chunks)
                if (!c.missing.empty()) return kRuntimeFailure;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// The shot's record before it is submitted: its frames, chunks and folder.
farm::Job JobFor(const SubmitOptions& o, const std::string& output, const std::vector<int>& frames) {
    farm::Job job;
    job.output = output;
    job.first = frames.front();
    job.last = frames.back();
    job.chunk = o.chunk;
    job.max_running = o.max_running;
    job.folder = farm::FolderFor(job.output);
    return job;
}

// What every task needs is there and seen by every node: the module, the
// command, the inputs and the folders written to.
void CheckWhatTheTasksNeed(const SubmitOptions& o, const farm::Job& job, const RenderArgs& render,
                           const std::string& program) {
    const std::string& input = render.input;
    const std::string& module = render.module;
    std::error_code ec;
    if (!fs::is_regular_file(module, ec)) throw Error(module, "no such module");
    CheckFolderWritable(ParsePattern(job.output)->Name(job.first));
    if (CanonicalPath(ParsePattern(input)->Name(job.first)) == CanonicalPath(ParsePattern(job.output)->Name(job.first)))
        throw Error(o.render.output, "the output would overwrite an input");
    for (const std::string& path : {input, job.output, job.folder, module, program})
        CheckSeenByEveryNode(path, o.allow_local);
    for (const std::string& path : {render.read.depth.file, render.write.ocio})
        if (!path.empty()) CheckSeenByEveryNode(path, o.allow_local);
}

std::string ScriptFor(const SubmitOptions& o, const farm::Job& job, const RenderArgs& render,
                      const std::string& program) {
    farm::ScriptOptions so;
    so.render = RenderArgv(program, render);
    so.name = "defocara-" + fs::path(job.folder).stem().string();
    for (char& c : so.name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    so.partition = o.partition;
    so.time = o.time;
    so.cpus_per_task = o.cpus_per_task;
    return farm::BatchScript(job, so);
}

// The record's folder with the batch script in it; a shot still being
// rendered is not submitted a second time.
void WriteScript(const farm::Job& job, const std::string& script) {
    std::error_code ec;
    if (fs::exists(fs::path(job.folder) / "job.json", ec)) {
        const farm::Job earlier = farm::Load(job.folder);
        if (Active(farm::Survey(earlier)))
            throw Error(job.folder, "job " + earlier.attempts.back().job +
                                        " still has tasks pending or running on these outputs (wait for it, or "
                                        "scancel it first)");
    }
    fs::create_directories(job.folder, ec);
    if (ec) throw Error(job.folder, "cannot make the folder: " + ec.message());
    std::ofstream f(job.Script(), std::ios::trunc);
    f << script;
    if (!f.flush()) throw Error(job.Script(), "cannot be written");
}

int Submit(const SubmitOptions& o, const std::string& module_option) {
    CheckSliderSyntax(o.render.sliders);
    DepthOptions depth = o.render.read.depth;
    ParseDepthRange(depth, o.render.depth_range);
    const auto in_pattern = ParsePattern(o.render.input), out_pattern = ParsePattern(o.render.output);
    if (!in_pattern || !out_pattern)
        throw UsageError(in_pattern ? o.render.output : o.render.input,
                         "a shot needs a frame pattern (#### or %04d) in both INPUT and OUTPUT");
    const std::vector<int> frames = ParseFrameRange("--frames", o.frames);

    RenderArgs render = o.render;
    render.module = module_option;
    render = WithAbsolutePaths(render);
    farm::Job job = JobFor(o, render.output, frames);
    const std::string& program = SelfPath();
    if (program.empty()) throw Error("/proc/self/exe", "cannot tell where this command lives");
    CheckWhatTheTasksNeed(o, job, render, program);
    const std::string script = ScriptFor(o, job, render, program);
    if (o.dry_run) {
        std::printf("%s", script.c_str());
        return 0;
    }

    WriteScript(job, script);
    const std::string id = farm::Submit(job, {});
    std::vector<int> all;
    for (int t = 0; t < job.Chunks(); ++t) all.push_back(t);
    job.attempts = {{id, all}};
    farm::Save(job);
    farm::Remember(id, job.folder);
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
    return o.wait ? Follow(job.folder) : 0;
}

int Status(const std::string& which, bool wait) {
    const std::string folder = farm::FindFolder(which);
    if (wait) return Follow(folder);
    const farm::Job job = farm::Load(folder);
    PrintStatus(job, farm::Survey(job));
    return 0;
}

int Retry(const std::string& which, bool wait) {
    const std::string folder = farm::FindFolder(which);
    farm::Job job = farm::Load(folder);
    const std::vector<farm::ChunkState> chunks = farm::Survey(job);
    std::vector<int> again;
    for (const farm::ChunkState& c : chunks)
        if (c.kind == farm::ChunkState::kFailed) again.push_back(c.task);
    if (again.empty()) {
        std::fprintf(StdErr(), "nothing to retry: %s\n", ProgressLine(job, chunks).c_str());
        return wait ? Follow(folder) : 0;
    }
    const std::string id = farm::Submit(job, again);
    job.attempts.push_back({id, again});
    farm::Save(job);
    farm::Remember(id, folder);
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
    return wait ? Follow(folder) : 0;
}

}  // namespace

Subcommand AddFarmCommand(CLI::App& parent, std::string& module) {
    auto o = std::make_shared<SubmitOptions>();
    auto which = std::make_shared<std::string>();
    auto wait = std::make_shared<bool>(false);
    CLI::App* farm = parent.add_subcommand("farm", "Render a shot as a Slurm job array: submit, status, retry");
    farm->require_subcommand(1);

    CLI::App* submit = farm->add_subcommand("submit", "Split a shot into chunks and submit one array task per chunk");
    submit->add_option("INPUT", o->render.input, "Input sequence, with #### or %04d in the name")->required();
    submit->add_option("OUTPUT", o->render.output, "Output sequence")->required();
    submit->add_option("--frames", o->frames, "The shot's frames A-B")->required();
    submit->add_option("--chunk", o->chunk, "Frames per task")->required()->check(CLI::PositiveNumber);
    submit->add_option("--max-running", o->max_running, "Tasks running at once (default: as many as fit)")
        ->check(CLI::PositiveNumber);
    submit->add_option("--partition", o->partition, "The partition to run in (default: the cluster's)");
    submit->add_option("--time", o->time, "Time limit of each task, e.g. 1:00:00");
    submit->add_option("--cpus-per-task", o->cpus_per_task, "CPUs of each task, and the threads its render uses")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    submit->add_flag("--dry-run", o->dry_run, "Print the batch script; submit nothing");
    submit->add_flag("--wait", o->wait, "Follow the job until it ends (status 0: every frame done)");
    submit->add_flag("--allow-local-paths", o->allow_local,
                     "Accept paths under /tmp and the like (only where every node shares this machine's)");
    AddRenderArgs(submit, o->render);
    AddModuleOption(submit, module);

    CLI::App* status = farm->add_subcommand("status", "Frames done and tasks pending, running or failed");
    CLI::App* retry = farm->add_subcommand("retry", "Submit again the tasks that failed or were cancelled");
    for (CLI::App* cmd : {status, retry}) {
        cmd->add_option("JOB", *which, "The job id farm submit printed (or of a retry), or the job's folder")
            ->required();
        cmd->add_flag("--wait", *wait, "Follow the job until it ends (status 0: every frame done)");
    }

    return {farm, [=, &module] {
                if (submit->parsed()) return Submit(*o, module);
                if (status->parsed()) return Status(*which, *wait);
                return Retry(*which, *wait);
            }};
}

}  // namespace dcli
