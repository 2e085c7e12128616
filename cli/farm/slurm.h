// A shot on a Slurm cluster: the job record kept beside the outputs, the
// batch script of its job array (one task per chunk of frames), and what
// the scheduler and the outputs on disk say about each chunk. Queueing,
// placement and retries are the scheduler's; this only asks and reports.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dcli::farm {

// One submission: a job array and the chunks (array task ids) it runs.
struct Attempt {
    std::string job;
    std::vector<int> chunks;
};

struct Job {
    std::string folder;          // the record, the batch script and the task logs
    std::string output;          // the output pattern, absolute
    int first = 0, last = 0;     // the shot's frames
    int chunk = 1;               // frames per task
    int max_running = 0;         // tasks at once; 0: as many as the scheduler runs
    std::vector<Attempt> attempts;  // the submission, then each retry

    int Chunks() const { return (last - first) / chunk + 1; }
    std::pair<int, int> FramesOf(int task) const;
    std::string Script() const { return folder + "/render.sbatch"; }
    std::string Log(const std::string& job, int task) const;
};

// The record's folder for an output pattern: beside the outputs, named after them.
std::string FolderFor(const std::string& output_pattern);

// The job record in `folder`, written whole by a rename. Load throws Error.
void Save(const Job& job);
Job Load(const std::string& folder);

// Where `job_or_folder` (a job id of a submission or a retry, or the record's
// folder) keeps its record; throws Error when it is neither.
std::string FindFolder(const std::string& job_or_folder);
// Remembers which folder a job id belongs to, for FindFolder.
void Remember(const std::string& job_id, const std::string& folder);

// What the batch script needs besides the Job.
struct ScriptOptions {
    std::vector<std::string> render;  // the render command up to its frames: program, "render", IN, OUT, options
    std::string name, partition, time;
    int cpus_per_task = 1;
};
// Throws a usage Error when a value cannot be written into the script safely.
std::string BatchScript(const Job& job, const ScriptOptions& o);

// "", or why a path is on storage of this machine's own that other nodes
// do not see (/tmp, a memory file system and the like).
std::string NodeLocalReason(const std::string& path);

// Submits the script for `tasks` (all of them when empty) and returns the
// job id; throws Error with sbatch's own words when it refuses.
std::string Submit(const Job& job, const std::vector<int>& tasks);

// A chunk as the scheduler and the disk see it.
struct ChunkState {
    int task = 0, first = 0, last = 0;
    std::string job;            // the latest job that ran or runs it
    std::string scheduler;      // the scheduler's state (RUNNING, FAILED, ...); "" when it no longer knows
    std::vector<int> missing;   // frames whose output is not on disk
    std::vector<std::string> failures;  // the failed frames' lines of the task's log
    enum Kind { kPending, kRunning, kDone, kFailed } kind = kPending;
    std::string Word() const;   // pending, running, done, failed, cancelled, timeout, stopped ...
};
std::vector<ChunkState> Survey(const Job& job);

// "3-5, 9": frames as ranges.
std::string Ranges(const std::vector<int>& frames);

}  // namespace dcli::farm
